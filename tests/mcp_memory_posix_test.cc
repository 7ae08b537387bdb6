// Peak memory of "kalmet mcp" for requests whose answers are much larger
// than themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs "kalmet mcp" with `input` as standard input and its output thrown
// away; returns the child's peak resident memory in KiB, -1 on failure.
long PeakKibOfMcp(const std::string& input) {
  char path[] = "/tmp/kalmet-mcp-input-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  const bool written = write(fd, input.data(), input.size()) ==
                       static_cast<ssize_t>(input.size());
  close(fd);
  if (!written) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(path, O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    execl(KALMET_BINARY, KALMET_BINARY, "mcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  const pid_t waited = wait4(pid, &status, 0, &usage);
  unlink(path);
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

TEST(McpMemory, BatchOfCatalogueRequestsStaysSmall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory is no measure of ours";
#endif
  // 2,000 tools/list requests on one line of about 100 KB: the answer is
  // about 36 MB, written as it is made rather than held whole.
  std::string line = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) line += ',';
    line += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
            R"(,"method":"tools/list"})";
  }
  line += "]\n";
  const long peak = PeakKibOfMcp(line);
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 60 * 1024) << "peak resident KiB";
}

}  // namespace
