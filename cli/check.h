// The device check report's texts.
#pragma once

#include <json/json.h>

#include <string>

namespace kalmet {

/// Fills the placeholders of one report text {"text":..., "args":[...]}: a
/// placeholder is "%" and all the digits after it, "%k" standing for the
/// k-th element of "args". Strings go in as they are, integral numbers within
/// signed 64 bits as plain digits (3.0 as "3"); other values on one line.
/// Placeholders without an element stay; values put in are not read again.
std::string FormatReportText(const Json::Value& report_text);

}  // namespace kalmet
