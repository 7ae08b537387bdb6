/*
 * Checks which JSON values ReadScreenFrameSize takes as dimensions and which it reads as 0.
 */
#include "control/screen_reply.h"

#include <gtest/gtest.h>

namespace kalmet {
namespace {

TEST(ReadScreenFrameSizeTest, UnsignedThirtyTwoBitOrZero) {
  Json::Value result;
  Json::Reader().parse(R"({"width":1920,"height":1080.0})", result);
  ScreenFrameSize size = ReadScreenFrameSize(result);
  EXPECT_EQ(size.width, 1920u);
  EXPECT_EQ(size.height, 1080u);
  // 4294967296 is one above the 32-bit maximum and 1.5 is not whole, so both read as 0.
  for (const char* text :
       {R"({"width":-1,"height":"2"})", R"({"width":4294967296,"height":1.5})",
        R"({"width":true,"height":null})", "[1,2]", "{}"}) {
    Json::Reader().parse(text, result);
    size = ReadScreenFrameSize(result);
    EXPECT_EQ(size.width, 0u) << text;
    EXPECT_EQ(size.height, 0u) << text;
  }
}

}  // namespace
}  // namespace kalmet
