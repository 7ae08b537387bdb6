#include <windows.h>

#include <cwctype>
#include <utility>

#include "platform/batch_args.h"
#include "platform/client_program.h"
#include "platform/process.h"
#include "platform/process_win.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

bool EndsWithNoCase(const std::wstring& text, const wchar_t* ending) {
  const std::size_t n = wcslen(ending);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::towlower(text[text.size() - n + i]) != ending[i]) return false;
  }
  return true;
}

// The arguments after argv[0], quoted for cmd.exe and the batch file.
bool BuildCmdLine(const std::wstring& program,
                  const std::vector<std::string>& argv, std::wstring* line,
                  std::string* err) {
  std::string script;
  std::string text;
  if (!WideToUtf8(program.c_str(), &script) ||
      !BatchCommandLine(script,
                        std::vector<std::string>(argv.begin() + 1, argv.end()),
                        &text, err) ||
      !Utf8ToWide(text, line)) {
    if (err->empty()) *err = "the command line cannot be passed to cmd.exe";
    return false;
  }
  return true;
}

std::wstring SystemCmdPath() {
  wchar_t folder[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return L"";
  return std::wstring(folder, n) + L"\\cmd.exe";
}

// The one place that decides how a client's program starts: a ".cmd" or
// ".bat" file through cmd.exe from the system folder, anything else by itself
// with the usual argv quoting. `application` is the file run, exactly.
bool BuildClientCommand(const std::string& program,
                        const std::vector<std::string>& argv,
                        std::wstring* application, std::wstring* line,
                        std::string* err) {
  std::wstring wide_program;
  if (!Utf8ToWide(program, &wide_program)) {
    *err = "bad program path";
    return false;
  }
  if (EndsWithNoCase(wide_program, L".cmd") ||
      EndsWithNoCase(wide_program, L".bat")) {
    *application = SystemCmdPath();
    if (application->empty()) {
      *err = "cannot find cmd.exe";
      return false;
    }
    return BuildCmdLine(wide_program, argv, line, err);
  }
  *application = wide_program;
  return BuildCommandLine(argv, line, err);
}

}  // namespace

bool RunClientProgram(const std::string& program,
                      const std::vector<std::string>& argv, std::string* err) {
  if (argv.empty()) {
    *err = "no program given";
    return false;
  }
  std::wstring application;
  std::wstring line;
  if (!BuildClientCommand(program, argv, &application, &line, err)) {
    return false;
  }
  SpawnOptions options;
  options.pipe_stdin = false;
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  // Our standard output keeps only our own lines or JSON.
  options.stdout_to_our_stderr = true;
  ChildProcess child;
  if (!SpawnCommandLine(application, std::move(line), program, options, &child,
                        err)) {
    return false;
  }
  const int code = WaitProcess(&child);
  if (code != 0) {
    *err = program + " exited with status " +
           std::to_string(static_cast<DWORD>(code));
    return false;
  }
  return true;
}

}  // namespace kalmet::platform
