#include "updater/version_order.h"

#include <cctype>
#include <climits>
#include <vector>

#include "platform/text_util.h"

namespace kalmet {
namespace {

// A component as the decimal conversion reads it (leading white space, a
// sign, digits up to the first other character). False where that reading
// is not defined: no digits at all, or a value beyond 32 bits.
bool ComponentValue(const std::string& text, long long* value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    return false;
  }
  long long number = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
       ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) number = -number;
  if (number > INT_MAX || number < INT_MIN) return false;
  *value = number;
  return true;
}

struct Version {
  std::vector<std::string> parts;
  bool has_suffix = false;
};

Version ParseVersion(const std::string& text) {
  std::vector<std::string> pieces = platform::SplitText(text, '-');
  Version version;
  std::string main = pieces[0].empty() ? "0" : pieces[0];
  version.parts = platform::SplitText(main, '.');
  version.has_suffix = pieces.size() > 1;
  return version;
}

}  // namespace

VersionOrder CompareVersions(const std::string& current,
                             const std::string& target) {
  Version a = ParseVersion(current);
  Version b = ParseVersion(target);
  while (a.parts.size() < b.parts.size()) a.parts.push_back("0");
  while (b.parts.size() < a.parts.size()) b.parts.push_back("0");
  // A malformed component anywhere leaves the whole order undefined, even
  // past the first difference.
  std::vector<long long> x(a.parts.size());
  std::vector<long long> y(b.parts.size());
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    if (!ComponentValue(a.parts[i], &x[i]) ||
        !ComponentValue(b.parts[i], &y[i])) {
      return VersionOrder::kUndetermined;
    }
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] < y[i]) return VersionOrder::kOlder;
    if (x[i] > y[i]) return VersionOrder::kNewer;
  }
  if (!a.has_suffix && !b.has_suffix) return VersionOrder::kEqual;
  if (!a.has_suffix) return VersionOrder::kNewer;
  if (!b.has_suffix) return VersionOrder::kOlder;
  return VersionOrder::kUndetermined;
}

}  // namespace kalmet
