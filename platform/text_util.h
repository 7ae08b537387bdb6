// Text helpers shared by both systems: splitting version words and trimming
// tool output. Plain functions without state; none of them logs.
#pragma once

#include <string>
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

}  // namespace kalmet::platform
