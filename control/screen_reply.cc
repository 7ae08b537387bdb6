/*
 * Extracts a screen result's frame width and height, giving 0 for any member that is not an
 * unsigned 32-bit integer.
 */
#include "control/screen_reply.h"

#include <string>

namespace kalmet {
namespace {

std::uint32_t ReadDimension(const Json::Value& result, const char* key) {
  if (!result.isObject()) return 0;
  const Json::Value* v =
      result.find(key, key + std::char_traits<char>::length(key));
  // A real such as 1080.0 passes isUInt; 1.5 and -1 do not.
  if (v == nullptr || !v->isNumeric() || !v->isUInt()) return 0;
  return v->asUInt();
}

}  // namespace

ScreenFrameSize ReadScreenFrameSize(const Json::Value& result) {
  ScreenFrameSize size;
  size.width = ReadDimension(result, "width");
  size.height = ReadDimension(result, "height");
  return size;
}

}  // namespace kalmet
