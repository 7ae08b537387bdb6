// The registry seam against the machine's registry: the real one on Windows
// (Wine's in the Windows lane), a private registry folder on POSIX.

#include "platform/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"

namespace kalmet::platform {
namespace {

// The test key under the machine root; SetUp and TearDown both delete it, so each test starts and
// ends without it.
constexpr char kKey[] = "SOFTWARE\\KalmetTest\\RegistryContract";

class RegistryTest : public ::testing::Test {
 protected:
  // KALMET_REGISTRY_DIR names a new temporary folder before DeleteMachineKey and MachineRegistry
  // run, so either of them that reads it sees that folder.
  void SetUp() override {
    const std::string dir = MakeTempFolder("kalmet-registry-test");
    ASSERT_FALSE(dir.empty());
    SetEnvironmentValue("KALMET_REGISTRY_DIR", dir.c_str());
    // Clears a key left by an earlier run that stopped early; its status is not checked, since
    // usually there is nothing to delete.
    DeleteMachineKey(kKey);
    registry_ = MachineRegistry();
  }
  void TearDown() override { DeleteMachineKey(kKey); }

  // Reports a failed open with EXPECT rather than ASSERT, as a function that returns a value
  // cannot ASSERT; the key is then null, and callers ASSERT_NE on it.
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
  // Write access does not create the key either; the third open shows the write attempt left
  // nothing behind, and `key` stays null after each failure.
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
    // 0xffffffff checks that the full unsigned 32-bit range survives the round trip.
    EXPECT_EQ(key->SetDword("Big", 0xffffffffu), kRegOk);
    EXPECT_EQ(key->SetString("InstallerPath", "C:\\dl\\a b&c.exe"), kRegOk);
    EXPECT_EQ(key->SetString("Empty", ""), kRegOk);
    // 260 characters plus the terminator fit the 261-byte reads below; 261 characters need 262
    // bytes, so reading TooLong gives kRegMoreData.
    EXPECT_EQ(key->SetString("Max", std::string(260, 'x')), kRegOk);
    EXPECT_EQ(key->SetString("TooLong", std::string(261, 'x')), kRegOk);
    EXPECT_EQ(key->SetDword("PendingUpdate", 0), kRegOk);  // overwrite
  }
  auto key = Open(RegAccess::kRead);
  ASSERT_NE(key, nullptr);
  // Starts at 7 so that a read that wrote nothing would show.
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
  // A name that is absent gives kRegNotFound for either type, not a type error.
  EXPECT_EQ(key->GetDword("Absent", &number), kRegNotFound);
  EXPECT_EQ(key->GetString("Absent", 261, &text), kRegNotFound);
}

// The update service sets values of one key from a thread per client at
// once; as in the Windows registry, each set keeps the others' values and
// the key stays readable throughout.
TEST_F(RegistryTest, ConcurrentSetsOfOneKeyKeepEveryValue) {
  ASSERT_EQ(CreateMachineKey(kKey), kRegOk);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<RegistryKey> key;
      // Each thread opens its own key through its own MachineRegistry, so the threads share only
      // the stored key.
      if (MachineRegistry()->Open(kKey, RegAccess::kWrite, &key) != kRegOk) {
        ++failures;
        return;
      }
      // Texts of different lengths, so that writes overlapping in one file
      // would show.
      for (int round = 0; round < kRounds; ++round) {
        // Lengths run 1 + (round * 37) % 300: round 0 gives 1, round 1 gives 38, and the last
        // round, 24, gives 289.
        const std::string text(static_cast<std::size_t>(1 + (round * 37) % 300),
                               static_cast<char>('a' + t));
        if (key->SetString("Text" + std::to_string(t), text) != kRegOk ||
            key->SetDword("Round" + std::to_string(t),
                          static_cast<std::uint32_t>(round)) != kRegOk) {
          ++failures;
        }
      }
    });
  }
  // All threads are joined before reading, so every write has finished.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto key = Open(RegAccess::kRead);
  ASSERT_NE(key, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    std::uint32_t round = 0;
    EXPECT_EQ(key->GetDword("Round" + std::to_string(t), &round), kRegOk);
    // Only the last round's values may remain: Round is 24 and Text holds 289 copies of the
    // thread's letter.
    EXPECT_EQ(round, static_cast<std::uint32_t>(kRounds - 1));
    std::string text;
    // 1024 bytes is more than the longest text of 300 characters, so kRegMoreData cannot occur
    // here.
    EXPECT_EQ(key->GetString("Text" + std::to_string(t), 1024, &text), kRegOk);
    EXPECT_EQ(text, std::string(1 + ((kRounds - 1) * 37) % 300,
                                static_cast<char>('a' + t)));
  }
}

}  // namespace
}  // namespace kalmet::platform
