// Child processes with CreateProcessW; no command interpreter is involved.

#include "platform/process_win.h"

#include <windows.h>

#include <cwctype>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "platform/wide_win.h"

namespace kalmet::platform {
namespace {

// What POSIX reports for a child ended by SIGKILL, so that callers see the
// same code on both systems.
constexpr UINT kKilledExitCode = 128 + 9;

// Asks the system for the message text of `error` and converts it to UTF-8; trailing newlines,
// carriage returns, spaces and periods are stripped so the text can end a sentence such as "cannot
// start x: <text>". When the system has no text, the result is, for example, "system error 1234".
std::string SystemErrorText(DWORD error) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text) WideToUtf8(text, &message);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate `text`, so it is released with
  // LocalFree whether or not the conversion worked.
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(error);
  return message;
}

// One argument as the C runtime's command-line parser will read it back:
// quotes around it when needed, a backslash before each quote, and the
// backslashes that precede a quote (or the closing quote) doubled.
void AppendQuoted(const std::wstring& arg, std::wstring* line) {
  // A word with no space, tab, newline, vertical tab or quote goes in bare. An empty word must be
  // quoted, because "" is the only way the parser yields an empty word.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(arg);
    return;
  }
  line->push_back(L'"');
  // Each pass counts one run of backslashes and then handles the character after it. For example,
  // `a b\` gives `"a b\\"`: the trailing backslash is doubled because the closing quote follows
  // it.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    // Backslashes at the end are doubled so that none of them escapes the closing quote.
    if (i == arg.size()) {
      line->append(backslashes * 2, L'\\');
      break;
    }
    // Before a quote, the backslashes are doubled and one more escapes the quote itself: `\"`
    // becomes `\\\"`, which is read back as a backslash followed by a quote.
    if (arg[i] == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes not followed by a quote are literal to the parser, so they pass through
      // unchanged.
      line->append(backslashes, L'\\');
    }
    line->push_back(arg[i]);
  }
  line->push_back(L'"');
}

// Our environment with `additions` ("NAME=value") added or replacing ours.
// Names compare without regard to case, and the block is sorted by them, as
// Windows expects.
bool BuildEnvironment(const std::vector<std::string>& additions,
                      std::wstring* block, std::string* err) {
  // The comparison key is the name in upper case. The search for '=' starts at position 1, so a
  // leading '=' stays part of the name: "=C:=C:\dir" gives the key "=C:". The stored entry keeps
  // its original spelling.
  auto key_of = [](const std::wstring& entry) {
    // Hidden entries such as "=C:=C:\dir" begin with '='.
    std::size_t eq = entry.find(L'=', 1);
    std::wstring key = entry.substr(0, eq);
    for (wchar_t& c : key) c = static_cast<wchar_t>(std::towupper(c));
    return key;
  };
  // Ordering the map by the upper-cased key is what sorts the finished block. A second entry with
  // the same key replaces the first.
  std::map<std::wstring, std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated strings ended by an empty one. `p` steps past each
    // string and its NUL.
    for (const wchar_t* p = env; *p; p += lstrlenW(p) + 1) {
      std::wstring entry(p);
      entries[key_of(entry)] = entry;
    }
    FreeEnvironmentStringsW(env);
  }
  // Additions are applied after the inherited entries, so on a name that matches in any case the
  // addition wins. For example, "KALMET_CASE_TEST=theirs" replaces an inherited
  // "kalmet_case_test=ours".
  for (const std::string& addition : additions) {
    std::wstring entry;
    // An addition needs an '=' after its first character, so "NAME" and "=x" are refused while
    // "A=b=c" gives A the value "b=c". It must also be valid UTF-8 with no NUL, since a NUL would
    // end the entry early inside the block.
    if (addition.find('=', 1) == std::string::npos ||
        !Utf8ToWide(addition, &entry) ||
        entry.find(L'\0') != std::wstring::npos) {
      *err = "bad environment entry: " + addition;
      return false;
    }
    entries[key_of(entry)] = entry;
  }
  block->clear();
  for (const auto& [key, entry] : entries) {
    block->append(entry);
    block->push_back(L'\0');
  }
  // This extra NUL, after the last entry's own NUL, ends the block.
  block->push_back(L'\0');
  return true;
}

// Returns a duplicate that children may inherit, with the same access as `handle`. It returns null
// for a null or invalid handle, or when duplication fails; the child then gets no handle for that
// stream. The caller owns the copy and must close it.
HANDLE InheritableCopy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy,
                       0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Resets the slot to null after closing it, so calling it again on the same slot does nothing;
// close_all relies on this after some ends were already closed.
void CloseIfOpen(HANDLE* handle) {
  if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) {
    CloseHandle(*handle);
  }
  *handle = nullptr;
}

// A pipe for one standard stream: ends[0] the child's, ends[1] ours.
bool MakePipe(HANDLE ends[2], bool child_reads) {
  // The pipe is created without security attributes, so neither end is inheritable; the child gets
  // only the inheritable duplicate made later. `ends[0]` is the read end when the child reads
  // (stdin) and the write end otherwise.
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return false;
  ends[0] = child_reads ? read_end : write_end;
  ends[1] = child_reads ? write_end : read_end;
  return true;
}

// Lets the child inherit only its standard handles, where the system allows
// the list; gives the creation flag that says so (0 when it cannot).
DWORD InheritOnlyStdHandles(STARTUPINFOEXW* startup,
                            std::vector<char>* storage) {
  // Only the non-null standard handles go into the list, so it may hold fewer than three.
  HANDLE inherit[3];
  std::size_t count = 0;
  for (HANDLE h :
       {startup->StartupInfo.hStdInput, startup->StartupInfo.hStdOutput,
        startup->StartupInfo.hStdError}) {
    if (h) inherit[count++] = h;
  }
  // With nothing to list, no attribute list is built and the flag is 0.
  if (count == 0) return 0;
  SIZE_T size = 0;
  // This call only reports the size the list needs. It fails by design, so its result is ignored.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The storage belongs to the caller so that the list outlives this function until CreateProcessW
  // has run; the caller deletes the list afterwards.
  storage->resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage->data());
  if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return 0;
  }
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherit, count * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    // On failure the list is dropped and 0 is returned. The child is then started without a handle
    // list and inherits every inheritable handle of this process, which is why spawning is
    // serialised.
    DeleteProcThreadAttributeList(list);
    return 0;
  }
  startup->lpAttributeList = list;
  // This flag tells CreateProcessW that the structure is a STARTUPINFOEXW whose `lpAttributeList`
  // it must read.
  return EXTENDED_STARTUPINFO_PRESENT;
}

// Handles made inheritable for one child must not reach a child that another
// thread starts meanwhile.
std::mutex spawn_mutex;

}  // namespace

// The program name is read up to the next quote with no escapes at all, so
// a quote inside it cannot be expressed.
bool BuildCommandLine(const std::vector<std::string>& argv, std::wstring* line,
                      std::string* err) {
  line->clear();
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::wstring arg;
    // Every word must convert from UTF-8 and hold no NUL, because the command line is a
    // NUL-terminated string.
    if (!Utf8ToWide(argv[i], &arg) || arg.find(L'\0') != std::wstring::npos) {
      *err = "an argument cannot be passed: " + argv[i];
      return false;
    }
    // Words after the program name follow the C runtime's rules, which AppendQuoted applies.
    if (i > 0) {
      line->push_back(L' ');
      AppendQuoted(arg, line);
      continue;
    }
    // The program name is refused when it is empty or holds a quote; neither can be written in the
    // program-name form.
    if (arg.empty() || arg.find(L'"') != std::wstring::npos) {
      *err = "cannot start the program: bad program name";
      return false;
    }
    // The program name is quoted only when it holds a space or tab. Its backslashes are copied as
    // they are, so "C:\Program Files\x\prog.exe" becomes the same text in quotes.
    if (arg.find_first_of(L" \t") != std::wstring::npos) {
      *line = L"\"" + arg + L"\"";
    } else {
      *line = arg;
    }
  }
  return true;
}

bool SpawnProcess(const std::vector<std::string>& argv,
                  const SpawnOptions& options, ChildProcess* child,
                  std::string* err) {
  *child = ChildProcess();
  std::string error_text;
  // `err` is optional here; a local string takes the message when the caller passes null.
  if (!err) err = &error_text;
  if (argv.empty()) {
    *err = "no program given";
    return false;
  }
  std::wstring application;
  // When `options.program` is set, it names the executable that is run, and argv[0] then serves
  // only as the command line's first word.
  if (!options.program.empty() && !Utf8ToWide(options.program, &application)) {
    *err = "bad program path";
    return false;
  }
  std::wstring command_line;
  if (!BuildCommandLine(argv, &command_line, err)) return false;
  // Error messages name `options.program` when it is set, otherwise argv[0].
  return SpawnCommandLine(application, std::move(command_line),
                          options.program.empty() ? argv[0] : options.program,
                          options, child, err);
}

bool SpawnCommandLine(const std::wstring& application, std::wstring line,
                      const std::string& name, const SpawnOptions& options,
                      ChildProcess* child, std::string* err) {
  *child = ChildProcess();
  // With no additions, `environment` stays empty and null is passed, so the child inherits this
  // process's environment as it is.
  std::wstring environment;
  if (!options.env.empty() &&
      !BuildEnvironment(options.env, &environment, err)) {
    return false;
  }

  // [0] is the child's end (inheritable), [1] ours.
  HANDLE in[2] = {}, out[2] = {}, errs[2] = {};
  // Closes all six ends. Since CloseIfOpen nulls each slot, calling this after the child's ends
  // were closed closes only ours.
  auto close_all = [&] {
    for (HANDLE* h : {&in[0], &in[1], &out[0], &out[1], &errs[0], &errs[1]}) {
      CloseIfOpen(h);
    }
  };
  // The conditions short-circuit, so a failed pipe stops the later ones. GetLastError is read
  // before close_all, whose CloseHandle calls could change it.
  if ((options.pipe_stdin && !MakePipe(in, true)) ||
      (options.pipe_stdout && !MakePipe(out, false)) ||
      (options.pipe_stderr && !MakePipe(errs, false))) {
    DWORD error = GetLastError();
    close_all();
    *err = "pipe: " + SystemErrorText(error);
    return false;
  }

  // The lock is held until return, from the first inheritable copy until the copies are closed
  // after CreateProcessW, so a child started by another thread cannot inherit them.
  std::lock_guard<std::mutex> lock(spawn_mutex);
  STARTUPINFOEXW startup = {};
  // `cb` must be the size of the extended structure for CreateProcessW to read `lpAttributeList`.
  startup.StartupInfo.cb = sizeof(startup);
  // With STARTF_USESTDHANDLES the three hStd fields are used as they are, including any left null
  // by a failed copy.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  // These references alias the startup fields, so the assignments below fill them and the closes
  // after CreateProcessW clear them.
  HANDLE& child_in = startup.StartupInfo.hStdInput;
  HANDLE& child_out = startup.StartupInfo.hStdOutput;
  HANDLE& child_err = startup.StartupInfo.hStdError;
  // The child gets inheritable copies; the originals stay private.
  child_in = InheritableCopy(
      options.pipe_stdin ? in[0] : GetStdHandle(STD_INPUT_HANDLE));
  // Standard output goes to the pipe when piped, otherwise to our stderr when
  // `stdout_to_our_stderr` is set, otherwise to our stdout.
  child_out = InheritableCopy(options.pipe_stdout
                                  ? out[0]
                                  : GetStdHandle(options.stdout_to_our_stderr
                                                     ? STD_ERROR_HANDLE
                                                     : STD_OUTPUT_HANDLE));
  child_err = InheritableCopy(
      options.pipe_stderr ? errs[0] : GetStdHandle(STD_ERROR_HANDLE));
  // The non-inheritable child ends are no longer needed once copied. With them and, later, the
  // copies closed, only the child holds its ends, so our reads see the end of the pipe when the
  // child exits.
  CloseIfOpen(&in[0]);
  CloseIfOpen(&out[0]);
  CloseIfOpen(&errs[0]);
  std::vector<char> attribute_storage;
  // Handle inheritance is requested only when the child has at least one standard handle.
  const bool inherit =
      child_in != nullptr || child_out != nullptr || child_err != nullptr;
  // CREATE_UNICODE_ENVIRONMENT is required because the block holds wide characters.
  const DWORD creation_flags =
      CREATE_UNICODE_ENVIRONMENT |
      InheritOnlyStdHandles(&startup, &attribute_storage);

  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command-line buffer, which is why `line` is taken by value
  // and passed as `line.data()`. With a null application name, the system finds the program from
  // the first word of the line.
  BOOL created =
      CreateProcessW(application.empty() ? nullptr : application.c_str(),
                     line.data(), nullptr, nullptr, inherit, creation_flags,
                     environment.empty() ? nullptr : environment.data(),
                     nullptr, &startup.StartupInfo, &info);
  // The error code is captured before the cleanup calls below can change it.
  DWORD error = created ? ERROR_SUCCESS : GetLastError();
  if (startup.lpAttributeList) {
    DeleteProcThreadAttributeList(startup.lpAttributeList);
  }
  // The child has its own copies now, or was never created, so our inheritable copies are closed
  // in either case.
  CloseIfOpen(&child_in);
  CloseIfOpen(&child_out);
  CloseIfOpen(&child_err);
  if (!created) {
    close_all();
    *err = "cannot start " + name + ": " + SystemErrorText(error);
    return false;
  }
  // Only the process handle is kept; WaitProcess later waits on it and closes it.
  CloseHandle(info.hThread);
  child->process = reinterpret_cast<std::intptr_t>(info.hProcess);
  // Only the ends of piped streams are handed over; the others keep ChildProcess's defaults.
  if (in[1]) child->stdin_pipe = reinterpret_cast<PipeHandle>(in[1]);
  if (out[1]) child->stdout_pipe = reinterpret_cast<PipeHandle>(out[1]);
  if (errs[1]) child->stderr_pipe = reinterpret_cast<PipeHandle>(errs[1]);
  return true;
}

// Both -1 and 0 mean there is no process. The wait has no timeout. After the exit code is read,
// the handle is closed and `process` becomes -1, so a second call returns -1. `*signal` is always
// 0 here; a killed child reports 137 as its code instead.
int WaitProcess(ChildProcess* child, int* signal) {
  if (signal) *signal = 0;
  if (child->process == -1 || child->process == 0) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(child->process);
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(process, &code);
  CloseHandle(process);
  child->process = -1;
  return ok ? static_cast<int>(code) : -1;
}

// Only terminates the child with code 137. The handle stays open for WaitProcess, which reaps the
// child and returns that code.
void KillProcess(ChildProcess* child) {
  if (child->process == -1 || child->process == 0) return;
  TerminateProcess(reinterpret_cast<HANDLE>(child->process), kKilledExitCode);
}

std::string OwnExecutablePath() {
  // Grows past MAX_PATH: a long install path must not be cut short.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    // With a null module, the call gives this executable's path. When the buffer is too small, the
    // path is cut and the returned count equals the buffer size.
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return "";
    // A count below the buffer size means the whole path fitted.
    if (n < size) {
      buffer.resize(n);
      std::string path;
      return WideToUtf8(buffer.c_str(), &path) ? path : "";
    }
    // The buffer doubles from 260: 520, 1040 and so on up to 66560. A path still cut at that size
    // gives "".
    if (buffer.size() >= 1u << 16) return "";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kalmet::platform
