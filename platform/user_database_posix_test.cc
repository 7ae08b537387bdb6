// The local user database read by our own code: the entry and the groups
// that taking on a user's identity depends on.

#include "platform/user_database_posix.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <sstream>

namespace kalmet::platform {
namespace {

TEST(UserDatabaseTest, TheFirstWellFormedEntryOfTheUid) {
  const std::string passwd =
      "# a comment:x:4242:4242::/nowhere:/bin/sh\n"
      "+nis:x:4242:4242::/nis:/bin/sh\n"
      "short:x:4242:4242\n"
      "signed:x:+4242:4242::/signed:/bin/sh\n"
      "badgid:x:4242:abc::/badgid:/bin/sh\n"
      "huge:x:42424242424242:1::/huge:/bin/sh\n"
      "minus:x:4294967295:1::/minus:/bin/sh\n"
      "ann:x:4242:100:Ann:/home/ann:/bin/sh\n"
      "again:x:4242:4242::/home/again:/bin/sh\n"
      "bob:x:4243:4243::/home/bob:/bin/sh";  // no final line feed
  struct Case {
    uid_t uid;
    bool found;
    const char* name;
    gid_t gid;
    const char* home;
  };
  const Case cases[] = {
      {4242, true, "ann", 100, "/home/ann"},
      {4243, true, "bob", 4243, "/home/bob"},
      {4244, false, "", 0, ""},
      // (uid_t)-1 is "no change" to setresuid: never a user.
      {static_cast<uid_t>(-1), false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    std::istringstream in(passwd);
    UserEntry entry;
    ASSERT_EQ(FindPasswdEntry(in, c.uid, &entry), c.found);
    if (!c.found) continue;
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.uid, c.uid);
    EXPECT_EQ(entry.gid, c.gid);
    EXPECT_EQ(entry.home, c.home);
  }
}

TEST(UserDatabaseTest, GroupsListTheMemberExactlyOnceAfterThePrimary) {
  const std::string group =
      "ann:x:100:\n"
      "audio:x:29:bob,ann\n"
      "video:x:44:annie,ann2,xann\n"  // names that only contain "ann"
      "shared:x:4300:ann\n"
      "dup:x:29:ann\n"  // the same gid listed again
      "primary:x:100:ann\n"
      "#comment:x:5:ann\n"
      "broken:x:6\n"
      "badgid:x:seven:ann\n"
      "last:x:4301:carl,ann";
  std::istringstream in(group);
  EXPECT_EQ(GroupsOfMember(in, "ann", 100),
            (std::vector<gid_t>{100, 29, 4300, 4301}));
  std::istringstream none(group);
  EXPECT_EQ(GroupsOfMember(none, "nobody-here", 7), (std::vector<gid_t>{7}));
}

TEST(UserDatabaseTest, FilesOfTheSystemAgreeWithItsOwnLookup) {
  UserEntry entry;
  ASSERT_TRUE(LookUpUser(getuid(), &entry));
  const passwd* system = getpwuid(getuid());
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(entry.name, system->pw_name);
  EXPECT_EQ(entry.gid, system->pw_gid);
  EXPECT_EQ(entry.home, system->pw_dir);
  ASSERT_FALSE(entry.groups.empty());
  EXPECT_EQ(entry.groups[0], system->pw_gid);

  UserDatabaseFiles missing;
  missing.passwd = "/nonexistent/passwd";
  EXPECT_FALSE(LookUpUser(getuid(), &entry, missing));
  // Without a group file the primary group alone is taken.
  UserDatabaseFiles no_groups;
  no_groups.group = "/nonexistent/group";
  ASSERT_TRUE(LookUpUser(getuid(), &entry, no_groups));
  EXPECT_EQ(entry.groups, std::vector<gid_t>{system->pw_gid});
}

}  // namespace
}  // namespace kalmet::platform
