// kalmet-fake-client: stands in for an MCP client's command-line program. It
// appends its words after the program name, one per line and then ".", to
// the file beside it named like itself plus ".log", says something on its
// standard output, and exits with the number in "<itself>.status" (0 when
// there is none). On Windows a copy named "<name>-node.exe" stands for a
// program that takes its words from the C runtime, as Node does (VS Code's
// code.cmd runs one): there a doubled quote inside quotes is one quote,
// where CommandLineToArgvW, used by the other copies, ends the quotes.

#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/cmdline.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::string self = kalmet::platform::OwnExecutablePath();
  std::vector<std::string> words =
      kalmet::platform::CommandLineWordsUtf8(argc, argv);
  const std::string node_ending = "-node.exe";
  if (self.size() > node_ending.size() &&
      self.compare(self.size() - node_ending.size(), node_ending.size(),
                   node_ending) == 0) {
    words.assign(argv, argv + argc);
  }
  {
    std::ofstream log(self + ".log", std::ios::binary | std::ios::app);
    for (std::size_t i = 1; i < words.size(); ++i) log << words[i] << '\n';
    log << ".\n";
  }
  std::cout << "fake client says hello" << std::endl;
  std::ifstream status_file(self + ".status");
  int status = 0;
  status_file >> status;
  return status;
}
