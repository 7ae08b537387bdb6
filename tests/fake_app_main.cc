// kalmet-fake-app SCRIPT.json: serves the control pipe and plays the script
// (see fake_app.h), then reports any request that did not match.

#include <fstream>
#include <iostream>
#include <sstream>

#include "json/json_util.h"
#include "tests/fake_app.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kalmet-fake-app SCRIPT.json\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string s = text.str();
  Json::Value script;
  if (!file ||
      !kalmet::ParseJsonDefault(s.data(), s.data() + s.size(), &script) ||
      !script.isArray()) {
    std::cerr << "kalmet-fake-app: cannot read a script array from " << argv[1]
              << '\n';
    return 2;
  }
  kalmet::testing::FakeApp app;
  std::string err;
  if (!app.Start(script, &err)) {
    std::cerr << "kalmet-fake-app: cannot serve the control pipe: " << err
              << '\n';
    return 1;
  }
  std::cout << "ready" << std::endl;
  // Serve until every scripted connection has been played.
  while (app.connections() < static_cast<int>(script.size())) {
    kalmet::platform::SleepMillis(20);
  }
  std::vector<std::string> errors = app.Finish();
  for (const std::string& e : errors) std::cerr << "mismatch: " << e << '\n';
  return errors.empty() ? 0 : 1;
}
