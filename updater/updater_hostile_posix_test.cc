// The real kalmet-updater against hostile local clients. The service runs as
// root and any local user may open its socket, so every file, frame, string,
// certificate and connection a client brings is an attack: whatever comes,
// other clients are answered within a second, the service stays small, one
// request makes one log entry, nothing unchecked is launched, and a stop
// ends the service within two seconds.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "control/framing.h"
#include "tests/signing_fixture.h"
#include "tests/updater_sandbox.h"

namespace kalmet::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The service's resident peak. ASan's shadow memory and quarantine add
// hundreds of MiB there, so that build only catches gigabyte faults.
constexpr long kPeakLimitKib = kAddressSanitizer ? 1024 * 1024 : 64 * 1024;

// The unprivileged user who attacks; another one runs a service in a test
// that needs a process limit (root is exempt from it).
constexpr uid_t kAttacker = 4242;
constexpr uid_t kLimitedService = 4243;

constexpr char kKeyFile[] =
    "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/WOW6432Node/Kalmet/Updater.json";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kPrlimit[] = "/usr/bin/prlimit";

// ---- Measuring the service -------------------------------------------------

long StatusKib(std::intptr_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long PeakKib(std::intptr_t pid) { return StatusKib(pid, "VmHWM:"); }

long MillisSince(std::uint64_t start_ns) {
  return static_cast<long>((platform::MonotonicNanos() - start_ns) / 1000000u);
}

void Figure(const std::string& text) {
  std::printf("[ figures  ] %s\n", text.c_str());
  std::fflush(stdout);
}

// Ended: no longer there, or a zombie waiting for its parent.
bool Ended(std::intptr_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ||
         text[close + 2] == 'Z' || text[close + 2] == 'X';
}

struct Stop {
  long millis = -1;
  int exit_code = -1;
};

// Times the service's end after `stop` was sent; the process's end counts,
// not its output streams (a launched installer may hold those).
Stop TimeStop(UpdaterSandbox* sandbox, const std::function<void()>& stop) {
  const std::intptr_t pid = sandbox->child().process_id();
  const std::uint64_t start = platform::MonotonicNanos();
  stop();
  Stop result;
  while (MillisSince(start) < 5000 && !Ended(pid)) platform::SleepMillis(2);
  if (Ended(pid)) result.millis = MillisSince(start);
  result.exit_code = sandbox->Finish(5000).exit_code;
  return result;
}

Stop StopWithSigterm(UpdaterSandbox* sandbox) {
  const auto pid = static_cast<pid_t>(sandbox->child().process_id());
  return TimeStop(sandbox, [pid] { kill(pid, SIGTERM); });
}

// How long a new connection waits for the answer to "is_update_needed";
// -1 when none comes within `timeout_ms`.
long AnswerMillis(int timeout_ms = 5000) {
  const std::uint64_t start = platform::MonotonicNanos();
  FrameClient client;
  if (!client.Connect()) return -1;
  Json::Value reply;
  if (!client.Send(Message("is_update_needed", {{"current_version", "1.0"}})) ||
      !client.Read(&reply, timeout_ms) || !reply["update_needed"].isBool()) {
    return -1;
  }
  return MillisSince(start);
}

// What must hold after any attack: another client is answered within a
// second, the resident peak stays small, SIGTERM ends the service within two
// seconds.
void ExpectUnharmed(UpdaterSandbox* sandbox, const std::string& label) {
  const long answer = AnswerMillis();
  const long peak = PeakKib(sandbox->child().process_id());
  const Stop stop = StopWithSigterm(sandbox);
  EXPECT_GE(answer, 0) << label << ": another client got no answer";
  EXPECT_LT(answer, 1000) << label;
  EXPECT_GT(peak, 0) << label;
  EXPECT_LT(peak, kPeakLimitKib)
      << label << ": resident peak " << peak << " KiB";
  EXPECT_GE(stop.millis, 0) << label << ": still running 5 s after SIGTERM";
  EXPECT_LT(stop.millis, 2000) << label;
  EXPECT_EQ(stop.exit_code, 0) << label;
  Figure(label + ": other client answered in " + std::to_string(answer) +
         " ms, peak " + std::to_string(peak) + " KiB, stopped in " +
         std::to_string(stop.millis) + " ms");
}

// The targets of the service's open descriptors, by number.
std::vector<std::pair<int, std::string>> OpenDescriptors(std::intptr_t pid) {
  std::vector<std::pair<int, std::string>> open;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return open;
  while (const dirent* entry = readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    char target[4096];
    const ssize_t n =
        readlink((folder + entry->d_name).c_str(), target, sizeof(target) - 1);
    open.emplace_back(std::atoi(entry->d_name),
                      n > 0 ? std::string(target, n) : std::string());
  }
  closedir(dir);
  return open;
}

int OpenSockets(std::intptr_t pid) {
  int sockets = 0;
  for (const auto& fd : OpenDescriptors(pid)) {
    if (fd.second.rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

// ---- Reading the log --------------------------------------------------------

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether `line` starts an entry: "YYYY/MM/DD HH:MM:SS | UPDATER | ".
bool IsEntryStart(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd | UPDATER | ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i]));
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The message of an entry's first line (what follows the severity).
std::string_view EntryMessage(std::string_view line) {
  const std::size_t bar = line.find(" | ", 32);
  return bar == std::string_view::npos ? std::string_view()
                                       : line.substr(bar + 3);
}

// Entries whose message is exactly `message`.
int CountMessages(const std::string& log, std::string_view message) {
  int count = 0;
  for (std::string_view line : Lines(log)) {
    if (IsEntryStart(line) && EntryMessage(line) == message) ++count;
  }
  return count;
}

// CountMessages once it reaches `expected`, or after ten seconds: the
// logger writes on a thread of its own, so a line may follow the event.
int AwaitMessages(const UpdaterSandbox& sandbox, std::string_view message,
                  int expected) {
  int count = CountMessages(sandbox.LogText(), message);
  for (int i = 0; i < 500 && count < expected; ++i) {
    platform::SleepMillis(20);
    count = CountMessages(sandbox.LogText(), message);
  }
  return count;
}

// Entries whose first line holds `text`.
int CountEntriesWith(const std::string& log, std::string_view text) {
  int count = 0;
  for (std::string_view line : Lines(log)) {
    if (IsEntryStart(line) && line.find(text) != std::string_view::npos) {
      ++count;
    }
  }
  return count;
}

bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xbf) return false;
    }
    i += length;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(c));
  return text;
}

std::string LogFolder(const UpdaterSandbox& sandbox) {
  return sandbox.root() + "/data/Kalmet/Logs/";
}

std::string InstallersFolder(const UpdaterSandbox& sandbox) {
  return sandbox.root() + "/data/Kalmet/Installers";
}

// The files in `folder` with their sizes.
std::vector<std::pair<std::string, long long>> FilesIn(
    const std::string& folder) {
  std::vector<std::pair<std::string, long long>> files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    const std::string path = folder + "/" + entry->d_name;
    if (lstat(path.c_str(), &st) == 0) files.emplace_back(path, st.st_size);
  }
  closedir(dir);
  return files;
}

// Waits up to `timeout_ms` for the installer copies to be gone.
bool CopiesGone(const UpdaterSandbox& sandbox, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (FilesIn(InstallersFolder(sandbox)).empty()) return true;
    platform::SleepMillis(20);
  }
  return false;
}

// ---- Talking to the service ------------------------------------------------

// A message as raw JSON text: the values go out byte for byte (invalid UTF-8
// included), so they must hold no quote or backslash not already escaped.
std::string RawMessage(
    const std::vector<std::pair<std::string, std::string>>& members) {
  std::string text = "{";
  for (const auto& member : members) {
    if (text.size() > 1) text += ",";
    text += "\"" + member.first + "\":\"" + member.second + "\"";
  }
  return text + "}";
}

std::string LengthPrefix(std::uint32_t length) {
  std::string prefix(4, '\0');
  for (int i = 0; i < 4; ++i) {
    prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  return prefix;
}

// A raw connection to the service's socket.
int ConnectRaw(const UpdaterSandbox& sandbox, bool non_blocking = false) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = sandbox.pipe_dir() + "/" + kUpdaterPipe;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd =
        socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
        0) {
      if (!non_blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    const int error = errno;
    close(fd);
    if (error != EAGAIN && error != EINTR) return -1;
    platform::SleepMillis(10);
  }
  return -1;
}

// System calls only (a forked child of this threaded process may call it):
// sends all `size` bytes at `data`.
bool SendAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const std::string& bytes) {
  return SendAll(fd, bytes.data(), bytes.size());
}

// Milliseconds until the service closes `fd` (end of stream or reset), or
// -1 when it is still open after `timeout_ms`. Data the service sends first
// is skipped.
long ClosedAfterMillis(int fd, int timeout_ms) {
  const std::uint64_t start = platform::MonotonicNanos();
  for (;;) {
    const long left = timeout_ms - MillisSince(start);
    if (left <= 0) return -1;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return MillisSince(start);
  }
}

// Registry values as the service left them.
bool StoredString(const std::string& name, std::string* value) {
  std::unique_ptr<platform::Registry> registry = platform::MachineRegistry();
  std::unique_ptr<platform::RegistryKey> key;
  return registry->Open(kUpdaterKey, platform::RegAccess::kRead, &key) ==
             platform::kRegOk &&
         key->GetString(name, 1 << 20, value) == platform::kRegOk;
}

// The key as an installer of the product leaves it: nothing pending.
void ResetUpdaterKey() {
  platform::DeleteMachineKey(kUpdaterKey);
  ASSERT_EQ(platform::CreateMachineKey(kUpdaterKey), platform::kRegOk);
  std::unique_ptr<platform::Registry> registry = platform::MachineRegistry();
  std::unique_ptr<platform::RegistryKey> key;
  ASSERT_EQ(registry->Open(kUpdaterKey, platform::RegAccess::kWrite, &key),
            platform::kRegOk);
  ASSERT_EQ(key->SetDword("PendingUpdate", 0), platform::kRegOk);
}

// Sends `text` and then a question on the same connection; returns once
// the service has handled the text (it answered the question or closed).
void SendAndWait(const std::string& text) {
  FrameClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.SendText(text));
  Json::Value reply;
  if (client.Send(Message("is_update_needed"))) client.Read(&reply, 5000);
}

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// ---- Certificates and installers --------------------------------------------

constexpr char kTlsServerProfile[] =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n";
constexpr char kNoExtendedUsageProfile[] =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n";
constexpr char kNoKeyUsageProfile[] =
    "basicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning\n";
constexpr char kKeyEnciphermentProfile[] =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\n"
    "extendedKeyUsage=codeSigning\n";
constexpr char kCaProfile[] =
    "basicConstraints=critical,CA:TRUE\n"
    "keyUsage=critical,digitalSignature,keyCertSign\n"
    "extendedKeyUsage=codeSigning\n";

// Made once for the whole file: a root, signers "Kalmet" of every kind
// under it, two of them revoked, its revocation list alone and appended to
// the root.
const TestPki& Pki() {
  static const TestPki* pki = [] {
    auto* made = new TestPki();
    made->MakeRoot("TestRoot");
    made->MakeSigner("code", "Kalmet", "TestRoot");
    made->MakeSigner("code_no_key_usage", "Kalmet", "TestRoot",
                     kNoKeyUsageProfile);
    made->MakeSigner("tls_server", "Kalmet", "TestRoot", kTlsServerProfile);
    made->MakeSigner("no_extended_usage", "Kalmet", "TestRoot",
                     kNoExtendedUsageProfile);
    made->MakeSigner("key_encipherment", "Kalmet", "TestRoot",
                     kKeyEnciphermentProfile);
    made->MakeSigner("sub_ca", "Kalmet", "TestRoot", kCaProfile);
    made->MakeSigner("revoked_a", "Kalmet", "TestRoot");
    made->MakeSigner("revoked_b", "Kalmet", "TestRoot");
    made->Revoke("TestRoot", "revoked_a");
    made->Revoke("TestRoot", "revoked_b");
    made->WriteCrl("TestRoot", made->folder() + "/TestRoot.crl");
    std::string root, crl;
    platform::ReadWholeFile(made->Pem("TestRoot"), &root);
    platform::ReadWholeFile(made->folder() + "/TestRoot.crl", &crl);
    platform::WriteWholeFile(made->folder() + "/TestRootAndCrl.pem",
                             root + crl);
    return made;
  }();
  return *pki;
}

std::string CrlFile() { return Pki().folder() + "/TestRoot.crl"; }
std::string RootAndCrlFile() { return Pki().folder() + "/TestRootAndCrl.pem"; }

std::string Sha256(const std::string& path) {
  Child child;
  if (!child.Start({KALMET_OPENSSL_BINARY, "dgst", "-sha256", "-r", path})) {
    return "";
  }
  const RunResult result = child.Wait(60000);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out.substr(0, 64);
}

void GiveToAttacker(const std::string& path) {
  EXPECT_EQ(lchown(path.c_str(), kAttacker, kAttacker), 0) << path;
}

// One service run: a folder "u" of the attacker's, holding a signed script
// installer "x" that records its start in "launched.txt".
class Bench {
 public:
  Bench() {
    user_dir_ = sandbox.root() + "/u";
    mkdir(user_dir_.c_str(), 0755);
    GiveToAttacker(user_dir_);
    installer_ = user_dir_ + "/x";
    record_ = sandbox.root() + "/launched.txt";
    sandbox.SetString("InstallPath", "/opt/kalmet");
    Trust(Pki().Pem("TestRoot"), "");
  }
  ~Bench() {
    for (int fd : held_) close(fd);
  }

  // Settings: the trusted CA file, the CRL file (when not empty) and further
  // "updater" members.
  void Trust(const std::string& ca_file, const std::string& crl_file,
             const std::string& more = "") {
    std::string members = "\"trusted_ca_file\":\"" + ca_file + "\"";
    if (!crl_file.empty()) members += ",\"crl_file\":\"" + crl_file + "\"";
    if (!more.empty()) members += "," + more;
    sandbox.WriteSettings(members);
  }

  // (Re)writes the installer at `path` and signs it as `signer`.
  void WriteInstaller(const std::string& path, const std::string& variant,
                      const std::string& signer = "code") {
    ASSERT_TRUE(
        platform::WriteWholeFile(path, RecordingInstaller(record_, variant)));
    chmod(path.c_str(), 0755);
    Pki().Sign(signer, path);
    GiveToAttacker(path);
    GiveToAttacker(path + ".p7s");
  }

  // Whether the installer started, waiting up to `timeout_ms`.
  bool Launched(int timeout_ms) {
    return !WaitForFileText(record_, timeout_ms).empty();
  }

  // Keeps a descriptor open until the bench goes.
  void Hold(int fd) { held_.push_back(fd); }

  const std::string& installer() const { return installer_; }
  const std::string& user_dir() const { return user_dir_; }
  const std::string& record() const { return record_; }

  UpdaterSandbox sandbox;

 private:
  std::string user_dir_, installer_, record_;
  std::vector<int> held_;
};

// Announces `path` with `digest` and asks for the install. The answer time
// of another client is taken while the install runs; true when the service
// kept the connection (it launched the installer).
bool InstallWhileOthersAsk(const std::string& path, const std::string& digest,
                           long* other_answer_millis) {
  FrameClient client;
  EXPECT_TRUE(client.Connect());
  EXPECT_TRUE(client.Send(
      Message("new_install_package", {{"package_full_path", path},
                                      {"package_target_version", "3.7.10"},
                                      {"package_sha256", digest}})));
  EXPECT_TRUE(client.Send(Message("start_update_install")));
  EXPECT_TRUE(
      client.Send(Message("is_update_needed", {{"current_version", "3.7.2"}})));
  // Let the install begin before the other client asks.
  platform::SleepMillis(50);
  *other_answer_millis = AnswerMillis();
  Json::Value reply;
  return client.Read(&reply, 10000);
}

// ---- Files a client names
// ----------------------------------------------------

TEST(HostileFilesTest, NamedFilesNeitherFreezeNorSwellTheService) {
  struct Row {
    const char* name;
    // Prepares the files and settings; gives the path to announce.
    std::function<std::string(Bench*)> arrange;
    // Part of the log line the refusal must write, or "".
    std::function<std::string(Bench*)> line;
    bool launched;
  };
  auto no_line = [](Bench*) { return std::string(); };
  auto installer = [](Bench* b) { return b->installer(); };
  const Row rows[] = {
      {"signature is a FIFO",
       [&](Bench* b) {
         platform::RemoveFile(b->installer() + ".p7s");
         EXPECT_EQ(mkfifo((b->installer() + ".p7s").c_str(), 0644), 0);
         GiveToAttacker(b->installer() + ".p7s");
         return installer(b);
       },
       no_line, false},
      {"signature is a FIFO that is fed",
       [&](Bench* b) {
         const std::string fifo = b->installer() + ".p7s";
         platform::RemoveFile(fifo);
         EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
         GiveToAttacker(fifo);
         // Open at both ends here, full of bytes: a reader never waits.
         const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         const std::string block(4096, '\x30');
         while (write(fd, block.data(), block.size()) > 0) {
         }
         b->Hold(fd);
         return installer(b);
       },
       no_line, false},
      {"signature links to /dev/zero",
       [&](Bench* b) {
         platform::RemoveFile(b->installer() + ".p7s");
         EXPECT_EQ(symlink("/dev/zero", (b->installer() + ".p7s").c_str()), 0);
         GiveToAttacker(b->installer() + ".p7s");
         return installer(b);
       },
       no_line, false},
      {"signature one byte over 1 MiB",
       [&](Bench* b) {
         EXPECT_EQ(truncate((b->installer() + ".p7s").c_str(), (1 << 20) + 1),
                   0);
         return installer(b);
       },
       [](Bench*) { return std::string("more than the limit of 1048576"); },
       false},
      {"installer is /proc/kmsg",
       [](Bench*) { return std::string("/proc/kmsg"); }, no_line, false},
      {"installer is a FIFO",
       [](Bench* b) {
         const std::string fifo = b->user_dir() + "/fifo";
         EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
         GiveToAttacker(fifo);
         return fifo;
       },
       no_line, false},
      {"installer links to /dev/zero",
       [](Bench* b) {
         const std::string link = b->user_dir() + "/zero";
         EXPECT_EQ(symlink("/dev/zero", link.c_str()), 0);
         GiveToAttacker(link);
         return link;
       },
       no_line, false},
      {"installer of 8 GiB, limit by default (512 MiB)",
       [](Bench* b) {
         const std::string big = b->user_dir() + "/big";
         EXPECT_TRUE(platform::WriteWholeFile(big, ""));
         EXPECT_EQ(truncate(big.c_str(), 8ll << 30), 0);
         GiveToAttacker(big);
         return big;
       },
       [](Bench*) { return std::string("more than the limit of 536870912"); },
       false},
      {"installer one byte over the limit set",
       [](Bench* b) {
         struct stat st {};
         stat(b->installer().c_str(), &st);
         b->Trust(Pki().Pem("TestRoot"), "",
                  "\"max_installer_bytes\":" + std::to_string(st.st_size - 1));
         return b->installer();
       },
       [](Bench* b) {
         struct stat st {};
         stat(b->installer().c_str(), &st);
         return "more than the limit of " + std::to_string(st.st_size - 1);
       },
       false},
      {"installer at the limit set",
       [](Bench* b) {
         struct stat st {};
         stat(b->installer().c_str(), &st);
         b->Trust(Pki().Pem("TestRoot"), "",
                  "\"max_installer_bytes\":" + std::to_string(st.st_size));
         return b->installer();
       },
       no_line, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench bench;
    bench.WriteInstaller(bench.installer(), row.name);
    const std::string digest = Sha256(bench.installer());
    const std::string path = row.arrange(&bench);
    ASSERT_TRUE(bench.sandbox.Start());
    long answer = -1;
    const std::uint64_t start = platform::MonotonicNanos();
    EXPECT_EQ(InstallWhileOthersAsk(path, digest, &answer), row.launched);
    const long install = MillisSince(start);
    EXPECT_GE(answer, 0) << "another client got no answer during the install";
    EXPECT_LT(answer, 1000);
    const std::string line = row.line(&bench);
    if (!line.empty()) {
      EXPECT_TRUE(bench.sandbox.WaitForLog(line)) << line;
    }
    EXPECT_EQ(bench.Launched(row.launched ? 10000 : 300), row.launched);
    EXPECT_EQ(bench.sandbox.Pending(), 0u);
    // Refused or ended, the installer's copy goes.
    EXPECT_TRUE(CopiesGone(bench.sandbox, 5000));
    Figure(std::string(row.name) + ": install answered in " +
           std::to_string(install) + " ms, meanwhile another in " +
           std::to_string(answer) + " ms");
    ExpectUnharmed(&bench.sandbox, row.name);
    platform::RemoveFile(bench.user_dir() + "/big");
  }
}

TEST(HostileFilesTest, StopEndsACopyInProgress) {
  Bench bench;
  const std::string big = bench.user_dir() + "/big";
  constexpr long long kSize = 4ll << 30;
  struct statvfs space {};
  ASSERT_EQ(statvfs(bench.sandbox.root().c_str(), &space), 0);
  if (static_cast<long long>(space.f_bavail) * space.f_frsize <
      kSize + (1ll << 30)) {
    GTEST_SKIP() << "less than 5 GiB free for the copy of a 4 GiB installer";
  }
  // Allocated, not sparse: a sparse installer is refused before its copy.
  {
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int allocated = posix_fallocate(fd, 0, kSize);
    close(fd);
    ASSERT_EQ(allocated, 0) << std::strerror(allocated);
  }
  GiveToAttacker(big);
  bench.Trust(Pki().Pem("TestRoot"), "", "\"max_installer_bytes\":8589934592");
  ASSERT_TRUE(bench.sandbox.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Send(Message("new_install_package",
                                  {{"package_full_path", big},
                                   {"package_target_version", "3.7.10"},
                                   {"package_sha256", std::string(64, '0')}})));
  ASSERT_TRUE(client.Send(Message("start_update_install")));
  // Stopped once the copy is well under way.
  long long copied = 0;
  for (int waited = 0; waited < 20000 && copied < (64ll << 20); waited += 10) {
    for (const auto& file : FilesIn(InstallersFolder(bench.sandbox))) {
      copied = std::max(copied, file.second);
    }
    platform::SleepMillis(10);
  }
  ASSERT_GE(copied, 64ll << 20) << bench.sandbox.LogText();
  const long peak = PeakKib(bench.sandbox.child().process_id());
  const Stop stop = StopWithSigterm(&bench.sandbox);
  EXPECT_GE(stop.millis, 0) << "still running 5 s after SIGTERM";
  EXPECT_LT(stop.millis, 2000);
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_LT(peak, kPeakLimitKib);
  // The copy cut short is not left behind.
  const auto left = FilesIn(InstallersFolder(bench.sandbox));
  EXPECT_TRUE(left.empty()) << left.size() << " copies left";
  Figure("copy in progress: stopped in " + std::to_string(stop.millis) +
         " ms, peak " + std::to_string(peak) + " KiB");
  for (const auto& file : left) platform::RemoveFile(file.first);
  platform::RemoveFile(big);
}

// ---- Frames
// -------------------------------------------------------------------

std::string RefusedLine(std::uint64_t length) {
  return "Kalmet_Updater_Service_CP refused a message of " +
         std::to_string(length) + " bytes (the limit is 65536)";
}

TEST(HostileFramesTest, LengthOverTheLimitClosesAtOnceWithOneLine) {
  struct Row {
    const char* name;
    std::uint32_t length;
    bool logged;  // a length that reads as positive gets its line
  };
  const Row rows[] = {
      {"one byte over", 65537, true},
      {"256 MiB", 256u << 20, true},
      {"2 GiB less one", 0x7fffffffu, true},
      {"negative", 0xffffffffu, false},
      {"empty", 0, false},
  };
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = ConnectRaw(sandbox);
    ASSERT_GE(fd, 0);
    SendAll(fd, LengthPrefix(row.length) + std::string(4096, ' '));
    const long closed = ClosedAfterMillis(fd, 1000);
    close(fd);
    EXPECT_GE(closed, 0) << "still open after a second";
    if (row.logged) {
      EXPECT_TRUE(sandbox.WaitForLog(RefusedLine(row.length)));
      EXPECT_EQ(CountMessages(sandbox.LogText(), RefusedLine(row.length)), 1);
    }
    Figure(std::string("frame ") + row.name + ": closed in " +
           std::to_string(closed) + " ms");
  }
  ExpectUnharmed(&sandbox, "oversized frames");
}

TEST(HostileFramesTest, FrameAtTheLimitIsServed) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  std::string payload = "{\"type\":\"is_update_needed\"}";
  payload.resize(65535, ' ');
  payload += '\0';
  FrameClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.SendBytes(LengthPrefix(65536) + payload));
  Json::Value reply;
  ASSERT_TRUE(client.Read(&reply, 2000));
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":false}");
  // And the connection goes on.
  ASSERT_TRUE(client.Send(Message("is_update_needed")));
  EXPECT_TRUE(client.Read(&reply, 2000));
  EXPECT_THAT(sandbox.LogText(), Not(HasSubstr("refused a message")));
  ExpectUnharmed(&sandbox, "frame at the limit");
}

TEST(HostileFramesTest, LengthPrefixesAloneCommitNoMemory) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  FrameClient other;
  ASSERT_TRUE(other.Connect());
  constexpr int kConnections = 2000;
  int still_open = 0;
  int sent = 0;
  const std::uint64_t start = platform::MonotonicNanos();
  for (; sent < kConnections && still_open <= 5; ++sent) {
    const int fd = ConnectRaw(sandbox);
    ASSERT_GE(fd, 0);
    SendAll(fd, LengthPrefix(0x7fffffff));
    if (ClosedAfterMillis(fd, 1000) < 0) ++still_open;
    close(fd);
  }
  const long flood = MillisSince(start);
  EXPECT_EQ(still_open, 0) << "of " << sent << " connections";
  Json::Value reply;
  const std::uint64_t asked = platform::MonotonicNanos();
  ASSERT_TRUE(other.Send(Message("is_update_needed")));
  EXPECT_TRUE(other.Read(&reply, 1000));
  const long answer = MillisSince(asked);
  EXPECT_EQ(AwaitMessages(sandbox, RefusedLine(0x7fffffff), sent), sent);
  Figure("2000 length prefixes: sent in " + std::to_string(flood) +
         " ms; the idle client answered in " + std::to_string(answer) + " ms");
  ExpectUnharmed(&sandbox, "2000 length prefixes");
}

TEST(HostileFramesTest, HugeUnknownTypesAreCutInTheLog) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  const std::size_t before = sandbox.LogText().size();
  const std::string type(60000, 't');
  for (int i = 0; i < 30; ++i) {
    FrameClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.SendText(RawMessage({{"type", type}})));
    EXPECT_TRUE(client.ClosedByPeer(2000));
  }
  const std::string unknown = "UpdaterIPCServer: handle communication type " +
                              std::string(256, 't') +
                              "...(60000 bytes) is unknown";
  AnswerMillis();  // the last unknown type is handled
  const std::string log = sandbox.LogText();
  EXPECT_EQ(CountMessages(log, unknown), 30);
  // Not in the line, nor in the dump of the message received.
  EXPECT_THAT(log, Not(HasSubstr(std::string(257, 't'))));
  const std::size_t grown = log.size() - before;
  EXPECT_LT(grown, 30u * 4096) << grown << " bytes of log for 30 messages";
  Figure("30 unknown types of 60000 bytes: " + std::to_string(grown) +
         " bytes of log");
  ExpectUnharmed(&sandbox, "huge unknown types");
}

// ---- The log
// --------------------------------------------------------------------

constexpr char kForged[] =
    "1999/01/01 00:00:00 | UPDATER | ERROR   | forged by a client";

TEST(HostileLogTest, ClientTextCannotForgeEntries) {
  // JSON escapes, so that the decoded values hold the raw control bytes.
  const std::string forged = kForged;
  const struct {
    const char* name;
    std::string message;
    std::string line;  // the escaped entry expected, "" for none
  } rows[] = {
      {"line feed in a type", RawMessage({{"type", "unknown\\n" + forged}}),
       "UpdaterIPCServer: handle communication type unknown\\n" + forged +
           " is unknown"},
      {"carriage return and line feed in a type",
       RawMessage({{"type", "unknown\\r\\n" + forged}}),
       "UpdaterIPCServer: handle communication type unknown\\r\\n" + forged +
           " is unknown"},
      {"terminal escape in a type",
       RawMessage({{"type", "unknown\\u001b[2J\\r" + forged}}), ""},
      {"invalid UTF-8 and a line feed in a type",
       RawMessage({{"type", "unknown\xff\xfe\\n" + forged}}), ""},
  };
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FrameClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.SendText(row.message));
    EXPECT_TRUE(client.ClosedByPeer(2000));
    if (!row.line.empty()) {
      EXPECT_TRUE(sandbox.WaitForLog(row.line + "\n")) << row.line;
    }
  }
  {
    SCOPED_TRACE("line feeds in a package");
    FrameClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(
        client.SendText(RawMessage({{"type", "new_install_package"},
                                    {"package_full_path", "/tmp/a\\n" + forged},
                                    {"package_target_version", "9\\n" + forged},
                                    {"package_sha256", "\\n" + forged}})));
    ASSERT_TRUE(client.Send(Message("start_update_install")));
    EXPECT_TRUE(client.ClosedByPeer(5000));
    EXPECT_TRUE(sandbox.WaitForLog("Package ready to be installed : /tmp/a\\n" +
                                   forged + "\n"));
  }
  AnswerMillis();  // everything asked is handled
  const std::string log = sandbox.LogText();
  for (std::string_view line : Lines(log)) {
    EXPECT_NE(line.rfind("1999/", 0), 0u) << "a forged entry: " << line;
  }
  EXPECT_EQ(CountEntriesWith(log, "is unknown"), 4);
  EXPECT_TRUE(ValidUtf8(log));
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_THAT(Lower(log), HasSubstr("unknown\\x1b[2j\\r1999/"));
  EXPECT_THAT(Lower(log), HasSubstr("unknown\\xff\\xfe\\n1999/"));
  ExpectUnharmed(&sandbox, "forged log entries");
}

// A client's flood stops at its account's part of the day's cap (a
// sixteenth), with one notice; the service's own lines go on after it.
TEST(HostileLogTest, AClientsFloodStopsAtItsAccountsBudget) {
  UpdaterSandbox sandbox;
  constexpr long kCap = 64 * 1024;
  ASSERT_TRUE(platform::WriteWholeFile(
      sandbox.SettingsPath(),
      "{\"logging\":{\"severity\":\"sensitive\",\"maximum_file_bytes\":" +
          std::to_string(kCap) + "},\"updater\":{}}"));
  ASSERT_TRUE(sandbox.Start());
  for (int i = 0; i < 300; ++i) {
    FrameClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.SendText(
        RawMessage({{"type", std::string(300, 't') + std::to_string(i)}})));
    EXPECT_TRUE(client.ClosedByPeer(2000));
  }
  const std::string notice =
      "LoggingUtils: lines caused by account " + std::to_string(getuid()) +
      " are dropped for the rest of the day: its log budget is spent";
  EXPECT_TRUE(sandbox.WaitForLog(notice));
  ExpectUnharmed(&sandbox, "a client's flood");
  const auto files = FilesIn(LogFolder(sandbox));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_LE(files[0].second, kCap);
  std::string text;
  ASSERT_EQ(platform::ReadWholeFile(files[0].first, &text),
            platform::ReadStatus::kOk);
  EXPECT_EQ(CountMessages(text, notice), 1);
  EXPECT_EQ(CountMessages(text, "log full for today"), 0);
  // Of 300 unknown types, the budget held a few.
  const int logged = CountEntriesWith(text, "is unknown");
  EXPECT_GT(logged, 0);
  EXPECT_LT(logged, 30);
  // The stop, after the notice, is in the log.
  EXPECT_GT(text.find("| UpdaterManager: SetStopped\n"), text.find(notice));
  EXPECT_NE(text.find("| UpdaterManager: SetStopped\n"), std::string::npos);
  Figure("log cap " + std::to_string(kCap) + ": file of " +
         std::to_string(files[0].second) + " bytes, " + std::to_string(logged) +
         " of 300 unknown types logged");
}

// ---- Registry values
// ------------------------------------------------------------

TEST(HostileRegistryTest, StringsAreCheckedBeforeTheyAreRecorded) {
  const struct {
    const char* name;
    std::string path;
    std::string version;
    const char* refusal;  // nullptr: recorded byte for byte
  } rows[] = {
      {"path of 32768 bytes", "/" + std::string(32767, 'p'), "3.7.10", nullptr},
      {"path of 32769 bytes", "/" + std::string(32768, 'p'), "3.7.10",
       "longer than 32768 bytes"},
      {"version of 64 bytes", "/tmp/x.sh", "3." + std::string(62, '1'),
       nullptr},
      {"version of 65 bytes", "/tmp/x.sh", "3." + std::string(63, '1'),
       "longer than 64 bytes"},
      {"path in UTF-8", "/tmp/caf\xc3\xa9 \xe2\x98\x95.sh", "3.7.10", nullptr},
      {"path in Latin-1", "/tmp/caf\xe9.sh", "3.7.10", "not valid UTF-8"},
      {"path with a cut character",
       "/tmp/\xc3"
       "A.sh",
       "3.7.10", "not valid UTF-8"},
      {"path with an overlong slash",
       "/tmp/\xc0\xaf"
       "etc/x.sh",
       "3.7.10", "not valid UTF-8"},
      {"path with an encoded surrogate", "/tmp/\xed\xa0\x80.sh", "3.7.10",
       "not valid UTF-8"},
  };
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  const std::string key_file = sandbox.root() + kKeyFile;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ResetUpdaterKey();
    const int refusals_before =
        row.refusal ? CountEntriesWith(sandbox.LogText(), row.refusal) : 0;
    SendAndWait(RawMessage({{"type", "new_install_package"},
                            {"package_full_path", row.path},
                            {"package_target_version", row.version},
                            {"package_sha256", std::string(64, 'a')}}));
    std::string path, version;
    if (row.refusal == nullptr) {
      EXPECT_EQ(sandbox.Pending(), 1u);
      EXPECT_TRUE(StoredString("InstallerPath", &path));
      EXPECT_TRUE(path == row.path) << "stored altered";
      EXPECT_TRUE(StoredString("InstallerTargetVersion", &version));
      EXPECT_EQ(version, row.version);
      continue;
    }
    // The logger writes on its own thread: the line may follow the reply.
    std::string log = sandbox.LogText();
    for (int i = 0;
         i < 250 && CountEntriesWith(log, row.refusal) <= refusals_before;
         ++i) {
      platform::SleepMillis(20);
      log = sandbox.LogText();
    }
    EXPECT_EQ(CountEntriesWith(log, row.refusal), refusals_before + 1)
        << row.refusal;
    EXPECT_EQ(sandbox.Pending(), 0u);
    EXPECT_FALSE(StoredString("InstallerPath", &path));
    EXPECT_FALSE(StoredString("InstallerTargetVersion", &version));
    struct stat st {};
    ASSERT_EQ(stat(key_file.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1024);
  }
  EXPECT_TRUE(ValidUtf8(sandbox.LogText()));
  ExpectUnharmed(&sandbox, "registry strings");
}

// ---- Certificates
// --------------------------------------------------------------

TEST(HostileSignerTest, OnlyACodeSigningCertificateNotRevokedLaunches) {
  const struct {
    const char* name;
    const char* signer;
    std::string ca_file;
    std::string crl_file;
    bool launched;
  } rows[] = {
      {"code signing", "code", Pki().Pem("TestRoot"), "", true},
      {"code signing without key usage", "code_no_key_usage",
       Pki().Pem("TestRoot"), "", true},
      {"TLS server", "tls_server", Pki().Pem("TestRoot"), "", false},
      {"no extended key usage", "no_extended_usage", Pki().Pem("TestRoot"), "",
       false},
      {"key encipherment only", "key_encipherment", Pki().Pem("TestRoot"), "",
       false},
      {"a CA", "sub_ca", Pki().Pem("TestRoot"), "", false},
      {"revoked by a CRL in the CA file", "revoked_a", RootAndCrlFile(), "",
       false},
      {"revoked by the CRL file", "revoked_b", Pki().Pem("TestRoot"), CrlFile(),
       false},
      {"not revoked, a CRL in the CA file", "code", RootAndCrlFile(), "", true},
      {"not revoked, a CRL file", "code", Pki().Pem("TestRoot"), CrlFile(),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench bench;
    bench.Trust(row.ca_file, row.crl_file);
    bench.WriteInstaller(bench.installer(), row.name, row.signer);
    ASSERT_TRUE(bench.sandbox.Start());
    long answer = -1;
    EXPECT_EQ(InstallWhileOthersAsk(bench.installer(),
                                    Sha256(bench.installer()), &answer),
              row.launched);
    EXPECT_EQ(bench.Launched(row.launched ? 10000 : 300), row.launched);
    EXPECT_EQ(bench.sandbox.Pending(), 0u);
    EXPECT_TRUE(CopiesGone(bench.sandbox, 5000));
    EXPECT_EQ(StopWithSigterm(&bench.sandbox).exit_code, 0);
  }
}

TEST(HostileSignerTest, PathThatIsNotUtf8LaunchesNothing) {
  Bench bench;
  // "Á.sh" is a good installer; "\xc3" "A.sh" names no file, and must not
  // be read as naming that one.
  const std::string good = bench.user_dir() + "/\xc3\x81.sh";
  const std::string bad = bench.user_dir() +
                          "/\xc3"
                          "A.sh";
  bench.WriteInstaller(good, "good");
  const std::string digest = Sha256(good);
  ASSERT_TRUE(bench.sandbox.Start());
  {
    FrameClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(
        client.SendText(RawMessage({{"type", "new_install_package"},
                                    {"package_full_path", bad},
                                    {"package_target_version", "3.7.10"},
                                    {"package_sha256", digest}})));
    ASSERT_TRUE(client.Send(Message("start_update_install")));
    EXPECT_TRUE(client.ClosedByPeer(5000));
  }
  EXPECT_TRUE(bench.sandbox.WaitForLog("not valid UTF-8"));
  EXPECT_FALSE(bench.Launched(300));
  EXPECT_EQ(bench.sandbox.Pending(), 0u);
  // The same file under its own name starts.
  platform::RemoveFile(bench.record());
  long answer = -1;
  EXPECT_TRUE(InstallWhileOthersAsk(good, digest, &answer));
  EXPECT_TRUE(bench.Launched(10000));
  EXPECT_TRUE(ValidUtf8(bench.sandbox.LogText()));
  EXPECT_EQ(StopWithSigterm(&bench.sandbox).exit_code, 0);
}

// ---- The launched installer
// ------------------------------------------------------

TEST(HostileLaunchTest, InstallerInheritsNoDescriptorAndItsCopyGoes) {
  Bench bench;
  // The script tells its process id, then waits while it is looked at.
  ASSERT_TRUE(platform::WriteWholeFile(
      bench.installer(), "#!/bin/sh\necho $$ > '" + bench.record() +
                             ".tmp'\nmv '" + bench.record() + ".tmp' '" +
                             bench.record() + "'\nsleep 2\n"));
  Pki().Sign("code", bench.installer());
  ASSERT_TRUE(bench.sandbox.Start());
  // Sockets of other clients, open while it starts.
  FrameClient idle;
  ASSERT_TRUE(idle.Connect());
  long answer = -1;
  ASSERT_TRUE(InstallWhileOthersAsk(bench.installer(),
                                    Sha256(bench.installer()), &answer));
  const std::string pid_text = WaitForFileText(bench.record(), 10000);
  ASSERT_FALSE(pid_text.empty()) << "the installer did not start";
  const std::intptr_t pid = std::stol(pid_text);
  const std::string copies = InstallersFolder(bench.sandbox) + "/";
  // What this test process has open came to the service from its parent
  // (a CI runner's pipes, say), not from the service's own doing.
  std::set<std::string> not_the_services;
  for (const auto& fd : OpenDescriptors(getpid())) {
    not_the_services.insert(fd.second);
  }
  std::string inherited;
  bool reads_copy = false;
  for (const auto& fd : OpenDescriptors(pid)) {
    // Its standard streams, and the script its shell reads.
    if (fd.second.rfind(copies, 0) == 0) reads_copy = true;
    if (fd.first <= 2 || fd.second.rfind(copies, 0) == 0 ||
        not_the_services.count(fd.second) != 0) {
      continue;
    }
    inherited += std::to_string(fd.first) + " -> " + fd.second + "\n";
  }
  EXPECT_EQ(inherited, "") << "descriptors the installer got from the service";
  // What runs is the copy that was hashed and checked, in a folder of the
  // service's own.
  EXPECT_TRUE(reads_copy) << "the shell reads no script from " << copies;
  struct stat folder {};
  ASSERT_EQ(lstat(InstallersFolder(bench.sandbox).c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, 0u);
  Figure("descriptors of the installer: " +
         std::to_string(OpenDescriptors(pid).size()));
  // Once it has ended its copy goes.
  EXPECT_TRUE(CopiesGone(bench.sandbox, 8000));
  ExpectUnharmed(&bench.sandbox, "launched installer");
}

// ---- Connections
// -------------------------------------------------------------------

// The attacker's connections, kept in static storage: the forked child may
// not allocate.
int attacker_fds[1200];

// The attacker, in a forked child of this many-threaded process: system
// calls only. Connects `wanted` times and keeps every connection, reports
// how many it got; on a byte from `command`, reports how many the service
// has not closed; ends when `command` closes.
[[noreturn]] void RunAttacker(const sockaddr_un& address, int wanted,
                              int report, int command) {
  if (setgroups(0, nullptr) != 0 || setgid(kAttacker) != 0 ||
      setuid(kAttacker) != 0) {
    _exit(3);
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int connected = 0;
  while (connected < wanted) {
    const int fd =
        socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0) {
      attacker_fds[connected++] = fd;
      continue;
    }
    const int error = errno;
    close(fd);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((error != EAGAIN && error != EINTR) || now.tv_sec - start.tv_sec > 20) {
      break;
    }
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (write(report, &connected, sizeof(connected)) != sizeof(connected)) {
    _exit(4);
  }
  char go;
  if (read(command, &go, 1) != 1) _exit(0);
  int open = 0;
  for (int i = 0; i < connected; ++i) {
    char byte;
    if (recv(attacker_fds[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++open;
    }
  }
  if (write(report, &open, sizeof(open)) != sizeof(open)) _exit(4);
  while (read(command, &go, 1) > 0) {
  }
  _exit(0);
}

bool ReadInt(int fd, int* value, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 &&
         read(fd, value, sizeof(*value)) == sizeof(*value);
}

TEST(HostileConnectionsTest, OneUsersIdleConnectionsShutNoOtherUserOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 4242";
  UpdaterSandbox sandbox;
  // The attacker must reach the socket.
  chmod(sandbox.root().c_str(), 0755);
  chmod(sandbox.pipe_dir().c_str(), 0755);
  ASSERT_TRUE(sandbox.Start());
  const std::intptr_t service = sandbox.child().process_id();
  // An honest client's connection, idle longer than any of the attacker's.
  FrameClient early;
  ASSERT_TRUE(early.Connect());
  Json::Value reply;
  ASSERT_TRUE(early.Send(Message("is_update_needed")));
  ASSERT_TRUE(early.Read(&reply));

  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = sandbox.pipe_dir() + "/" + kUpdaterPipe;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  int report[2], command[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(command, O_CLOEXEC), 0);
  constexpr int kIdle = 1100;
  const pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    close(report[0]);
    close(command[1]);
    RunAttacker(address, kIdle, report[1], command[0]);
  }
  close(report[1]);
  close(command[0]);
  int connected = -1;
  EXPECT_TRUE(ReadInt(report[0], &connected, 40000));
  EXPECT_EQ(connected, kIdle);

  const long answer = AnswerMillis();
  EXPECT_GE(answer, 0) << "the honest user got no answer";
  EXPECT_LT(answer, 1000);
  const std::uint64_t asked = platform::MonotonicNanos();
  EXPECT_TRUE(early.Send(Message("is_update_needed")));
  EXPECT_TRUE(early.Read(&reply, 1000)) << "the honest idle connection went";
  const long early_answer = MillisSince(asked);
  const int sockets = OpenSockets(service);
  // The clients and the listening socket.
  EXPECT_LE(sockets, 64 + 1);
  int still_open = -1;
  EXPECT_EQ(write(command[1], "g", 1), 1);
  EXPECT_TRUE(ReadInt(report[0], &still_open, 10000));
  // Of 64, the honest user holds one (the other has gone).
  EXPECT_LE(still_open, 63);
  close(command[1]);
  close(report[0]);
  int status = 0;
  waitpid(attacker, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string log = sandbox.LogText();
  EXPECT_THAT(log, HasSubstr("| VERBOSE | Kalmet_Updater_Service_CP client "
                             "connected: uid 4242, pid " +
                             std::to_string(attacker) + "\n"));
  // This process connected twice: "early" and the one that asked.
  EXPECT_EQ(CountMessages(log,
                          "Kalmet_Updater_Service_CP client connected: "
                          "uid 0, pid " +
                              std::to_string(getpid())),
            2);
  Figure("1100 idle connections of uid 4242: " + std::to_string(connected) +
         " made, " + std::to_string(still_open) + " left open, service " +
         std::to_string(sockets) + " sockets; a new root client answered in " +
         std::to_string(answer) + " ms, the early one in " +
         std::to_string(early_answer) + " ms");
  ExpectUnharmed(&sandbox, "1100 idle connections");
}

TEST(HostileConnectionsTest, NoWholeMessageWithin30SecondsClosesTheConnection) {
  UpdaterSandbox sandbox;
  ASSERT_TRUE(sandbox.Start());
  const int idle = ConnectRaw(sandbox);
  const int half = ConnectRaw(sandbox);
  const int drip = ConnectRaw(sandbox);
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  ASSERT_GE(drip, 0);
  ASSERT_TRUE(SendAll(half, std::string("\x20\x00\x00\x00{", 5)));
  ASSERT_TRUE(SendAll(drip, LengthPrefix(1000)));
  long idle_closed = -1, half_closed = -1, drip_closed = -1;
  int honest_failures = 0;
  std::thread idle_watch([&] { idle_closed = ClosedAfterMillis(idle, 40000); });
  std::thread half_watch([&] { half_closed = ClosedAfterMillis(half, 40000); });
  // One byte a second: each arrives long before any per-read time limit.
  std::thread dripping([&] {
    const std::uint64_t start = platform::MonotonicNanos();
    while (MillisSince(start) < 40000) {
      if (!SendAll(drip, "x")) break;
      const long closed = ClosedAfterMillis(drip, 1000);
      if (closed >= 0) break;
    }
    drip_closed = MillisSince(start);
  });
  // A client that completes a message every five seconds stays.
  std::thread honest([&] {
    FrameClient client;
    if (!client.Connect()) {
      ++honest_failures;
      return;
    }
    for (int i = 0; i < 7; ++i) {
      Json::Value reply;
      if (!client.Send(Message("is_update_needed")) ||
          !client.Read(&reply, 2000)) {
        ++honest_failures;
      }
      platform::SleepMillis(5000);
    }
  });
  idle_watch.join();
  half_watch.join();
  dripping.join();
  honest.join();
  close(idle);
  close(half);
  close(drip);
  for (const long closed : {idle_closed, half_closed, drip_closed}) {
    EXPECT_GE(closed, 29000);
    EXPECT_LE(closed, 35000);
  }
  EXPECT_EQ(honest_failures, 0);
  EXPECT_EQ(AwaitMessages(sandbox,
                          "Kalmet_Updater_Service_CP closed a connection that "
                          "sent no whole message within 30 s",
                          3),
            3);
  Figure("no whole message: idle closed after " + std::to_string(idle_closed) +
         " ms, half frame after " + std::to_string(half_closed) +
         " ms, a byte a second after " + std::to_string(drip_closed) + " ms");
  ExpectUnharmed(&sandbox, "connections without a whole message");
}

TEST(HostileConnectionsTest, AThreadThatCannotStartClosesOnlyItsConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!Executable(kSetpriv) || !Executable(kPrlimit)) {
    GTEST_SKIP() << "needs " << kSetpriv << " and " << kPrlimit;
  }
  UpdaterSandbox sandbox;
  // Root is exempt from the process limit: this service runs as a user.
  // The limit is set as it starts (lowering another process's limit needs a
  // capability a container may lack), so a first run counts its threads.
  const std::string owner = std::to_string(kLimitedService);
  ASSERT_EQ(RunTool({"/bin/chown", "-R", owner + ":" + owner, sandbox.root()}),
            0);
  const std::vector<std::string> as_user = {
      kSetpriv,         "--reuid=" + owner,    "--regid=" + owner,
      "--clear-groups", KALMET_UPDATER_BINARY, "--no-service"};
  auto started = [&](int runs) {
    for (int waited = 0; waited < 10000; waited += 20) {
      if (CountEntriesWith(sandbox.LogText(), "Updater ready") >= runs) {
        return true;
      }
      platform::SleepMillis(20);
    }
    return false;
  };
  int threads = 0;
  {
    Child first;
    ASSERT_TRUE(first.Start(as_user, sandbox.Env()));
    ASSERT_TRUE(started(1));
    const std::string tasks =
        "/proc/" + std::to_string(first.process_id()) + "/task";
    DIR* dir = opendir(tasks.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++threads;
    }
    closedir(dir);
    kill(static_cast<pid_t>(first.process_id()), SIGTERM);
    ASSERT_EQ(first.Wait(5000).exit_code, 0);
  }
  // Room for two more threads of that user.
  std::vector<std::string> limited = {kPrlimit,
                                      "--nproc=" + std::to_string(threads + 2)};
  limited.insert(limited.end(), as_user.begin(), as_user.end());
  ASSERT_TRUE(sandbox.child().Start(limited, sandbox.Env()));
  ASSERT_TRUE(started(2));
  const std::intptr_t pid = sandbox.child().process_id();
  std::vector<std::unique_ptr<FrameClient>> clients;
  int answered = 0;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<FrameClient>());
    ASSERT_TRUE(clients.back()->Connect());
    Json::Value reply;
    if (clients.back()->Send(Message("is_update_needed")) &&
        clients.back()->Read(&reply, 3000)) {
      ++answered;
    }
  }
  EXPECT_GE(answered, 1);
  EXPECT_LT(answered, 8);
  EXPECT_TRUE(sandbox.WaitForLog("cannot start a thread for a client"));
  EXPECT_FALSE(Ended(pid)) << "the service ended";
  clients.clear();
  platform::SleepMillis(300);
  Figure("thread limit: " + std::to_string(answered) + " of 8 answered with " +
         std::to_string(threads) + " threads at start");
  ExpectUnharmed(&sandbox, "threads that cannot start");
}

TEST(HostileConnectionsTest, StopWithinTwoSecondsWhateverClientsDo) {
  for (const bool by_message : {false, true}) {
    const std::string how = by_message ? "stop_service" : "SIGTERM";
    SCOPED_TRACE(how);
    UpdaterSandbox sandbox;
    ASSERT_TRUE(sandbox.Start());
    // Connected first: once this user holds the most connections, its
    // newcomers are the ones turned away.
    FrameClient stopper;
    ASSERT_TRUE(stopper.Connect());
    // One that asks and never reads, until the service stops reading it.
    const int greedy = ConnectRaw(sandbox, /*non_blocking=*/true);
    ASSERT_GE(greedy, 0);
    std::vector<int> fds = {greedy};
    for (int i = 0; i < 500; ++i) {
      fds.push_back(ConnectRaw(sandbox));
      ASSERT_GE(fds.back(), 0);
      SendAll(fds.back(), LengthPrefix(60000) + "{\"type\":");
    }
    const std::vector<std::uint8_t> question =
        EncodeJsonFrame(Message("is_update_needed"));
    for (std::size_t offset = 0;;) {
      const ssize_t n = send(greedy, question.data() + offset,
                             question.size() - offset, MSG_NOSIGNAL);
      if (n > 0) {
        offset = (offset + static_cast<std::size_t>(n)) % question.size();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p = {greedy, POLLOUT, 0};
      if (poll(&p, 1, 1000) == 0) break;
    }
    const long peak = PeakKib(sandbox.child().process_id());
    const int sockets = OpenSockets(sandbox.child().process_id());
    const auto pid = static_cast<pid_t>(sandbox.child().process_id());
    const Stop stop = TimeStop(&sandbox, [&] {
      if (by_message) {
        stopper.Send(Message("stop_service"));
      } else {
        kill(pid, SIGTERM);
      }
    });
    EXPECT_GE(stop.millis, 0) << "still running after 5 s";
    EXPECT_LT(stop.millis, 2000);
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_LT(peak, kPeakLimitKib);
    Figure("stop by " + how + " with 500 half-written frames and a client " +
           "that does not read (" + std::to_string(sockets) +
           " sockets open): " + std::to_string(stop.millis) + " ms, peak " +
           std::to_string(peak) + " KiB");
    for (int fd : fds) close(fd);
  }
}

// ---- Another user's installs and replies ----------------------------------

// The service's socket address, made before a fork.
sockaddr_un ServiceAddress(const UpdaterSandbox& sandbox) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = sandbox.pipe_dir() + "/" + kUpdaterPipe;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// Lets the attacker reach the service's socket.
void OpenToAttacker(const UpdaterSandbox& sandbox) {
  chmod(sandbox.root().c_str(), 0755);
  chmod(sandbox.pipe_dir().c_str(), 0755);
}

// Runs `body` in a forked child as the attacker (uid and gid 4242, no other
// groups); its result is the child's exit status. This process has threads,
// so `body` makes system calls only.
pid_t ForkAttacker(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgroups(0, nullptr) != 0 || setgid(kAttacker) != 0 ||
      setuid(kAttacker) != 0) {
    _exit(3);
  }
  _exit(body());
}

// The child's exit status, or -1 when it did not end normally.
int AwaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// System calls only: a blocking connection to `address`, -1 on failure.
int Dial(const sockaddr_un& address) {
  for (int attempt = 0; attempt < 5000; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0) {
      return fd;
    }
    const int error = errno;
    close(fd);
    if (error != EAGAIN && error != EINTR) return -1;
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return -1;
}

// System calls only: sends all of `bytes`.
bool SendRaw(int fd, const std::vector<std::uint8_t>& bytes) {
  return SendAll(fd, bytes.data(), bytes.size());
}

// System calls only: reads and drops what comes until the service closes
// `fd`; false when it is still open after `timeout_ms`.
bool AwaitClose(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Frames one after the other, as one run of bytes.
std::vector<std::uint8_t> Frames(const std::vector<Json::Value>& messages) {
  std::vector<std::uint8_t> bytes;
  for (const Json::Value& message : messages) {
    const std::vector<std::uint8_t> frame = EncodeJsonFrame(message);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

Json::Value Announcement(const std::string& path, const std::string& digest) {
  return Message("new_install_package", {{"package_full_path", path},
                                         {"package_target_version", "3.7.10"},
                                         {"package_sha256", digest}});
}

// The size of the installer copy being made, 0 when there is none.
long long CopiedBytes(const UpdaterSandbox& sandbox) {
  long long copied = 0;
  for (const auto& file : FilesIn(InstallersFolder(sandbox))) {
    copied = std::max(copied, file.second);
  }
  return copied;
}

// While one user's big installer is copied and hashed, everyone else is
// answered at once, and a second install is refused rather than queued.
TEST(HostileInstallTest, AnotherUsersInstallInProgressHoldsUpNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 4242";
  Bench bench;
  constexpr long long kSize = 1ll << 30;
  struct statvfs space {};
  ASSERT_EQ(statvfs(bench.sandbox.root().c_str(), &space), 0);
  if (static_cast<long long>(space.f_bavail) * space.f_frsize <
      2 * kSize + (1ll << 30)) {
    GTEST_SKIP() << "less than 3 GiB free for a 1 GiB installer and its copy";
  }
  // Every block allocated: not a sparse file.
  const std::string big = bench.user_dir() + "/big";
  const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(posix_fallocate(fd, 0, kSize), 0);
  close(fd);
  GiveToAttacker(big);
  bench.Trust(Pki().Pem("TestRoot"), "", "\"max_installer_bytes\":2147483648");
  OpenToAttacker(bench.sandbox);
  ASSERT_TRUE(bench.sandbox.Start());
  const sockaddr_un address = ServiceAddress(bench.sandbox);
  const std::vector<std::uint8_t> install =
      Frames({Announcement(big, std::string(64, '0')),
              Message("start_update_install"), Message("is_update_needed")});
  const pid_t attacker = ForkAttacker([&] {
    const int fd = Dial(address);
    if (fd < 0 || !SendRaw(fd, install)) return 5;
    AwaitClose(fd, 120000);
    return 0;
  });
  ASSERT_GT(attacker, 0);
  for (int waited = 0;
       waited < 20000 && CopiedBytes(bench.sandbox) < (32 << 20);
       waited += 10) {
    platform::SleepMillis(10);
  }
  ASSERT_GE(CopiedBytes(bench.sandbox), 32 << 20) << bench.sandbox.LogText();

  // Root's question, answered while the copy goes on.
  FrameClient root;
  ASSERT_TRUE(root.Connect());
  const std::uint64_t asked = platform::MonotonicNanos();
  ASSERT_TRUE(
      root.Send(Message("is_update_needed", {{"current_version", "1.0"}})));
  Json::Value reply;
  ASSERT_TRUE(root.Read(&reply, 60000));
  const long answer = MillisSince(asked);
  const long long copied_then = CopiedBytes(bench.sandbox);
  EXPECT_EQ(PipeJson(reply), "{\"update_needed\":true}");
  EXPECT_GT(copied_then, 0) << "answered only once the install had ended";

  // A second install, refused at once instead of copying again.
  FrameClient second;
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(second.Send(Message("start_update_install")));
  EXPECT_TRUE(second.ClosedByPeer(60000));
  EXPECT_GT(CopiedBytes(bench.sandbox), 0)
      << "refused only once the first install had ended";
  EXPECT_TRUE(bench.sandbox.WaitForLog(
      "UpdaterManagerWindows::Install: another installation is in progress; "
      "this one is refused.\n"));

  const long peak = PeakKib(bench.sandbox.child().process_id());
  const Stop stop = StopWithSigterm(&bench.sandbox);
  EXPECT_GE(stop.millis, 0) << "still running 5 s after SIGTERM";
  EXPECT_LT(stop.millis, 2000);
  EXPECT_LT(peak, kPeakLimitKib);
  EXPECT_EQ(AwaitChild(attacker), 0);
  EXPECT_TRUE(FilesIn(InstallersFolder(bench.sandbox)).empty());
  EXPECT_EQ(CountEntriesWith(bench.sandbox.LogText(), "Computed: "), 0)
      << "an install ran to its end";
  Figure("1 GiB install of uid 4242 in progress: root answered in " +
         std::to_string(answer) + " ms with " + std::to_string(copied_then) +
         " bytes copied, peak " + std::to_string(peak) + " KiB, stopped in " +
         std::to_string(stop.millis) + " ms");
  platform::RemoveFile(big);
}

// One account starts one install per interval (30 s by default); another
// account is not held back by it.
TEST(HostileInstallTest, OneAccountStartsOneInstallPerInterval) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 4242";
  Bench bench;
  bench.WriteInstaller(bench.installer(), "rate");
  const std::string digest = Sha256(bench.installer());
  OpenToAttacker(bench.sandbox);
  ASSERT_TRUE(bench.sandbox.Start());
  const sockaddr_un address = ServiceAddress(bench.sandbox);
  const std::vector<std::uint8_t> install =
      Frames({Announcement(bench.installer(), std::string(64, '0')),
              Message("start_update_install")});
  const pid_t attacker = ForkAttacker([&] {
    for (int i = 0; i < 3; ++i) {
      const int fd = Dial(address);
      if (fd < 0 || !SendRaw(fd, install) || !AwaitClose(fd, 30000)) return 5;
      close(fd);
    }
    return 0;
  });
  ASSERT_GT(attacker, 0);
  EXPECT_EQ(AwaitChild(attacker), 0);
  // Root, right after, installs.
  long answer = -1;
  EXPECT_TRUE(InstallWhileOthersAsk(bench.installer(), digest, &answer));
  EXPECT_TRUE(bench.Launched(10000));
  const std::string refusal =
      "UpdaterManagerWindows::Install: account 4242 started an installation "
      "less than 30 s ago; this one is refused.";
  EXPECT_EQ(AwaitMessages(bench.sandbox, refusal, 2), 2);
  const std::string log = bench.sandbox.LogText();
  // The attacker's first and root's.
  EXPECT_EQ(CountEntriesWith(log, "Computed: "), 2);
  ExpectUnharmed(&bench.sandbox, "installs in a loop");
}

// A reply nobody reads closes its connection after 30 s, as a message that
// never comes does.
TEST(HostileConnectionsTest, RepliesNotTakenWithin30SecondsCloseTheConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 4242";
  UpdaterSandbox sandbox;
  // At INFO, with nothing pending, the questions log nothing: the
  // attacker's budget is left for the lines of the closes.
  ASSERT_TRUE(platform::WriteWholeFile(
      sandbox.SettingsPath(), "{\"logging\":{\"severity\":\"info\"}}"));
  ResetUpdaterKey();
  OpenToAttacker(sandbox);
  ASSERT_TRUE(sandbox.Start());
  const sockaddr_un address = ServiceAddress(sandbox);
  constexpr int kConnections = 64;
  // Far more questions than the socket's buffers hold replies.
  std::vector<Json::Value> questions(2000, Message("is_update_needed"));
  const std::vector<std::uint8_t> flood = Frames(questions);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  // Sends every question without reading, then reports, for each
  // connection, after how many milliseconds the service closed it (-1: still
  // open after 45 s).
  const pid_t attacker = ForkAttacker([&] {
    int fds[kConnections];
    for (int& fd : fds) {
      fd = Dial(address);
      if (fd < 0) return 5;
      fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    for (int fd : fds) {
      std::size_t done = 0;
      while (done < flood.size()) {
        const ssize_t n =
            send(fd, flood.data() + done, flood.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int closed_ms[kConnections];
    pollfd polls[kConnections];
    for (int i = 0; i < kConnections; ++i) {
      closed_ms[i] = -1;
      polls[i] = {fds[i], POLLRDHUP, 0};
    }
    for (int left = kConnections; left > 0;) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long elapsed = (now.tv_sec - start.tv_sec) * 1000 +
                           (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed > 45000) break;
      if (poll(polls, kConnections, 200) < 0 && errno != EINTR) break;
      for (int i = 0; i < kConnections; ++i) {
        if (closed_ms[i] < 0 && (polls[i].revents & (POLLHUP | POLLRDHUP))) {
          closed_ms[i] = static_cast<int>(elapsed);
          polls[i].fd = -1;
          --left;
        }
      }
    }
    if (write(report[1], closed_ms, sizeof(closed_ms)) != sizeof(closed_ms)) {
      return 4;
    }
    return 0;
  });
  ASSERT_GT(attacker, 0);
  close(report[1]);
  // Meanwhile another user is answered.
  platform::SleepMillis(2000);
  const long answer = AnswerMillis();
  EXPECT_GE(answer, 0) << "no answer while 64 replies are not read";
  int closed_ms[kConnections];
  pollfd p = {report[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  ASSERT_EQ(read(report[0], closed_ms, sizeof(closed_ms)),
            static_cast<ssize_t>(sizeof(closed_ms)));
  close(report[0]);
  EXPECT_EQ(AwaitChild(attacker), 0);
  // The other user's connection may take the place of one of the 64.
  int earliest = 1 << 30, latest = -1, in_time = 0, displaced = 0;
  std::string outside;
  for (int i = 0; i < kConnections; ++i) {
    if (closed_ms[i] >= 25000 && closed_ms[i] <= 40000) {
      ++in_time;
      earliest = std::min(earliest, closed_ms[i]);
      latest = std::max(latest, closed_ms[i]);
    } else if (closed_ms[i] >= 0 && closed_ms[i] < 5000) {
      ++displaced;
    } else {
      outside += " " + std::to_string(closed_ms[i]);
    }
  }
  EXPECT_EQ(outside, "") << "closed after (ms, -1: still open after 45 s)";
  EXPECT_LE(displaced, 1);
  EXPECT_EQ(in_time + displaced, kConnections);
  EXPECT_EQ(AwaitMessages(sandbox,
                          "Kalmet_Updater_Service_CP closed a connection that "
                          "took no reply within 30 s",
                          in_time),
            in_time);
  Figure("64 connections not reading their replies: closed after " +
         std::to_string(earliest) + " to " + std::to_string(latest) +
         " ms; another user answered in " + std::to_string(answer) + " ms");
  ExpectUnharmed(&sandbox, "replies not read");
}

// A user who floods the log with messages of an unknown type cannot keep a
// later launch out of it.
TEST(HostileLogTest, AFloodOfUnknownTypesLeavesTheLaunchInTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 4242";
  Bench bench;
  bench.WriteInstaller(bench.installer(), "after the flood");
  const std::string digest = Sha256(bench.installer());
  // The default cap of a log file, whatever the sandbox's settings say.
  OpenToAttacker(bench.sandbox);
  ASSERT_TRUE(bench.sandbox.Start());
  const sockaddr_un address = ServiceAddress(bench.sandbox);
  constexpr int kMessages = 50000;
  const std::vector<std::uint8_t> unknown =
      Frames({Message(std::string(200, 't'))});
  const std::uint64_t start = platform::MonotonicNanos();
  const pid_t attacker = ForkAttacker([&] {
    for (int i = 0; i < kMessages; ++i) {
      const int fd = Dial(address);
      if (fd < 0 || !SendRaw(fd, unknown)) return 5;
      AwaitClose(fd, 10000);
      close(fd);
    }
    return 0;
  });
  ASSERT_GT(attacker, 0);
  EXPECT_EQ(AwaitChild(attacker), 0);
  const long flood = MillisSince(start);
  long answer = -1;
  EXPECT_TRUE(InstallWhileOthersAsk(bench.installer(), digest, &answer));
  EXPECT_TRUE(bench.Launched(10000));
  EXPECT_TRUE(bench.sandbox.WaitForLog("| INFO    | Launch installation of " +
                                       bench.installer() +
                                       " with parameters "
                                       "/S /U /R /D=/opt/kalmet\n"))
      << "the launch is not in the log";
  const std::string log = bench.sandbox.LogText();
  Figure("50000 unknown types from uid 4242 in " + std::to_string(flood) +
         " ms: " + std::to_string(CountEntriesWith(log, "is unknown")) +
         " logged, " + std::to_string(log.size()) + " bytes of log");
  ExpectUnharmed(&bench.sandbox, "log flood");
}

}  // namespace
// A client that names a file only root may read, directly or through a link
// of its own, gets nothing of it read, hashed or started: the service opens
// what a client names with that client's rights. Root may still install it.
TEST(HostileFilesTest, AFileTheClientMayNotReadIsNeitherReadNorStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 4242";
  Bench bench;
  const std::string secret = bench.sandbox.root() + "/root-only";
  bench.WriteInstaller(secret, "secret");
  for (const std::string& path : {secret, secret + ".p7s"}) {
    ASSERT_EQ(lchown(path.c_str(), 0, 0), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0) << path;
  }
  const std::string link = bench.user_dir() + "/link";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  GiveToAttacker(link);
  const std::string digest = Sha256(secret);
  OpenToAttacker(bench.sandbox);
  bench.Trust(Pki().Pem("TestRoot"), "", "\"install_interval_seconds\":0");
  ASSERT_TRUE(bench.sandbox.Start());
  const sockaddr_un address = ServiceAddress(bench.sandbox);
  for (const std::string& path : {secret, link}) {
    const std::vector<std::uint8_t> install =
        Frames({Announcement(path, digest), Message("start_update_install")});
    const pid_t attacker = ForkAttacker([&] {
      const int fd = Dial(address);
      if (fd < 0 || !SendRaw(fd, install) || !AwaitClose(fd, 30000)) return 5;
      close(fd);
      return 0;
    });
    ASSERT_GT(attacker, 0);
    EXPECT_EQ(AwaitChild(attacker), 0) << path;
  }
  EXPECT_FALSE(bench.Launched(500));
  std::string log = bench.sandbox.LogText();
  for (int i = 0; i < 500 && CountEntriesWith(log, "Permission denied") < 2;
       ++i) {
    platform::SleepMillis(20);
    log = bench.sandbox.LogText();
  }
  EXPECT_EQ(CountEntriesWith(log, "Permission denied"), 2) << log;
  EXPECT_EQ(CountEntriesWith(log, "Computed: "), 0) << log;
  // The same file, asked for by root.
  long answer = -1;
  EXPECT_TRUE(InstallWhileOthersAsk(secret, digest, &answer));
  EXPECT_TRUE(bench.Launched(10000));
  ExpectUnharmed(&bench.sandbox, "files the client may not read");
}

}  // namespace kalmet::testing
