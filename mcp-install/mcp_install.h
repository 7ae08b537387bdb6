// "kalmet mcp install": finds the known MCP clients of the current user and
// registers the MCP server ("<own command> mcp") with each.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace kalmet {

/// The outcome for one client.
struct InstallRecord {
  std::string name;    ///< the client's display name
  std::string status;  ///< "added", "manual" or "failed"
  std::string detail;  ///< where or how; the instruction; the reason
};

/// The values a run takes once at its start.
struct InstallSettings {
  std::string own_command;  ///< full path of the running executable
  std::string profile;      ///< P
  std::string roaming;      ///< R
  std::string local;        ///< L (Claude Desktop's packaged folder)
  bool has_program_files = false;
  std::string program_files;  ///< "ProgramFiles"
  std::string codex_home;     ///< "CODEX_HOME", "" when unset or empty
  bool has_path = false;
  std::string path;  ///< "PATH"
};

/// The settings of this process: its own path, its user folders and its
/// environment.
InstallSettings InstallSettingsOfProcess();

/// Empty when the own command may be registered; otherwise the message that
/// says why not, once for the run: a path that is not UTF-8 ("the path of
/// kalmet is not UTF-8: " and the path with each byte outside UTF-8 as
/// \xHH) would make every file written invalid.
std::string OwnCommandProblem(const std::string& own_command);

/// Makes the process act for the owner of the profile before anything is
/// touched (platform::ActAsProfileOwner over the profile and the folders the
/// environment names). Empty when the run may go on, else why it may not.
/// Process-wide and for good: only the command itself calls it.
std::string ActForProfileOwner(const InstallSettings& settings);

/// Handles every client in table order; one record per client found. None
/// when OwnCommandProblem is not empty.
std::vector<InstallRecord> McpInstall(const InstallSettings& settings);

/// Looks `name` up in the folders of `settings.path`, in order, with each
/// program file ending of the system. True with the file in `found`.
bool FindOnPath(const InstallSettings& settings, const std::string& name,
                std::string* found);

/// The text-mode lines of a run: one per record, or the "No MCP client
/// found." line when there is none.
std::string InstallText(const std::string& own_command,
                        const std::vector<InstallRecord>& records);

/// The JSON-mode object of a run.
Json::Value InstallJson(const std::string& own_command,
                        const std::vector<InstallRecord>& records);

/// 1 when some record failed, else 0.
int InstallExitCode(const std::vector<InstallRecord>& records);

}  // namespace kalmet
