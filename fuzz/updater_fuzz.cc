// The update service's messages and its version order. The first byte picks
// the run: two versions (split at the first NUL) compared both ways against a
// second statement of the order, or a client's conversation — messages split
// at NUL bytes, each read as the pipe server reads a frame — handled by the
// real message handler and manager on a registry and files held in memory.
// Every reply, every launch and the registry afterwards must be what a model
// of the conversation gives: nothing is launched unless the recorded digest
// is the file's and the file is signed by the publisher, and every install
// attempt clears the pending state.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/framing.h"
#include "json/json_util.h"
#include "tests/fake_update_machine.h"
#include "updater/ipc_server.h"
#include "updater/updater_manager.h"
#include "updater/updater_messages.h"
#include "updater/updater_system.h"

namespace kalmet {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "updater_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// Well-formed UTF-8, decoded: each sequence must give a code point that
// needs exactly its length, is no surrogate and is at most U+10FFFF.
bool Utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80             ? 1
                       : (lead & 0xe0) == 0xc0 ? 2
                       : (lead & 0xf0) == 0xe0 ? 3
                       : (lead & 0xf8) == 0xf0 ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = point << 6 | (next & 0x3f);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10ffff ||
        (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

constexpr char kInstallPath[] = "C:\\Program Files\\Kalmet";
constexpr char kDigest[] =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct File {
  const char* path;
  bool signature_valid;
  const char* signer;
};
// The installer the publisher signed, one signed by someone else, and one
// whose signature does not hold; all with the same bytes.
constexpr File kFiles[] = {
    {"C:\\Downloads\\kalmet-setup.exe", true, "Kalmet"},
    {"C:\\Downloads\\other-setup.exe", true, "Mallory"},
    {"C:\\Downloads\\broken-setup.exe", false, "Kalmet"},
};

const File* FindFile(const std::string& path) {
  for (const File& file : kFiles) {
    if (path == file.path) return &file;
  }
  return nullptr;
}

// ---- Version order, stated a second time ------------------------------------

// A component as strtoll reads it; false without digits or beyond 32 bits.
bool ComponentOf(const std::string& text, long long* value) {
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return false;
  // strtoll also takes "-" and leading blanks; a component never holds "-".
  if (number < INT_MIN || number > INT_MAX) return false;
  *value = number;
  return true;
}

VersionOrder ExpectedOrder(const std::string& a, const std::string& b) {
  auto parse = [](const std::string& text, std::vector<std::string>* parts,
                  bool* suffix) {
    const std::size_t dash = text.find('-');
    *suffix = dash != std::string::npos;
    std::string main = text.substr(0, dash);
    if (main.empty()) main = "0";
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = main.find('.', start);
      parts->push_back(main.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  };
  std::vector<std::string> x, y;
  bool sx = false, sy = false;
  parse(a, &x, &sx);
  parse(b, &y, &sy);
  x.resize(std::max(x.size(), y.size()), "0");
  y.resize(x.size(), "0");
  VersionOrder order = VersionOrder::kEqual;
  for (std::size_t i = 0; i < x.size(); ++i) {
    long long p = 0, q = 0;
    if (!ComponentOf(x[i], &p) || !ComponentOf(y[i], &q)) {
      return VersionOrder::kUndetermined;
    }
    if (order == VersionOrder::kEqual && p != q) {
      order = p < q ? VersionOrder::kOlder : VersionOrder::kNewer;
    }
  }
  if (order != VersionOrder::kEqual || (!sx && !sy)) return order;
  if (sx && sy) return VersionOrder::kUndetermined;
  return sx ? VersionOrder::kOlder : VersionOrder::kNewer;
}

VersionOrder Reversed(VersionOrder order) {
  if (order == VersionOrder::kOlder) return VersionOrder::kNewer;
  if (order == VersionOrder::kNewer) return VersionOrder::kOlder;
  return order;
}

void CheckVersions(const std::string& a, const std::string& b) {
  const VersionOrder ab = CompareVersions(a, b);
  if (ab != ExpectedOrder(a, b))
    Fail("order differs from the rule:", a + " | " + b);
  if (CompareVersions(b, a) != Reversed(ab)) Fail("order not antisymmetric");
}

// ---- The machine in memory --------------------------------------------------

using Value = testing::FakeRegValue;
using Values = testing::FakeRegValues;
using testing::FakeLaunch;

// What the registry and the launches must be.
struct Machine {
  bool key_exists = true;
  bool launch_fails = false;
  Values values;
  std::vector<FakeLaunch> launches;
};

// ---- The model --------------------------------------------------------------

// A member as the handler reads it as text: absent or null is "", arrays and
// objects cannot be read.
bool Text(const Json::Value& message, const char* key, std::string* out) {
  const Json::Value& member = JsonMember(message, key);
  if (member.isNull()) {
    out->clear();
    return true;
  }
  if (member.isArray() || member.isObject()) return false;
  *out = member.asString();
  return true;
}

bool Flag(const Json::Value& message, const char* key, bool* out) {
  const Json::Value& member = JsonMember(message, key);
  if (member.isNull()) {
    *out = false;
    return true;
  }
  if (!member.isConvertibleTo(Json::booleanValue)) return false;
  *out = member.asBool();
  return true;
}

struct Model {
  Machine state;  // what the registry and launches must be

  bool ReadText(const char* name, std::string* out) const {
    if (!state.key_exists) return false;
    auto it = state.values.find(name);
    if (it == state.values.end() || it->second.is_dword ||
        it->second.text.size() + 1 > kRegStringBuffer) {
      return false;
    }
    *out = it->second.text;
    return true;
  }
  void SetPending(bool on) {
    if (state.key_exists) state.values["PendingUpdate"] = Value{true, on, ""};
  }
  bool Pending() const {
    if (!state.key_exists) return false;
    auto it = state.values.find("PendingUpdate");
    return it != state.values.end() && it->second.is_dword &&
           it->second.dword == 1;
  }

  // What the handler returns, and the reply it writes (null for none).
  bool Handle(const Json::Value& message, Json::Value* reply) {
    *reply = Json::Value();
    if (!message.isObject() && !message.isNull()) return false;
    std::string type;
    if (!Text(message, "type", &type)) return false;
    if (type == "stop_service") {
      bool need_reply = false;
      if (!Flag(message, "need_reply", &need_reply)) return false;
      if (need_reply) (*reply)["status"] = "ok";
      return true;
    }
    if (type == "new_install_package") {
      std::string path, version, digest;
      if (!Text(message, "package_full_path", &path) ||
          !Text(message, "package_target_version", &version) ||
          !Text(message, "package_sha256", &digest)) {
        return false;
      }
      // Text an installer could not have is refused, and nothing is left
      // pending.
      const bool refused = !Utf8(path) || path.size() > 32768 ||
                           version.size() > 64 || digest.size() > 32768;
      if (refused) {
        if (state.key_exists) SetPending(false);
        return true;
      }
      if (state.key_exists) {
        SetPending(true);
        state.values["InstallerPath"] = Value{false, 0, path};
        state.values["InstallerTargetVersion"] = Value{false, 0, version};
        state.values["InstallerSha256"] = Value{false, 0, digest};
      }
      return true;
    }
    if (type == "is_update_needed") {
      std::string current, target;
      if (!Text(message, "current_version", &current)) return false;
      const bool needed =
          Pending() && ReadText("InstallerTargetVersion", &target) &&
          ExpectedOrder(current, target) == VersionOrder::kOlder;
      (*reply)["update_needed"] = needed;
      return true;
    }
    if (type == "start_update_install") {
      std::string user, display, path, digest, folder;
      if (!Text(message, "user", &user) ||
          !Text(message, "display", &display)) {
        return false;
      }
      const File* file = nullptr;
      bool ok = ReadText("InstallerPath", &path) &&
                ReadText("InstallerSha256", &digest) &&
                (file = FindFile(path)) != nullptr && digest == kDigest &&
                file->signature_valid &&
                std::strcmp(file->signer, kDefaultPublisher) == 0 &&
                ReadText("InstallPath", &folder);
      if (ok) {
        state.launches.push_back(
            {file->path, {"/S", "/U", "/R", "/D=" + folder}});
        ok = !state.launch_fails;
        // Marked at the launch, cleared once its end is known: at once for
        // these installers, which cannot be followed.
        if (state.key_exists) {
          state.values["InstallerOutcomePending"] = Value{true, 0, ""};
        }
      }
      SetPending(false);
      return ok;
    }
    return false;
  }
};

// The frames written to `fd` so far, without waiting for more.
std::vector<Json::Value> Replies(int fd) {
  std::vector<Json::Value> replies;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    Json::Value reply;
    if (!ReadJsonFrame(fd, &reply)) Fail("reply is not a JSON frame");
    replies.push_back(reply);
  }
  return replies;
}

void CheckConversation(std::uint8_t flags, const char* data, std::size_t size) {
  Model model;
  model.state.key_exists = (flags & 2) == 0;
  model.state.launch_fails = (flags & 4) != 0;
  if ((flags & 8) == 0) {
    model.state.values["InstallPath"] = Value{false, 0, kInstallPath};
  }

  auto owned = std::make_unique<testing::FakeUpdaterSystem>();
  testing::FakeUpdaterSystem& machine = *owned;
  machine.registry_.key_exists = model.state.key_exists;
  machine.registry_.values = model.state.values;
  machine.registry_.other_key = [](const std::string& path) {
    Fail("another key opened:", path);
  };
  machine.launch_fails = model.state.launch_fails;
  machine.publisher = kDefaultPublisher;
  for (const File& file : kFiles) {
    machine.files[file.path] = {kDigest, file.signature_valid, file.signer};
  }
  UpdaterManager manager(std::move(owned));
  UpdaterMessageHandler handler(&manager);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) Fail("socketpair");

  const char* end = data + size;
  for (const char* p = data; p < end;) {
    const char* nul = static_cast<const char*>(std::memchr(p, 0, end - p));
    const char* stop = nul ? nul : end;
    Json::Value message;
    // The server drops a client whose frame is not JSON.
    if (!ParseJsonDefault(p, stop, &message)) break;
    p = stop + 1;
    Json::Value want_reply;
    const bool want_keep = model.Handle(message, &want_reply);
    // As a client thread of the pipe server handles it.
    IPCClient client;
    client.pipe = fds[1];
    const bool keep = FinishResponse(fds[1], handler.Handle(client, message));
    const std::vector<Json::Value> replies = Replies(fds[0]);
    const std::string text = CompactJson(message);
    if (keep != want_keep) Fail("kept or dropped the client wrongly:", text);
    if (want_reply.isNull() ? !replies.empty()
                            : replies.size() != 1 || replies[0] != want_reply) {
      Fail("wrong reply to", text);
    }
    if (machine.registry_.values != model.state.values) {
      Fail("registry differs:", text);
    }
    if (machine.launches != model.state.launches)
      Fail("launches differ:", text);
    if (!keep) break;
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kalmet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kalmet;
  if (size < 1 || size > 65536) return 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  if (data[0] & 1) {
    const char* nul = static_cast<const char*>(std::memchr(rest, 0, length));
    const std::string a(rest, nul ? nul : rest + length);
    const std::string b = nul ? std::string(nul + 1, rest + length) : "";
    CheckVersions(a, b);
    CheckVersions(a, a);
    return 0;
  }
  CheckConversation(data[0], rest, length);
  return 0;
}
