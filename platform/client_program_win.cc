#include <windows.h>

#include <cwctype>

#include "platform/batch_args.h"
#include "platform/client_program.h"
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

HANDLE InheritableCopy(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy,
                       0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

bool RunClientProgram(const std::string& program,
                      const std::vector<std::string>& argv, std::string* err) {
  if (argv.empty()) {
    *err = "no program given";
    return false;
  }
  std::wstring wide_program;
  if (!Utf8ToWide(program, &wide_program)) {
    *err = "bad program path";
    return false;
  }
  std::wstring application = wide_program;
  std::wstring line;
  if (EndsWithNoCase(wide_program, L".cmd") ||
      EndsWithNoCase(wide_program, L".bat")) {
    application = SystemCmdPath();
    if (application.empty()) {
      *err = "cannot find cmd.exe";
      return false;
    }
    if (!BuildCmdLine(wide_program, argv, &line, err)) return false;
  } else if (!BuildCommandLine(argv, &line, err)) {
    return false;
  }

  // Our standard output keeps only our own lines or JSON.
  HANDLE child_in = InheritableCopy(STD_INPUT_HANDLE);
  HANDLE child_err = InheritableCopy(STD_ERROR_HANDLE);
  HANDLE inherit[2];
  DWORD count = 0;
  for (HANDLE h : {child_in, child_err}) {
    if (h) inherit[count++] = h;
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in;
  startup.StartupInfo.hStdOutput = child_err;
  startup.StartupInfo.hStdError = child_err;
  std::vector<char> storage;
  DWORD flags = 0;
  if (count > 0) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                    inherit, count * sizeof(HANDLE), nullptr,
                                    nullptr)) {
        startup.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }
  PROCESS_INFORMATION info = {};
  const BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr,
                                      nullptr, count > 0, flags, nullptr,
                                      nullptr, &startup.StartupInfo, &info);
  const DWORD error = created ? ERROR_SUCCESS : GetLastError();
  if (startup.lpAttributeList) {
    DeleteProcThreadAttributeList(startup.lpAttributeList);
  }
  if (child_in) CloseHandle(child_in);
  if (child_err) CloseHandle(child_err);
  if (!created) {
    *err =
        "cannot start " + program + ": system error " + std::to_string(error);
    return false;
  }
  CloseHandle(info.hThread);
  DWORD exit_code = 1;
  const bool waited =
      WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(info.hProcess, &exit_code);
  CloseHandle(info.hProcess);
  if (!waited || exit_code != 0) {
    *err = program + " exited with status " + std::to_string(exit_code);
    return false;
  }
  return true;
}

}  // namespace kalmet::platform
