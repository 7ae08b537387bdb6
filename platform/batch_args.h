// The command line that runs a batch file (.cmd, .bat) through cmd.exe with
// every argument arriving whole. cmd.exe reads the line before the batch
// file does: it expands %NAME% even inside quotes and acts on & | < > ^
// outside them, so arguments are quoted by the rules the Rust standard
// library adopted for batch files after CVE-2024-24576.
//
// Pure text work, built on every system so that its tests run everywhere.
#pragma once

#include <string>
#include <vector>

namespace kalmet::platform {

/// Sets `line` to the whole command line, UTF-8, for the application
/// cmd.exe: `cmd.exe /e:ON /v:OFF /d /s /c ""<script>" <args...>"`.
/// Every argument is put in double quotes; inside them a double quote is
/// doubled (the backslashes before it, and before the closing quote, are
/// doubled too), and every % becomes %%cd:~,% so that no %NAME% can form.
/// False, with `err` set, for what cannot be quoted safely: a line break or
/// NUL in an argument, or a script path holding " % or a line break, or
/// ending with a backslash.
bool BatchCommandLine(const std::string& script,
                      const std::vector<std::string>& args, std::string* line,
                      std::string* err);

}  // namespace kalmet::platform
