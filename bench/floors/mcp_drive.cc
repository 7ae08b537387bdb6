// Drives a line server (kalmet mcp, or a floor) as an agent host would:
// "initialize", then N requests one at a time or BATCH lines per write, each
// group waiting for its answers. Prints "<requests per second> <peak KiB>
// <server CPU microseconds per request>": on a busy machine the last says
// more than the first.
// "modern" asks tools/list in the stateless revision, its "_meta" as a 2.x
// client sends it.
//
//   mcp_drive ping|tools|modern N BATCH -- COMMAND ARGS...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int to_child = -1, from_child = -1;
std::string pending;

bool WriteAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(to_child, s.data() + off, s.size() - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Reads until `lines` line feeds have come.
bool ReadLines(int lines) {
  char buf[1 << 16];
  while (lines > 0) {
    size_t pos = 0;
    while (lines > 0 && (pos = pending.find('\n')) != std::string::npos) {
      pending.erase(0, pos + 1);
      --lines;
    }
    if (lines == 0) break;
    ssize_t got = read(from_child, buf, sizeof buf);
    if (got <= 0) return false;
    pending.append(buf, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr,
                 "usage: mcp_drive ping|tools|modern N BATCH -- CMD...\n");
    return 2;
  }
  const bool modern = std::strcmp(argv[1], "modern") == 0;
  const bool tools = modern || std::strcmp(argv[1], "tools") == 0;
  const long n = std::atol(argv[2]);
  const long batch = std::atol(argv[3]);
  if (n <= 0 || batch <= 0) return 2;

  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execvp(argv[5], argv + 5);
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child = in_pipe[1];
  from_child = out_pipe[0];

  if (!WriteAll("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\","
                "\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n") ||
      !ReadLines(1)) {
    std::fprintf(stderr, "mcp_drive: no answer to initialize\n");
    return 1;
  }
  const std::string method = tools ? "tools/list" : "ping";
  auto start = std::chrono::steady_clock::now();
  long sent = 0;
  std::string group;
  while (sent < n) {
    group.clear();
    long k = 0;
    for (; k < batch && sent + k < n; ++k) {
      group += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(sent + k + 1) +
               ",\"method\":\"" + method + "\"";
      if (modern) {
        group +=
            ",\"params\":{\"_meta\":{"
            "\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
            "\"io.modelcontextprotocol/clientCapabilities\":{},"
            "\"io.modelcontextprotocol/clientInfo\":"
            "{\"name\":\"drive\",\"version\":\"1\"}}}";
      }
      group += "}\n";
    }
    if (!WriteAll(group) || !ReadLines(static_cast<int>(k))) {
      std::fprintf(stderr, "mcp_drive: the server stopped answering\n");
      return 1;
    }
    sent += k;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  close(to_child);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const double cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  std::printf("%.0f %ld %.2f\n", n / seconds, usage.ru_maxrss, cpu_us / n);
  return 0;
}
