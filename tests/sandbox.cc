/*
 * Backs the per-test folder. Every helper joins a relative path onto the root with "/", and errors
 * from making folders or writing files are ignored. Snapshot walks the tree without following
 * links, recording each entry's kind, bytes, permissions and, for files, modification time.
 * UnexpectedChanges then compares two snapshots path by path. The destructor restores owner access
 * to every folder before removing the tree, so a test may lock folders away without leaving them
 * behind.
 */
#include "tests/sandbox.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/env.h"

namespace kalmet::testing {
namespace fs = std::filesystem;

Sandbox::Sandbox() : root_(platform::MakeTempFolder("kalmet-sandbox-")) {}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Folders made unreadable by a test must not keep their contents.
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because fs::permissions follows them, which would change the folder a link
    // points to, possibly outside the sandbox.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ec);
    }
  }
  fs::remove_all(root_, ec);
}

std::string Sandbox::Path(const std::string& relative) const {
  return root_ + "/" + relative;
}

void Sandbox::MakeFolder(const std::string& relative) const {
  std::error_code ec;
  // Errors are swallowed through ec; a failure shows up only through what Read or Snapshot later
  // find.
  fs::create_directories(fs::u8path(Path(relative)), ec);
}

void Sandbox::Write(const std::string& relative,
                    const std::string& bytes) const {
  const fs::path path = fs::u8path(Path(relative));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Truncation drops the old bytes even when the new content is shorter; a failed open writes
  // nothing and reports nothing.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Sandbox::Read(const std::string& relative) const {
  std::ifstream in(fs::u8path(Path(relative)), std::ios::binary);
  std::stringstream text;
  // A file that failed to open yields no characters, so the result is the empty string.
  text << in.rdbuf();
  return text.str();
}

bool Sandbox::Exists(const std::string& relative) const {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link still counts as present.
  return fs::symlink_status(fs::u8path(Path(relative)), ec).type() !=
         fs::file_type::not_found;
}

std::map<std::string, SandboxEntry> Sandbox::Snapshot() const {
  std::map<std::string, SandboxEntry> entries;
  std::error_code ec;
  const fs::path base = fs::u8path(root_);
  for (auto it = fs::recursive_directory_iterator(
           base, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    SandboxEntry entry;
    // Taken without following links, so a link records its own permissions and target, never the
    // pointed-to entry's.
    const fs::file_status status = fs::symlink_status(path, ec);
    entry.perms = static_cast<int>(status.permissions());
    switch (status.type()) {
      case fs::file_type::regular: {
        entry.kind = 'f';
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        entry.bytes = text.str();
        break;
      }
      case fs::file_type::directory:
        entry.kind = 'd';
        break;
      case fs::file_type::symlink:
        entry.kind = 'l';
        entry.bytes = fs::read_symlink(path, ec).u8string();
        break;
      default:
        entry.kind = 'o';
    }
    // Folders and links get no time: adding a file inside a folder changes the folder's time, and
    // last_write_time follows a link to its target, so either would be reported as a change of its
    // own.
    if (entry.kind != 'l' && entry.kind != 'd') {
      entry.mtime = static_cast<std::int64_t>(
          fs::last_write_time(path, ec).time_since_epoch().count());
    }
    // Keys always use '/', so expected paths such as "b/x" match on every platform.
    std::string relative = path.lexically_relative(base).generic_u8string();
    entries[relative] = entry;
  }
  return entries;
}

std::vector<std::string> UnexpectedChanges(
    const std::map<std::string, SandboxEntry>& before,
    const std::map<std::string, SandboxEntry>& after,
    const std::vector<std::string>& expected) {
  std::vector<std::string> changes;
  auto note = [&](const std::string& path) {
    if (std::find(expected.begin(), expected.end(), path) == expected.end()) {
      changes.push_back(path);
    }
  };
  // A path that was removed or differs is noted in this loop and a new path in the next, so each
  // path appears at most once: before {x} and after {x changed, y} give ["x", "y"].
  for (const auto& [path, entry] : before) {
    auto found = after.find(path);
    if (found == after.end() || !(found->second == entry)) note(path);
  }
  for (const auto& [path, entry] : after) {
    if (before.find(path) == before.end()) note(path);
  }
  return changes;
}

std::vector<std::string> TemporaryFiles(
    const std::map<std::string, SandboxEntry>& snapshot) {
  std::vector<std::string> found;
  for (const auto& [path, entry] : snapshot) {
    // A path counts wherever ".kalmet-tmp" appears in it, a folder name included.
    if (path.find(".kalmet-tmp") != std::string::npos) found.push_back(path);
  }
  return found;
}

}  // namespace kalmet::testing
