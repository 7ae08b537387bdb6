// Whether a rewritten JSON configuration keeps every value of the old one:
// JsonCpp holds large integers as doubles and passes a lone surrogate on as
// bytes that are not UTF-8, so a rewrite can change what it does not own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kalmet {

/// The most separators a configuration file may hold: a parsed tree takes
/// about a hundred bytes per value, so this bounds it near 32 MiB, far above
/// any client's configuration.
constexpr std::size_t kMaxConfigValues = 1u << 18;

/// True when `text` is UTF-8 as the standard defines it: no overlong form,
/// no surrogate, nothing above U+10FFFF.
bool IsStrictUtf8(const std::string& text);

/// True when every value of the JSON text `old_text` reads back unchanged
/// from `new_text`, except the member `skip_name` of the object reached
/// through `skip_keys`: numbers compared as the numbers their texts denote
/// (integers exactly, reals as doubles), strings by their UTF-16 code
/// units, and `new_text` strict UTF-8. Both texts must be plain JSON.
bool ReadsBackUnchanged(const std::string& old_text,
                        const std::string& new_text,
                        const std::vector<std::string>& skip_keys,
                        const std::string& skip_name);

/// False when `text` has so many separators that its parsed tree would take
/// many times its size in memory.
bool HasFewEnoughValues(const std::string& text);

}  // namespace kalmet
