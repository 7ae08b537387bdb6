#include "platform/text_util.h"

namespace kalmet::platform {

std::vector<std::string> SplitText(const std::string& text,
                                   const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type found = text.find(delimiter, start);
    if (found == std::string::npos) break;
    pieces.push_back(text.substr(start, found - start));
    // Skipping the whole delimiter keeps a longer one out of the next piece.
    start = found + delimiter.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> SplitText(const std::string& text, char delimiter) {
  return SplitText(text, std::string(1, delimiter));
}

std::string TrimText(const std::string& text, const std::string& set) {
  const std::string::size_type first = text.find_first_not_of(set);
  if (first == std::string::npos) return text;
  const std::string::size_type last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

}  // namespace kalmet::platform
