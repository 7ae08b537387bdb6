#include "platform/batch_args.h"

namespace kalmet::platform {
namespace {

// Every argument is quoted (the rule's "force quotes" form): a batch file
// then sees the same shape of %1 whatever the word holds.
void AppendArg(const std::string& arg, std::string* line) {
  line->push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        // The program after cmd.exe reads 2n backslashes and "" as n
        // backslashes and a quote; cmd.exe sees the quotes pair up.
        line->append(backslashes, '\\');
        line->push_back('"');
      } else if (c == '%') {
        // %cd:~,% is an empty cut of a variable that always exists: the
        // % before it stays, and no name between two % is ever expanded.
        line->append("%%cd:~,");
      }
      backslashes = 0;
    }
    line->push_back(c);
  }
  line->append(backslashes, '\\');
  line->push_back('"');
}

}  // namespace

bool BatchCommandLine(const std::string& script,
                      const std::vector<std::string>& args, std::string* line,
                      std::string* err) {
  if (script.empty() || script.back() == '\\' ||
      script.find_first_of(std::string("\"%\r\n\0", 5)) != std::string::npos) {
    *err = "the program's path cannot be passed to cmd.exe: " + script;
    return false;
  }
  // /e:ON keeps the %cd:~,% form working, /v:OFF leaves ! alone, /d skips
  // AutoRun commands, and /s strips exactly the outer pair of quotes.
  *line = "cmd.exe /e:ON /v:OFF /d /s /c \"\"" + script + "\"";
  for (const std::string& arg : args) {
    if (arg.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      *err = "an argument cannot be passed to cmd.exe: it holds a line break";
      return false;
    }
    line->push_back(' ');
    AppendArg(arg, line);
  }
  line->push_back('"');
  return true;
}

}  // namespace kalmet::platform
