// Windows: the files of platform/files.h are opened with handles that child
// processes do not inherit, shared for reading and writing.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace kalmet::platform {
namespace {

// Whether the handle under `file` is inherited by child processes.
bool Inheritable(std::FILE* file) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  DWORD flags = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetHandleInformation(handle, &flags)) {
    ADD_FAILURE() << "no handle information";
    return true;
  }
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

class FilesWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("kalmet_files_win_test_");
    ASSERT_FALSE(folder_.empty());
    folder_ += '\\';
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  std::string folder_;
};

TEST_F(FilesWinTest, OpenedFilesAreNotInherited) {
  const std::string path = folder_ + "file";
  // The check tells the two apart: fopen alone is inherited.
  std::FILE* plain = std::fopen(path.c_str(), "ab");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(Inheritable(plain));
  std::fclose(plain);
  for (OpenMode mode : {OpenMode::kAppend, OpenMode::kRead, OpenMode::kWrite}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::FILE* file = OpenNoInherit(path, mode);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(Inheritable(file));
    std::fclose(file);
  }
}

TEST_F(FilesWinTest, AppendedFileIsSharedForReadingAndWriting) {
  const std::string path = folder_ + "shared.log";
  std::FILE* file = OpenNoInherit(path, OpenMode::kAppend);
  ASSERT_NE(file, nullptr);
  const HANDLE other =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  std::fclose(file);
}

}  // namespace
}  // namespace kalmet::platform
