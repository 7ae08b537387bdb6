// The logger's settings reader on any settings.conf text. It never throws,
// and gives a log folder that ends with a separator, 1 to 1,000,000 days and
// a threshold among the severities; for text the checker calls JSON it reads
// the "logging" object as the settings rules say.

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/json_check.h"
#include "logging/logging_utils.h"
#include "platform/files.h"

namespace kalmet {
namespace {

// Prints the reason and the whole input text to stderr, then aborts so that the fuzzer keeps the
// input as a crash.
[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "log_settings_fuzz: %s\n  text: %s\n", what,
               text.c_str());
  std::abort();
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string sep(1, platform::PathSeparator());
  const std::string folder = sep + "settings" + sep;
  LogSettings settings;
  // Starting at -1 means a reader that never sets the field fails the range check below, instead
  // of passing on whatever LogSettings holds by default.
  settings.maximum_days = -1;
  const bool ok = ReadLogSettings(text, folder, &settings);

  const std::string& log_folder = settings.log_folder;
  // Either '/' or the platform separator counts as a proper end; where the platform separator is
  // '/', both tests are the same.
  if (log_folder.empty() ||
      (log_folder.back() != '/' && log_folder.back() != sep[0])) {
    Fail("log folder without a separator at its end", text);
  }
  if (settings.maximum_days < 1 || settings.maximum_days > 1000000) {
    Fail("maximum days out of range", text);
  }
  const int threshold = static_cast<int>(settings.threshold);
  // The valid severities run from 0 up to kNone, so any value cast in from outside that span fails
  // here.
  if (threshold < 0 || threshold > static_cast<int>(Severity::kNone)) {
    Fail("threshold out of range", text);
  }
  const fuzz::JsonCheck check = fuzz::CheckJson(text);
  // Only clean JSON must be accepted: no number beyond a double, no half surrogate pair and
  // nesting under 900 levels.
  if (check.valid && !check.huge_number && !check.lone_surrogate &&
      check.depth < 900 && !ok) {
    Fail("valid JSON refused", text);
  }
  if (!ok) {
    // A refused text must leave the defaults: the Logs folder under the given folder, 7 days and
    // kInfo.
    if (log_folder != folder + "Logs" + sep || settings.maximum_days != 7 ||
        settings.threshold != Severity::kInfo) {
      Fail("refused text did not give the defaults", text);
    }
    return 0;
  }

  // The same document read here, member by member.
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &document,
                       nullptr)) {
      Fail("second reading refused", text);
    }
  } catch (const std::exception&) {
    Fail("second reading threw", text);
  }
  // When a level is missing or is not an object, the lookups fall back to the null value, and each
  // setting below keeps its default.
  const Json::Value& logging =
      document.isObject() ? document["logging"] : Json::Value::nullSingleton();
  const Json::Value& path =
      logging.isObject() ? logging["path"] : Json::Value::nullSingleton();
  std::string want_folder = folder + "Logs" + sep;
  // A non-empty string is used as given, with a separator added when it lacks one; "/var/log"
  // becomes "/var/log/" where the separator is '/'.
  if (path.isString() && !path.asString().empty()) {
    want_folder = path.asString();
    if (want_folder.back() != '/' && want_folder.back() != sep[0]) {
      want_folder += sep;
    }
  }
  if (log_folder != want_folder) Fail("log folder", text);

  const Json::Value& days = logging.isObject() ? logging["maximum_days"]
                                               : Json::Value::nullSingleton();
  std::int64_t want_days = 7;
  if (days.type() == Json::intValue) {
    want_days = days.asInt64();
  } else if (days.type() == Json::uintValue) {
    // Capping before the cast keeps values above the signed 64-bit range from turning negative.
    want_days = days.asUInt64() > 1000000
                    ? 1000000
                    : static_cast<std::int64_t>(days.asUInt64());
  } else if (days.type() == Json::realValue) {
    // An integral real only within the 64-bit integers' range; beyond it
    // (1e300) the default stays.
    const double d = days.asDouble();
    // A real counts only when it is a whole number in [-2^63, 2^64). So 2.5 keeps the default of
    // 7, and 3e6 becomes 1000000.
    if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 &&
        d < 18446744073709551616.0) {
      want_days = d < 1         ? 1
                  : d > 1000000 ? 1000000
                                : static_cast<std::int64_t>(d);
    }
  }
  // The final clamp to [1, 1000000] also covers signed values, so -5 becomes 1.
  want_days = want_days < 1 ? 1 : want_days > 1000000 ? 1000000 : want_days;
  if (settings.maximum_days != want_days) Fail("maximum days", text);

  const Json::Value& word =
      logging.isObject() ? logging["severity"] : Json::Value::nullSingleton();
  Severity want = Severity::kInfo;
  if (word.isString()) {
    // The position of each word is the Severity value it is cast to, so "warning" gives 3. Any
    // other string, or a value that is not a string, keeps kInfo.
    const char* const kWords[] = {"sensitive", "verbose", "info",
                                  "warning",   "error",   "none"};
    for (int i = 0; i < 6; ++i) {
      if (word.asString() == kWords[i]) want = static_cast<Severity>(i);
    }
  }
  if (settings.threshold != want) Fail("threshold", text);
  return 0;
}
