// Taking on the identity of a profile's owner, in a forked child of a root
// test process with made-up users bound over the user database: every id,
// the groups, the files it creates, and no way back to root. Skipped when
// not root or when the system refuses a private mount namespace.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/env.h"
#include "platform/user_identity.h"
#include "tests/fake_users_posix.h"

namespace kalmet::platform {
namespace {

// Ids for made-up accounts: kAnn gets a passwd entry below, kNoEntry only owns a folder, kShared
// is a group listing ann, and kNobody is the caller that is not root.
constexpr uid_t kAnn = 4242;
constexpr uid_t kNoEntry = 4244;
constexpr gid_t kShared = 4300;
constexpr uid_t kNobody = 65534;

// Builds one line of every id the kernel holds for this process, compared as text with the
// expected report. It lists the real, effective and saved uid and gid, the supplementary groups,
// and any capability line other than the bounding set that is not all zeros.
std::string Ids() {
  uid_t r, e, s;
  gid_t rg, eg, sg;
  getresuid(&r, &e, &s);
  getresgid(&rg, &eg, &sg);
  std::string text = "uid " + std::to_string(r) + "," + std::to_string(e) +
                     "," + std::to_string(s) + " gid " + std::to_string(rg) +
                     "," + std::to_string(eg) + "," + std::to_string(sg) +
                     " groups";
  gid_t groups[64];
  const int n = getgroups(64, groups);
  for (int i = 0; i < n; ++i) text += " " + std::to_string(groups[i]);
  // Any capability left would let the kernel's checks pass for root's sake.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The digits after the tab are the capability mask; a line is kept only when some digit is not
    // '0'.
    if (line.rfind("Cap", 0) == 0 && line.rfind("CapBnd", 0) != 0 &&
        line.find_first_not_of('0', line.find('\t') + 1) != std::string::npos) {
      text += " " + line;
    }
  }
  return text;
}

// What the child saw: the outcome, its ids afterwards, the owner of a file
// it created in the profile, whether root came back, and the refusal.
std::string RunInChild(const testing::FakeUsers& users, uid_t run_as,
                       const std::string& profile) {
  // The child's report travels back through this pipe because the identity switch is permanent and
  // must not touch the test process itself.
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // Exit codes 2 and 3 mark a setup failure, which the parent reports as "child failed" with the
    // raw status instead of a report.
    if (!users.BindInChild()) _exit(2);
    // Groups and gid are set first, since once setresuid gives up root the other two calls would
    // be refused.
    if (run_as != 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(run_as, run_as, run_as) != 0 ||
         setresuid(run_as, run_as, run_as) != 0)) {
      _exit(3);
    }
    std::string refusal;
    // The POSIX ActAsProfileOwner never reads `others`, so "/root" here changes no outcome.
    const ProfileIdentity outcome =
        ActAsProfileOwner({profile, {"/root"}}, &refusal);
    std::string report = outcome == ProfileIdentity::kUnchanged ? "unchanged"
                         : outcome == ProfileIdentity::kTakenOn ? "taken on"
                                                                : "refused";
    // The whole identity once taken on; else only who it still is.
    report += outcome == ProfileIdentity::kTakenOn
                  ? "; " + Ids()
                  : "; still " + std::to_string(geteuid());
    // Creating a file shows whom the kernel now credits with new files. O_EXCL fails rather than
    // reuse a leftover, and a failed open leaves "made" out of the report.
    const std::string made = profile + "/made";
    const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0) {
      report += "; made " + std::to_string(info.st_uid) + ":" +
                std::to_string(info.st_gid);
    }
    if (fd >= 0) unlink(made.c_str());
    // Only a child that began as root tries to regain it; success means root's rights survived, as
    // expected after a refusal or an unchanged run.
    if (run_as == 0 && setuid(0) == 0) report += "; root";
    report += refusal.empty() ? "" : "; " + refusal;
    (void)!write(out[1], report.data(), report.size());
    _exit(0);
  }
  // The parent must close its write end, or read would never see end of file after the child
  // exits.
  close(out[1]);
  std::string report;
  char buffer[1024];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0)
    report.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed " + std::to_string(status);
  }
  return report;
}

TEST(UserIdentityPosixTest, RootTakesOnTheOwnerOfTheProfileForGood) {
  if (!testing::FakeUsers::Available()) {
    GTEST_SKIP() << "needs root and a private mount namespace";
  }
  const std::string box = MakeTempFolder("kalmet-identity-posix-test-");
  ASSERT_FALSE(box.empty());
  // Opened to all so that a child running as ann can pass through the box into box/ann.
  chmod(box.c_str(), 0755);
  testing::FakeUsers users(box);
  users.AddUser("ann", kAnn, kAnn, box + "/ann");
  users.AddGroup("shared", kShared, {"bob", "ann"});
  ASSERT_TRUE(users.Write());
  for (const char* home : {"ann", "noentry", "root", "file"}) {
    mkdir((box + "/" + home).c_str(), 0755);
  }
  chown((box + "/ann").c_str(), kAnn, kAnn);
  chown((box + "/noentry").c_str(), kNoEntry, kNoEntry);
  // The "file" folder is replaced by a regular file owned by ann, so opening it with O_DIRECTORY
  // fails with "Not a directory" before its owner is looked at.
  rmdir((box + "/file").c_str());
  close(open((box + "/file").c_str(), O_WRONLY | O_CREAT, 0644));
  chown((box + "/file").c_str(), kAnn, kAnn);

  const std::string ann = std::to_string(kAnn);
  const std::string refused = "cannot act as the owner of the profile ";
  struct Case {
    const char* name;
    uid_t run_as;
    std::string profile;
    std::string report;
  };
  // Each report follows RunInChild's order. "made" is missing where the open failed: a missing
  // profile, a regular file, and nobody writing into ann's 0755 folder.
  const Case cases[] = {
      {"another user", 0, box + "/ann",
       "taken on; uid " + ann + "," + ann + "," + ann + " gid " + ann + "," +
           ann + "," + ann + " groups " + ann + " 4300; made " + ann + ":" +
           ann},
      {"an owner without an entry", 0, box + "/noentry",
       "refused; still 0; made 0:0; root; " + refused + box +
           "/noentry: it belongs to uid 4244, which has no entry in "
           "/etc/passwd, nothing was changed"},
      {"root's own profile", 0, box + "/root",
       "unchanged; still 0; made 0:0; root"},
      {"no such profile", 0, box + "/missing",
       "refused; still 0; root; " + refused + box +
           "/missing: it cannot be opened (No such file or directory), "
           "nothing was changed"},
      {"a file for a profile", 0, box + "/file",
       "refused; still 0; root; " + refused + box +
           "/file: it cannot be opened (Not a directory), nothing was "
           "changed"},
      {"not root", kNobody, box + "/ann", "unchanged; still 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunInChild(users, c.run_as, c.profile), c.report);
  }
  for (const char* name : {"ann", "noentry", "root"}) {
    rmdir((box + "/" + name).c_str());
  }
  for (const char* name : {"file", "passwd", "group"}) {
    unlink((box + "/" + name).c_str());
  }
  rmdir(box.c_str());
}

}  // namespace
}  // namespace kalmet::platform
