// Text helpers shared by both systems: splitting version words, trimming
// tool output, reading decimal numbers and checking UTF-8. Plain functions
// without state; none of them logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalmet::platform {

/// Cuts `text` at every occurrence of `delimiter`, from the left. Empty pieces
/// between two delimiters count, the piece after the last delimiter is always
/// added: "" gives {""}, "1..2" at "." gives {"1", "", "2"}, "a." gives
/// {"a", ""}. An empty delimiter gives the whole text as the only piece.
std::vector<std::string> SplitText(const std::string& text,
                                   const std::string& delimiter);

/// SplitText with a one-character delimiter.
std::vector<std::string> SplitText(const std::string& text, char delimiter);

/// Removes from both ends every character found in `set`. A text made only of
/// such characters, and the empty text, come back unchanged.
std::string TrimText(const std::string& text, const std::string& set);

/// Reads `text` as an unsigned decimal of digits only (no sign, no blanks)
/// that is at most `max`; on failure `*value` is left alone.
bool ParseDecimal(std::string_view text, std::uint64_t max,
                  std::uint64_t* value);

/// Whether `text` is well-formed UTF-8: no stray continuation bytes, no
/// overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace kalmet::platform
