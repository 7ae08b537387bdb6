/*
 * LookUpUser opens the passwd file and takes the first well-formed line for the uid. It then opens
 * the group file and collects each gid whose member list names that login, primary group first; a
 * missing group file leaves the primary group alone. Lines are cut at separators with SplitFields
 * and ids are read with ParseId. Both readers follow the rule that a damaged line is skipped
 * rather than failing the lookup.
 */
#include "platform/user_database_posix.h"

#include <fstream>

namespace kalmet::platform {
namespace {

// Always returns at least one field: npos - start as a length takes the rest, so "a::" gives {"a",
// "", ""} and field counts stay exact.
std::vector<std::string> SplitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = line.find(separator, start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// A decimal id that fits; "", signs, spaces and overflow are not ids.
template <typename Id>
bool ParseId(const std::string& text, Id* id) {
  // Texts of more than ten digits are refused before the loop, which keeps `value` far below the
  // overflow of unsigned long long.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // (uid_t)-1 means "no change" to the set*id calls: never an account.
  if (value >= static_cast<unsigned long long>(static_cast<Id>(-1))) {
    return false;
  }
  *id = static_cast<Id>(value);
  return true;
}

}  // namespace

bool FindPasswdEntry(std::istream& in, uid_t uid, UserEntry* entry) {
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitFields(line, ':');
    // Exactly seven fields are required, so a line with extra colons or one cut short is skipped
    // rather than misread.
    if (fields.size() != 7 || fields[0].empty() || fields[0][0] == '#' ||
        fields[0][0] == '+' || fields[0][0] == '-') {
      continue;
    }
    uid_t found = 0;
    gid_t gid = 0;
    if (!ParseId(fields[2], &found) || !ParseId(fields[3], &gid) ||
        found != uid) {
      continue;
    }
    entry->uid = found;
    entry->gid = gid;
    entry->name = fields[0];
    entry->home = fields[5];
    entry->groups.clear();
    return true;
  }
  return false;
}

std::vector<gid_t> GroupsOfMember(std::istream& in, const std::string& name,
                                  gid_t primary) {
  std::vector<gid_t> groups = {primary};
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitFields(line, ':');
    gid_t gid = 0;
    if (fields.size() != 4 || fields[0].empty() || fields[0][0] == '#' ||
        fields[0][0] == '+' || fields[0][0] == '-' ||
        !ParseId(fields[2], &gid)) {
      continue;
    }
    bool member = false;
    // Member names must match whole, so "annie" never counts for "ann".
    for (const std::string& m : SplitFields(fields[3], ',')) {
      if (m == name) member = true;
    }
    if (!member) continue;
    bool known = false;
    for (gid_t g : groups) known = known || g == gid;
    if (!known) groups.push_back(gid);
  }
  return groups;
}

bool LookUpUser(uid_t uid, UserEntry* entry, const UserDatabaseFiles& files) {
  std::ifstream passwd(files.passwd);
  if (!passwd || !FindPasswdEntry(passwd, uid, entry)) return false;
  std::ifstream group(files.group);
  if (group) {
    entry->groups = GroupsOfMember(group, entry->name, entry->gid);
  } else {
    entry->groups = {entry->gid};
  }
  return true;
}

}  // namespace kalmet::platform
