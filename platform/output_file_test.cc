// The output-file seam's contract, the same on both systems: the file named
// (UTF-8) is created or truncated and gets exactly the bytes written, line
// ends included; a device takes the bytes too; a name that cannot be a file
// gives null.

#include "platform/output_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace kalmet::platform {
namespace {

namespace fs = std::filesystem;

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("kalmet-output-test-");
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string In(const std::string& name) const {
    return folder_ + PathSeparator() + name;
  }
  // Writes `bytes` through OpenOutputFile; false when it could not.
  static bool Write(const std::string& path, const std::string& bytes) {
    std::FILE* file = OpenOutputFile(path);
    if (file == nullptr) return false;
    const bool all =
        std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && all;
  }

  std::string folder_;
};

// Line ends, NUL and bytes of every value come out as they went in.
const std::string kBytes = std::string("a\nb\r\nc\rd\x1a\0\xff", 11) + "end";

TEST_F(OutputFileTest, ANewFileGetsTheBytesExactly) {
  const std::string path = In("out.bin");
  ASSERT_TRUE(Write(path, kBytes));
  std::string back;
  ASSERT_EQ(ReadWholeFile(path, &back), ReadStatus::kOk);
  EXPECT_EQ(back, kBytes);
}

TEST_F(OutputFileTest, AnExistingFileIsTruncated) {
  const std::string path = In("out.bin");
  ASSERT_TRUE(WriteWholeFile(path, std::string(4096, 'x')));
  ASSERT_TRUE(Write(path, "short"));
  std::string back;
  ASSERT_EQ(ReadWholeFile(path, &back), ReadStatus::kOk);
  EXPECT_EQ(back, "short");
}

TEST_F(OutputFileTest, AUtf8NameNamesThatFile) {
  // Characters outside any ANSI code page.
  const std::string name =
      "Jos\xc3\xa9-\xe4\xb8\xad\xe6\x96\x87-\xf0\x9f\x98\x80.png";
  ASSERT_TRUE(Write(In(name), kBytes));
  int entries = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(folder_)) {
    ++entries;
    const std::string found = e.path().filename().u8string();
    EXPECT_EQ(found, name);
    EXPECT_EQ(fs::file_size(e.path()), kBytes.size());
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(OutputFileTest, TheNullDeviceTakesTheBytes) {
  EXPECT_TRUE(Write(PathSeparator() == '\\' ? "NUL" : "/dev/null", kBytes));
}

TEST_F(OutputFileTest, ANameThatCannotBeAFileGivesNull) {
  const std::string cases[] = {
      In("missing") + PathSeparator() + "out.bin",  // no such folder
      folder_,                                      // a folder
      "",
  };
  for (const std::string& path : cases) {
    std::FILE* file = OpenOutputFile(path);
    EXPECT_EQ(file, nullptr) << path;
    if (file) std::fclose(file);
  }
}

}  // namespace
}  // namespace kalmet::platform
