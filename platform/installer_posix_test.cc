// Installers held as sealed copies: the bytes hashed are the bytes run, even
// when the file is changed after it was taken.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/pipe.h"

namespace kalmet::platform {
namespace {

// Copies go to a folder of the test's own.
HoldOptions CopyOptions() {
  // The folder is a fresh temporary one with a subfolder that does not exist yet, so the hold
  // itself creates "Installers" with mode 0700 and the ownership check passes.
  HoldOptions options;
  options.copy_folder =
      MakeTempFolder("kalmet-copies") + PathSeparator() + "Installers";
  return options;
}

TEST(HeldInstallerTest, ChangesAfterHoldingDoNotReachTheHeldCopy) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + "/setup.sh";
  const std::string record = dir + "/ran.txt";
  // The shebang makes the kernel run /bin/sh with the copy's path as $0, so "$4" is the fourth
  // argument given to Launch; quoted, "/D=/opt/x y" stays one word with its space.
  ASSERT_TRUE(WriteWholeFile(
      path, "#!/bin/sh\necho original \"$4\" > '" + record + "'\n"));
  std::string why, before, after;
  auto held = HoldInstaller(path, CopyOptions(), &why);
  ASSERT_NE(held, nullptr) << why;
  ASSERT_TRUE(held->ComputeSha256(&before, &why));
  // The file is rewritten after the hold. ComputeSha256 returns the digest taken while copying,
  // and Launch starts the copy, so neither sees the new bytes.
  ASSERT_TRUE(
      WriteWholeFile(path, "#!/bin/sh\necho swapped > '" + record + "'\n"));
  ASSERT_TRUE(held->ComputeSha256(&after, &why));
  EXPECT_EQ(before, after);
  ASSERT_TRUE(held->Launch({"/S", "/U", "/R", "/D=/opt/x y"}, &why)) << why;
  std::string ran;
  // Launch does not wait for the script, so the record is polled for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && ran.empty(); ++i) {
    ReadWholeFile(record, &ran);
    SleepMillis(10);
  }
  EXPECT_EQ(ran, "original /D=/opt/x y\n");
}

TEST(HeldInstallerTest, OnlyRegularFilesAreTaken) {
  std::string why;
  // A missing file fails the open with ENOENT, which becomes the reason "no installer file".
  EXPECT_EQ(HoldInstaller("/nonexistent/setup", CopyOptions(), &why), nullptr);
  EXPECT_NE(why, "");
  const std::string dir = MakeTempFolder("kalmet-held");
  // A folder opens read-only without error; the regular-file check after fstat refuses it.
  EXPECT_EQ(HoldInstaller(dir, CopyOptions(), &why), nullptr);
  // A FIFO would block an open without a writer.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // The open carries O_NONBLOCK, so opening a FIFO for reading returns at once instead of waiting
  // for a writer, and the regular-file check then refuses it.
  EXPECT_EQ(HoldInstaller(dir + "/fifo", CopyOptions(), &why), nullptr);
}

// Signature files a client could name that must neither block the service
// nor make it read without end: each is refused at once.
TEST(HeldInstallerTest, SignatureFilesThatAreNotSmallRegularFilesAreRefused) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + "/setup.sh";
  ASSERT_TRUE(WriteWholeFile(path, "#!/bin/sh\n"));
  const std::string signature = path + ".p7s";
  // Each row leaves one kind of ".p7s" beside a valid installer. The signature is opened without
  // O_NOFOLLOW, so links are followed to their target.
  const struct {
    const char* name;
    std::function<void()> make;
    const char* why;
  } rows[] = {
      {"FIFO without a writer",
       [&] { ASSERT_EQ(mkfifo(signature.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero",
       [&] { ASSERT_EQ(symlink("/dev/zero", signature.c_str()), 0); },
       "not a regular file"},
      {"link to a file of procfs",
       [&] { ASSERT_EQ(symlink("/proc/self/status", signature.c_str()), 0); },
       "not on a local disk"},
      {"folder", [&] { ASSERT_EQ(mkdir(signature.c_str(), 0700), 0); },
       "not a regular file"},
      {"one byte over 1 MiB",
       [&] {
         // (1 << 20) + 1 = 1048577 bytes is one more than kSignatureLimit, 1048576, so the size
         // check refuses it before reading.
         ASSERT_TRUE(WriteWholeFile(signature, std::string((1 << 20) + 1, 0)));
       },
       "1048577 bytes, more than the limit of 1048576"},
      {"missing", [] {}, "no signature file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears whatever the previous row left: rmdir removes a folder, unlink removes a file, FIFO
    // or link. Each fails harmlessly on the wrong kind or when nothing is there.
    rmdir(signature.c_str());
    unlink(signature.c_str());
    row.make();
    std::string why;
    auto held = HoldInstaller(path, CopyOptions(), &why);
    // A bad signature does not stop the hold. Its reason is kept and returned only by
    // VerifySignature.
    ASSERT_NE(held, nullptr) << why;
    EXPECT_FALSE(held->VerifySignature(TrustPolicy{"Kalmet", "", ""}, &why));
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
  }
}

TEST(HeldInstallerTest, FilesOfPseudoFileSystemsAreNotInstallers) {
  std::string why;
  // /proc/self/status is a regular file, so it passes the mode check. It is refused by the
  // file-system type that fstatfs reports.
  EXPECT_EQ(HoldInstaller("/proc/self/status", CopyOptions(), &why), nullptr);
  EXPECT_NE(why.find("not on a local disk"), std::string::npos) << why;
}

// The copy lives in a folder nobody else may write, and only as long as it
// is needed.
TEST(HeldInstallerTest, CopiesStayInAPrivateFolderAndGoAway) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + "/setup.sh";
  const std::string record = dir + "/ran.txt";
  // Writing to ".tmp" and renaming makes the record appear only when complete, so the poll below
  // never reads it half written.
  ASSERT_TRUE(WriteWholeFile(path, "#!/bin/sh\necho ran > '" + record +
                                       ".tmp'; mv '" + record + ".tmp' '" +
                                       record + "'\n"));
  HoldOptions options = CopyOptions();
  const std::string& copies = options.copy_folder;
  auto entries = [&] {
    std::vector<std::string> names;
    ListFiles(copies + "/", "", "", &names);
    return names;
  };
  std::string why;
  {
    auto held = HoldInstaller(path, options, &why);
    ASSERT_NE(held, nullptr) << why;
    struct stat st;
    ASSERT_EQ(lstat(copies.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(entries().size(), 1u);
  }
  // Leaving the block destroys the holder; since the copy was never launched, its destructor
  // unlinks it.
  EXPECT_EQ(entries().size(), 0u) << "a copy not launched is removed";

  // A copy left by an earlier run goes at the next hold.
  ASSERT_TRUE(WriteWholeFile(copies + "/installer-1-1", "old"));
  // RemoveStaleCopies deletes every "installer-" name whose pid part differs from this process's,
  // so "installer-1-1" goes before the new copy is made.
  auto held = HoldInstaller(path, options, &why);
  ASSERT_NE(held, nullptr) << why;
  EXPECT_EQ(entries().size(), 1u);
  // Launch discards the process object Start returns. That object's destructor detaches a thread
  // that reaps the child and then unlinks the copy.
  ASSERT_TRUE(held->Launch({"/D=/opt/kalmet"}, &why)) << why;
  std::string ran;
  for (int i = 0; i < 500 && ran.empty(); ++i) {
    ReadWholeFile(record, &ran);
    SleepMillis(10);
  }
  EXPECT_NE(ran, "");
  // The copy disappears only when that detached thread has reaped the script, so this waits for
  // it.
  for (int i = 0; i < 500 && !entries().empty(); ++i) SleepMillis(10);
  EXPECT_EQ(entries().size(), 0u) << "a finished installer's copy is removed";
}

TEST(HeldInstallerTest, ACopyFolderOthersMayWriteIsRefused) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + "/setup.sh";
  ASSERT_TRUE(WriteWholeFile(path, "#!/bin/sh\n"));
  const std::string elsewhere = MakeTempFolder("kalmet-elsewhere");
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } rows[] = {
      {"writable by the group",
       [](const std::string& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0770), 0);
         // mkdir's mode is reduced by the umask, so chmod sets the group-write bit for certain.
         ASSERT_EQ(chmod(f.c_str(), 0770), 0);
       }},
      {"writable by all",
       [](const std::string& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0777), 0);
         // With the sticky bit the folder is still writable by all, and it is refused just the
         // same.
         ASSERT_EQ(chmod(f.c_str(), 01777), 0);
       }},
      {"a link to another folder",
       [&](const std::string& f) {
         // mkdir on the link fails with EEXIST and lstat sees a link rather than a folder, so the
         // check refuses it without following it.
         ASSERT_EQ(symlink(elsewhere.c_str(), f.c_str()), 0);
       }},
      {"a file",
       [](const std::string& f) { ASSERT_TRUE(WriteWholeFile(f, "")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HoldOptions options;
    options.copy_folder = MakeTempFolder("kalmet-copies") + "/Installers";
    row.make(options.copy_folder);
    std::string why;
    EXPECT_EQ(HoldInstaller(path, options, &why), nullptr);
    EXPECT_NE(why.find("only this service may write"), std::string::npos)
        << why;
  }
  // The folder is refused before any copy is created, so the link's target stays empty.
  std::vector<std::string> names;
  ListFiles(elsewhere + "/", "", "", &names);
  EXPECT_TRUE(names.empty()) << "nothing was copied through the link";
}

// The service learns how a started installer ended: its exit code, or 128 +
// the signal that ended it, and the copy goes once it has ended.
TEST(HeldInstallerTest, AStartedInstallerIsWaitedForAndReportsItsExitCode) {
  // Wait reports a signal as 128 + N, so kill -9 gives 137. The sleep row needs several 20 ms
  // waits that return kRunning before it ends.
  const struct {
    const char* script;
    std::uint32_t code;
  } rows[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -9 $$", 137},
      {"sleep 0.3; exit 5", 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    const std::string dir = MakeTempFolder("kalmet-held");
    const std::string path = dir + "/setup.sh";
    ASSERT_TRUE(
        WriteWholeFile(path, std::string("#!/bin/sh\n") + row.script + "\n"));
    HoldOptions options = CopyOptions();
    std::string why;
    auto held = HoldInstaller(path, options, &why);
    ASSERT_NE(held, nullptr) << why;
    auto process = held->Start({"/S"}, &why);
    ASSERT_NE(process, nullptr) << why;
    // 12345 is a value no row expects, so the checks show that Wait wrote the code.
    std::uint32_t code = 12345;
    InstallerProcess::State state = InstallerProcess::State::kRunning;
    for (int i = 0; i < 500 && state == InstallerProcess::State::kRunning;
         ++i) {
      state = process->Wait(20, &code, &why);
    }
    ASSERT_EQ(state, InstallerProcess::State::kEnded) << why;
    EXPECT_EQ(code, row.code);
    // Asked again, the same answer.
    EXPECT_EQ(process->Wait(0, &code, &why), InstallerProcess::State::kEnded);
    EXPECT_EQ(code, row.code);
    std::vector<std::string> names;
    ListFiles(options.copy_folder + "/", "", "", &names);
    // Wait unlinks the copy as soon as it reaps the child, so the folder is already empty here.
    EXPECT_TRUE(names.empty()) << "the ended installer's copy is removed";
  }
}

TEST(HeldInstallerTest, ARunningInstallerIsNotWaitedForPastTheTimeout) {
  const std::string dir = MakeTempFolder("kalmet-held");
  const std::string path = dir + "/setup.sh";
  const std::string gate = dir + "/go";
  ASSERT_TRUE(WriteWholeFile(path, "#!/bin/sh\nwhile [ ! -e '" + gate +
                                       "' ]; do sleep 0.02; done\nexit 2\n"));
  std::string why;
  auto held = HoldInstaller(path, CopyOptions(), &why);
  ASSERT_NE(held, nullptr) << why;
  auto process = held->Start({}, &why);
  ASSERT_NE(process, nullptr) << why;
  std::uint32_t code = 0;
  // With a zero timeout the deadline is now: one non-blocking waitpid finds the child alive, and
  // Wait returns without sleeping.
  EXPECT_EQ(process->Wait(0, &code, &why), InstallerProcess::State::kRunning);
  // Wait polls in steps of at most 20 ms and returns kRunning once 50 ms have passed.
  EXPECT_EQ(process->Wait(50, &code, &why), InstallerProcess::State::kRunning);
  ASSERT_TRUE(WriteWholeFile(gate, ""));
  InstallerProcess::State state = InstallerProcess::State::kRunning;
  for (int i = 0; i < 500 && state == InstallerProcess::State::kRunning; ++i) {
    state = process->Wait(20, &code, &why);
  }
  EXPECT_EQ(state, InstallerProcess::State::kEnded);
  EXPECT_EQ(code, 2u);
}

TEST(ReadLocalFileTailTest, ReadsTheEndOfRegularFilesOnly) {
  const std::string dir = MakeTempFolder("kalmet-tail");
  ASSERT_TRUE(WriteWholeFile(dir + "/log", "first\r\nsecond\r\n"));
  std::string tail, why;
  // The file is 15 bytes. Eight are wanted, so the read starts after a seek to offset 7 and yields
  // "second\r\n".
  ASSERT_TRUE(ReadLocalFileTail(dir + "/log", 8, &tail, &why)) << why;
  EXPECT_EQ(tail, "second\r\n");
  // 1000 exceeds the 15-byte size, so the whole file is read from offset 0.
  ASSERT_TRUE(ReadLocalFileTail(dir + "/log", 1000, &tail, &why)) << why;
  EXPECT_EQ(tail, "first\r\nsecond\r\n");
  // A FIFO would hold the reader until someone writes.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // The FIFO, the missing name and the folder each fail in OpenClientFile: the first and last at
  // the regular-file check, the second on ENOENT.
  EXPECT_FALSE(ReadLocalFileTail(dir + "/fifo", 8, &tail, &why));
  EXPECT_FALSE(ReadLocalFileTail(dir + "/missing", 8, &tail, &why));
  EXPECT_FALSE(ReadLocalFileTail(dir, 8, &tail, &why));
  // Nor through a link, which whoever writes the folder could aim anywhere.
  ASSERT_EQ(symlink((dir + "/log").c_str(), (dir + "/link").c_str()), 0);
  // O_NOFOLLOW makes the open of the link itself fail, even though its target is a readable log.
  EXPECT_FALSE(ReadLocalFileTail(dir + "/link", 8, &tail, &why));
}

}  // namespace
}  // namespace kalmet::platform
