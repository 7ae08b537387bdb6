// Held installers on both systems: the digest of the held bytes, and a file
// changed after it was taken.

#include "platform/installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/env.h"
#include "platform/files.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

// Copies go to a folder of the test's own.
HoldOptions CopyOptions() {
  HoldOptions options;
  options.copy_folder =
      MakeTempFolder("kalmet-copies") + PathSeparator() + "Installers";
  return options;
}

TEST(HeldInstallerTest, DigestsAreLowerCaseSha256) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const struct {
    std::string content;
    const char* digest;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(3 << 20, 'a'),
       "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(WriteWholeFile(dir + PathSeparator() + "f", row.content));
    std::string why, digest;
    auto held = HoldInstaller(dir + PathSeparator() + "f", CopyOptions(), &why);
    ASSERT_NE(held, nullptr) << why;
    ASSERT_TRUE(held->ComputeSha256(&digest, &why)) << why;
    EXPECT_EQ(digest, row.digest);
  }
}

TEST(HeldInstallerTest, HeldBytesStayWhateverHappensToTheFile) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + PathSeparator() + "Kalmet Setup & 1.exe";
  ASSERT_TRUE(WriteWholeFile(path, "abc"));
  std::string why, digest;
  auto held = HoldInstaller(path, CopyOptions(), &why);
  ASSERT_NE(held, nullptr) << why;
  // Windows refuses the write and the removal while the file is held; POSIX
  // allows them, but they do not reach the held copy.
  WriteWholeFile(path, "swapped");
  RemoveFile(path);
  ASSERT_TRUE(held->ComputeSha256(&digest, &why)) << why;
  EXPECT_EQ(digest,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Unsigned bytes never pass the signature check.
  EXPECT_FALSE(held->VerifySignature(TrustPolicy{"Kalmet", "", ""}, &why));
  EXPECT_NE(why, "");
}

TEST(HeldInstallerTest, SizeOverTheLimitIsRefusedBeforeReading) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + PathSeparator() + "setup.exe";
  ASSERT_TRUE(WriteWholeFile(path, std::string(1000, 'x')));
  HoldOptions options = CopyOptions();
  options.max_bytes = 999;
  std::string why;
  EXPECT_EQ(HoldInstaller(path, options, &why), nullptr);
  EXPECT_NE(why.find("1000 bytes, more than the limit of 999"),
            std::string::npos)
      << why;
  EXPECT_EQ(why.find(path), std::string::npos) << "the caller logs the path";
  options.max_bytes = 1000;
  EXPECT_NE(HoldInstaller(path, options, &why), nullptr) << why;
}

// A file `length` bytes long of which only the first `written` bytes are on
// disk; the rest is a hole.
bool MakeSparseFile(const std::string& path, std::uint64_t written,
                    std::uint64_t length) {
  const std::string block(1 << 20, 'x');
#ifdef _WIN32
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  bool ok = DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                            &returned, nullptr);
  for (std::uint64_t done = 0; ok && done < written; done += block.size()) {
    DWORD wrote = 0;
    ok = WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &wrote,
                   nullptr) &&
         wrote == block.size();
  }
  LARGE_INTEGER end = {};
  end.QuadPart = static_cast<LONGLONG>(length);
  ok = ok && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) &&
       SetEndOfFile(file);
  CloseHandle(file);
  return ok;
#else
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < written; done += block.size()) {
    ok = write(fd, block.data(), block.size()) ==
         static_cast<ssize_t>(block.size());
  }
  ok = ok && ftruncate(fd, static_cast<off_t>(length)) == 0 && fsync(fd) == 0;
  close(fd);
  return ok;
#endif
}

// Whatever its length says, an installer must be mostly on disk: a sparse
// one costs its sender nothing and the service a full read and copy.
TEST(HeldInstallerTest, SparseInstallersAreRefusedBeforeReading) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    const char* name;
    std::uint64_t written, length;
    const char* why;  // empty: taken
  } rows[] = {
      {"the default limit, all a hole", 0, kDefaultMaxInstallerBytes,
       "sparse: 536870912 bytes long, 0 allocated"},
      {"a third on disk", 6 * kMiB, 18 * kMiB, "sparse: 18874368 bytes long"},
      {"half on disk and more", 10 * kMiB, 18 * kMiB, ""},
      {"small, all a hole", 0, kSparseCheckFromBytes, ""},
      {"all on disk", 9 * kMiB, 9 * kMiB, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path =
        MakeTempFolder("kalmet-sparse") + PathSeparator() + "setup.exe";
    ASSERT_TRUE(MakeSparseFile(path, row.written, row.length));
    std::atomic<bool> cancel{true};  // nothing is read past the checks
    HoldOptions options = CopyOptions();
    options.cancel = &cancel;
    std::string why;
    auto held = HoldInstaller(path, options, &why);
    if (*row.why != '\0') {
      EXPECT_EQ(held, nullptr);
      EXPECT_EQ(why.find(std::string("the installer is ") + row.why), 0u)
          << why;
    } else {
      EXPECT_EQ(why.find("sparse"), std::string::npos) << why;
    }
    held.reset();
    RemoveFile(path);
  }
}

TEST(HeldInstallerTest, ACancelledHoldGivesNoDigest) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + PathSeparator() + "setup.exe";
  ASSERT_TRUE(WriteWholeFile(path, std::string(1 << 20, 'x')));
  std::atomic<bool> cancel{true};
  HoldOptions options = CopyOptions();
  options.cancel = &cancel;
  std::string why, digest;
  auto held = HoldInstaller(path, options, &why);
  // POSIX gives up while copying, Windows while hashing the held file.
  EXPECT_TRUE(held == nullptr || !held->ComputeSha256(&digest, &why));
  EXPECT_NE(why.find("cancelled"), std::string::npos) << why;
}

TEST(HeldInstallerTest, APipeIsNeverTakenForAnInstaller) {
  const std::string folder = MakeTempFolder("kalmet-held-pipes");
  SetEnvironmentValue("KALMET_PIPE_DIR", folder.c_str());
  PipeListener listener;
  ASSERT_EQ(listener.Listen("kalmet-held-test", PipeListenOptions()),
            PipeStatus::kOk);
  // The system's own name of that pipe.
#ifdef _WIN32
  const std::string path = "\\\\.\\pipe\\kalmet-held-test";
#else
  const std::string path = folder + "/kalmet-held-test";
#endif
  std::string why;
  EXPECT_EQ(HoldInstaller(path, CopyOptions(), &why), nullptr);
  EXPECT_NE(why, "");
  listener.Close();
}

}  // namespace
}  // namespace kalmet::platform
