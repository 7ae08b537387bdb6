// The registry seam against the machine's registry: the real one on Windows
// (Wine's in the Windows lane), a private registry folder on POSIX.

#include "platform/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/env.h"

namespace kalmet::platform {
namespace {

constexpr char kKey[] = "SOFTWARE\\KalmetTest\\RegistryContract";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = MakeTempFolder("kalmet-registry-test");
    ASSERT_FALSE(dir.empty());
    SetEnvironmentValue("KALMET_REGISTRY_DIR", dir.c_str());
    DeleteMachineKey(kKey);
    registry_ = MachineRegistry();
  }
  void TearDown() override { DeleteMachineKey(kKey); }

  std::unique_ptr<RegistryKey> Open(RegAccess access) {
    std::unique_ptr<RegistryKey> key;
    EXPECT_EQ(registry_->Open(kKey, access, &key), kRegOk);
    return key;
  }

  std::unique_ptr<Registry> registry_;
};

TEST_F(RegistryTest, MissingKeyIsNeverCreatedByOpening) {
  std::unique_ptr<RegistryKey> key;
  EXPECT_EQ(registry_->Open(kKey, RegAccess::kRead, &key), kRegNotFound);
  EXPECT_EQ(registry_->Open(kKey, RegAccess::kWrite, &key), kRegNotFound);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(registry_->Open(kKey, RegAccess::kRead, &key), kRegNotFound);
}

TEST_F(RegistryTest, ValuesRoundTripWithTheirTypes) {
  ASSERT_EQ(CreateMachineKey(kKey), kRegOk);
  {
    auto key = Open(RegAccess::kWrite);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->SetDword("PendingUpdate", 1), kRegOk);
    EXPECT_EQ(key->SetDword("Big", 0xffffffffu), kRegOk);
    EXPECT_EQ(key->SetString("InstallerPath", "C:\\dl\\a b&c.exe"), kRegOk);
    EXPECT_EQ(key->SetString("Empty", ""), kRegOk);
    EXPECT_EQ(key->SetString("Max", std::string(260, 'x')), kRegOk);
    EXPECT_EQ(key->SetString("TooLong", std::string(261, 'x')), kRegOk);
    EXPECT_EQ(key->SetDword("PendingUpdate", 0), kRegOk);  // overwrite
  }
  auto key = Open(RegAccess::kRead);
  ASSERT_NE(key, nullptr);
  std::uint32_t number = 7;
  std::string text;
  EXPECT_EQ(key->GetDword("PendingUpdate", &number), kRegOk);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(key->GetDword("Big", &number), kRegOk);
  EXPECT_EQ(number, 0xffffffffu);
  EXPECT_EQ(key->GetString("InstallerPath", 261, &text), kRegOk);
  EXPECT_EQ(text, "C:\\dl\\a b&c.exe");
  EXPECT_EQ(key->GetString("Empty", 261, &text), kRegOk);
  EXPECT_EQ(text, "");
  EXPECT_EQ(key->GetString("Max", 261, &text), kRegOk);
  EXPECT_EQ(text.size(), 260u);
  EXPECT_EQ(key->GetString("TooLong", 261, &text), kRegMoreData);
  // A type restriction refuses a value of the other type.
  EXPECT_EQ(key->GetDword("InstallerPath", &number), kRegUnsupportedType);
  EXPECT_EQ(key->GetString("PendingUpdate", 261, &text), kRegUnsupportedType);
  EXPECT_EQ(key->GetDword("Absent", &number), kRegNotFound);
  EXPECT_EQ(key->GetString("Absent", 261, &text), kRegNotFound);
}

}  // namespace
}  // namespace kalmet::platform
