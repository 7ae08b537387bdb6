// A systemd-style service: stop signals and $NOTIFY_SOCKET.

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/service.h"

namespace kalmet::platform {
namespace {

// Guards control_handler and stop_before_handler, which the dispatcher's signal loop and the
// registering thread both touch.
std::mutex handler_mutex;
ServiceControlFunction control_handler = nullptr;
// Set when a stop arrived while no handler was registered; RegisterServiceControlHandler consumes
// it.
bool stop_before_handler = false;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits up to 100 ms for a stop signal; true when one came.
bool TakeStopSignal() {
  sigset_t set = StopSignals();
  // The 100 ms limit lets callers check their done flags between waits; the signals must be
  // blocked, by PrepareServiceProcess, to be taken here rather than by their default action.
  timespec wait = {0, 100 * 1000 * 1000};
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

// Like a control the Service Control Manager sends: to the registered
// handler, or kept until one is registered.
void DeliverStop(ServiceControlFunction handler) {
  // A watcher's own handler is called directly, without registration.
  if (handler != nullptr) {
    handler(kServiceControlStop);
    return;
  }
  ServiceControlFunction registered;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    registered = control_handler;
    if (registered == nullptr) stop_before_handler = true;
  }
  // The handler runs after the lock is released, so a handler that registers again does not lock
  // the non-recursive mutex twice.
  if (registered != nullptr) registered(kServiceControlStop);
}

bool Notify(const char* message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || *socket_path == '\0') return true;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(socket_path);
  // A path longer than sun_path can hold fails the report instead of being cut short.
  if (length >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socket_path, length);
  // "@name" is a socket of the abstract namespace.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent =
      sendto(fd, message, std::strlen(message), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
  return sent == static_cast<ssize_t>(std::strlen(message));
}

}  // namespace

void PrepareServiceProcess() {
  sigset_t set = StopSignals();
  // Threads started later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::uint32_t RunServiceDispatcher(const std::string& name,
                                   ServiceMainFunction main) {
  std::atomic<bool> done{false};
  std::thread service([&] {
    main();
    done = true;
  });
  // Polls `done` between 100 ms waits, so this returns within about 100 ms of `main` returning.
  while (!done) {
    if (TakeStopSignal()) DeliverStop(nullptr);
  }
  service.join();
  // Clears the registration and any unclaimed stop so a later run starts without them.
  std::lock_guard<std::mutex> lock(handler_mutex);
  control_handler = nullptr;
  stop_before_handler = false;
  return 0;
}

ServiceStatusHandle RegisterServiceControlHandler(
    const std::string& name, ServiceControlFunction handler) {
  bool pending;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    control_handler = handler;
    pending = stop_before_handler;
    stop_before_handler = false;
  }
  // A stop kept from before registration is passed to the new handler once, outside the lock.
  if (pending && handler != nullptr) handler(kServiceControlStop);
  return handler != nullptr ? 1 : 0;
}

bool ReportServiceStatus(ServiceStatusHandle handle,
                         const ServiceStatus& status) {
  if (handle == 0) return false;
  switch (status.current_state) {
    case kServiceRunning:
      return Notify("READY=1");
    case kServiceStopPending:
      return Notify("STOPPING=1");
    default:
      return true;
  }
}

StopSignalWatcher::StopSignalWatcher(ServiceControlFunction handler) {
  thread_ = std::thread([this, handler] {
    while (!done_) {
      if (TakeStopSignal()) DeliverStop(handler);
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  // The loop sees `done_` within one 100 ms wait, so the join returns promptly.
  done_ = true;
  thread_.join();
}

}  // namespace kalmet::platform
