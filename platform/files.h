// Small file-system operations: opening a file that child processes do not
// inherit, whole-file reads and writes, one-level folder creation, listing a
// folder by name pattern, renaming and removing.
//
// Paths are 8-bit texts passed to the system as they are (the ANSI code page
// on Windows). On Windows folders are listed with FindFirstFileA/FindNextFileA,
// created with CreateDirectoryA and files renamed with MoveFileExA; on POSIX
// with opendir/readdir, mkdir (mode 0755) and rename. Removal is the C
// runtime's remove() on both.
//
// Every file these functions open is kept from child processes: the update
// service starts installers, which must not inherit its files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kalmet::platform {

/// The separator between folder names: '\\' on Windows, '/' on POSIX.
char PathSeparator();

/// Whether a read found its file.
enum class ReadStatus {
  kOk,
  kNotFound,  ///< no such file
  kFailed,    ///< the file exists (or may exist) but could not be read
};

/// How OpenNoInherit opens a file; always as bytes, never translating line
/// ends.
enum class OpenMode {
  kRead,    ///< reading an existing file (fopen "rb")
  kWrite,   ///< writing, the file created or truncated (fopen "wb")
  kAppend,  ///< appending, the file created when missing (fopen "ab")
  /// As kWrite, but a new file is written by its owner only.
  kWriteOwnerOnly,
};

/// Opens `path` as fopen would in `mode`, but with a descriptor (a handle)
/// that child processes do not inherit. Null on failure, with errno telling
/// why (ENOENT: no such file or folder). The caller closes it with fclose.
/// Windows: _sopen with _O_NOINHERIT and _SH_DENYNO (shared for reading and
/// writing, as fopen shares), a new file readable and writable (its access
/// inherited from its folder). POSIX: open(2) with O_CLOEXEC, then fdopen; a
/// new file gets mode 0666 (kWrite, as fopen) or 0644 (kAppend: only the
/// owner writes a log; kWriteOwnerOnly), less the umask.
std::FILE* OpenNoInherit(const std::string& path, OpenMode mode);

/// The size in bytes of the open file `file`; false when it cannot be told.
/// Windows: _filelengthi64; POSIX: fstat.
bool OpenFileSize(std::FILE* file, std::int64_t* size);

/// Reads the whole file at `path` as bytes into `content` (opened with
/// OpenNoInherit).
ReadStatus ReadWholeFile(const std::string& path, std::string* content);

/// Creates or truncates `path` and writes `content` as bytes (opened with
/// OpenNoInherit in `mode`: kWrite or kWriteOwnerOnly). False when the file
/// could not be opened or not every byte was written.
bool WriteWholeFile(const std::string& path, const std::string& content,
                    OpenMode mode = OpenMode::kWrite);

/// The size in bytes of the regular file at `path`, found without opening it
/// (a FIFO there cannot hold the caller); false for anything else.
/// Windows: GetFileAttributesExA; POSIX: stat.
bool FileSize(const std::string& path, std::int64_t* size);

/// Creates the folder `path` (one level: its parent must exist). True when it
/// was created or already is a folder.
bool CreateOneDirectory(const std::string& path);

/// The names (without folder) of the files directly in `folder` whose names
/// begin with `prefix` and end with `suffix`, skipping folders. `folder` is a
/// prefix of paths: empty for the current folder, else ending with a
/// separator. False when the folder could not be listed to its end; a folder
/// without matching files gives true and no names.
/// Windows: the pattern folder + prefix + "*" + suffix is limited to 259
/// characters, and the names it finds are checked again, since the system also
/// matches short 8.3 names.
bool ListFiles(const std::string& folder, const std::string& prefix,
               const std::string& suffix, std::vector<std::string>* names);

/// Renames `from` to `to`, replacing a file already at `to`.
bool RenameReplacing(const std::string& from, const std::string& to);

/// Removes the file at `path`.
bool RemoveFile(const std::string& path);

}  // namespace kalmet::platform
