// The registry file format on POSIX, which tools outside read and write.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace kalmet::platform {
namespace {

TEST(RegistryFileTest, KeyIsOneJsonFileRewrittenWhole) {
  const std::string dir = MakeTempFolder("kalmet-registry-file");
  SetEnvironmentValue("KALMET_REGISTRY_DIR", dir.c_str());
  const std::string file =
      dir + "/HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Kalmet/Updater.json";
  ASSERT_EQ(CreateMachineKey("SOFTWARE\\WOW6432Node\\Kalmet\\Updater"), kRegOk);
  ASSERT_TRUE(WriteWholeFile(
      file, R"({"InstallPath":{"type":"REG_SZ","data":"/opt/kalmet"},)"
            R"("PendingUpdate":{"type":"REG_DWORD","data":4294967295},)"
            R"("Odd":{"type":"REG_DWORD","data":-1}})"));
  auto registry = MachineRegistry();
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(registry->Open("SOFTWARE\\WOW6432Node\\Kalmet\\Updater",
                           RegAccess::kRead, &key),
            kRegOk);
  std::string text;
  std::uint32_t number = 0;
  EXPECT_EQ(key->GetString("InstallPath", 261, &text), kRegOk);
  EXPECT_EQ(text, "/opt/kalmet");
  EXPECT_EQ(key->GetDword("PendingUpdate", &number), kRegOk);
  EXPECT_EQ(number, 4294967295u);
  EXPECT_EQ(key->GetDword("Odd", &number), kRegInvalidData);

  ASSERT_EQ(registry->Open("SOFTWARE\\WOW6432Node\\Kalmet\\Updater",
                           RegAccess::kWrite, &key),
            kRegOk);
  ASSERT_EQ(key->SetString("InstallerPath", "/tmp/a \"b\"\n"), kRegOk);
  ASSERT_EQ(ReadWholeFile(file, &text), ReadStatus::kOk);
  Json::Value document;
  std::istringstream stream(text);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream,
                                    &document, nullptr));
  EXPECT_EQ(document["InstallerPath"]["type"], "REG_SZ");
  EXPECT_EQ(document["InstallerPath"]["data"], "/tmp/a \"b\"\n");
  // Other values survive a write; no temporary file is left behind.
  EXPECT_EQ(document["PendingUpdate"]["data"].asUInt64(), 4294967295u);
  EXPECT_EQ(document["InstallPath"]["data"], "/opt/kalmet");
  std::vector<std::string> names;
  ASSERT_TRUE(
      ListFiles(dir + "/HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Kalmet/", "",
                "", &names));
  EXPECT_EQ(names, std::vector<std::string>{"Updater.json"});

  // A file that is not a registry object fails as invalid data.
  ASSERT_TRUE(WriteWholeFile(file, "[1]"));
  EXPECT_EQ(key->SetDword("PendingUpdate", 1), kRegInvalidData);
  // A key path cannot leave the registry folder.
  EXPECT_EQ(registry->Open("SOFTWARE\\..\\..\\etc", RegAccess::kRead, &key),
            kRegNotFound);
}

// A writer killed between its temporary file and the rename leaves that file;
// the next write removes it, but never the file of a writer still running.
TEST(RegistryFileTest, AWriteRemovesTheFilesOfKilledWriters) {
  const std::string dir = MakeTempFolder("kalmet-registry-leftovers");
  SetEnvironmentValue("KALMET_REGISTRY_DIR", dir.c_str());
  const std::string folder =
      dir + "/HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Kalmet/";
  ASSERT_EQ(CreateMachineKey("SOFTWARE\\WOW6432Node\\Kalmet\\Updater"), kRegOk);
  // A process that has ended and been reaped: its pid names no process.
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string live = std::to_string(getppid());
  for (const std::string& name :
       {"Updater.json.tmp" + std::to_string(dead), "Updater.json.tmp" + live,
        std::string("Updater.json.tmpx1"),
        "Other.json.tmp" + std::to_string(dead)}) {
    ASSERT_TRUE(WriteWholeFile(folder + name, "{\"half\":"));
  }
  auto registry = MachineRegistry();
  std::unique_ptr<RegistryKey> key;
  ASSERT_EQ(registry->Open("SOFTWARE\\WOW6432Node\\Kalmet\\Updater",
                           RegAccess::kWrite, &key),
            kRegOk);
  ASSERT_EQ(key->SetDword("PendingUpdate", 1), kRegOk);
  std::vector<std::string> names;
  ASSERT_TRUE(ListFiles(folder, "", "", &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Other.json.tmp" + std::to_string(dead), "Updater.json",
                       "Updater.json.tmp" + live, "Updater.json.tmpx1"}));
}

}  // namespace
}  // namespace kalmet::platform
