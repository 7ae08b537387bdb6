// A private folder per test standing in for a user's profile, with a record
// of everything in it to prove that a run changed only what it should.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kalmet::testing {

/// One entry under the sandbox, as far as a run could change it.
struct SandboxEntry {
  char kind = '?';    ///< 'f' file, 'd' folder, 'l' link, 'o' other
  std::string bytes;  ///< a file's bytes, or a link's target
  std::int64_t mtime = 0;
  int perms = 0;
  bool operator==(const SandboxEntry& o) const {
    return kind == o.kind && bytes == o.bytes && mtime == o.mtime &&
           perms == o.perms;
  }
};

/// A fresh, empty folder removed with everything in it at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// The folder itself (system form: backslashes on Windows).
  const std::string& root() const { return root_; }
  /// root() + "/" + `relative`.
  std::string Path(const std::string& relative) const;

  /// Creates the folder `relative` with its ancestors.
  void MakeFolder(const std::string& relative) const;
  /// Writes `bytes` to `relative` (binary), making its folders.
  void Write(const std::string& relative, const std::string& bytes) const;
  /// The bytes of `relative` ("" when missing).
  std::string Read(const std::string& relative) const;
  /// Whether anything (a dangling link too) is at `relative`.
  bool Exists(const std::string& relative) const;

  /// Every entry under the root by relative path ('/' separated); links are
  /// not followed.
  std::map<std::string, SandboxEntry> Snapshot() const;

 private:
  std::string root_;
};

/// The relative paths whose entries differ between two snapshots (added,
/// removed or changed), less those in `expected`.
std::vector<std::string> UnexpectedChanges(
    const std::map<std::string, SandboxEntry>& before,
    const std::map<std::string, SandboxEntry>& after,
    const std::vector<std::string>& expected);

/// The paths in a snapshot that look like temporary files of a run.
std::vector<std::string> TemporaryFiles(
    const std::map<std::string, SandboxEntry>& snapshot);

}  // namespace kalmet::testing
