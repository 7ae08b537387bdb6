/* The floor for one command run: what a minimal C client does for
 * "kalmet --json status": connect, hello, one request, print the result. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int ReadFull(int fd, void* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t got = read(fd, (char*)buf + off, n - off);
    if (got <= 0) return 0;
    off += (size_t)got;
  }
  return 1;
}

/* Sends `json` with its terminating NUL, behind a 4-byte little-endian length that counts that
   NUL. A 40-character request goes out as the bytes 41,0,0,0 followed by 41 bytes. It then reads
   one reply frame of the same layout into `reply` and terminates it. */
static int Exchange(int fd, const char* json, char* reply, size_t cap) {
  size_t len = strlen(json) + 1;
  unsigned char frame[1024];
  frame[0] = len & 0xff;
  frame[1] = (len >> 8) & 0xff;
  frame[2] = (len >> 16) & 0xff;
  frame[3] = (len >> 24) & 0xff;
  memcpy(frame + 4, json, len);
  if (write(fd, frame, len + 4) != (ssize_t)(len + 4)) return 0;
  unsigned char head[4];
  if (!ReadFull(fd, head, 4)) return 0;
  /* head[3] is widened to uint32_t before the 24-bit shift, so a high byte of 0x80 or more is not
     shifted into the sign bit of an int. */
  uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24;
  /* One byte of `reply` must stay free for the terminator written below. So a length equal to
     `cap` is refused, as is an empty frame. */
  if (n == 0 || n >= cap) return 0;
  if (!ReadFull(fd, reply, n)) return 0;
  reply[n] = 0;
  return 1;
}

int main(void) {
  const char* dir = getenv("KALMET_PIPE_DIR");
  /* The three exit codes tell the cases apart: 2 for no pipe folder, 4 for no listening app, and 1
     for a failed exchange or a reply without a result. */
  if (!dir) return 2;
  struct sockaddr_un addr = {0};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/Kalmet_Control_CP_%u", dir,
           (unsigned)getuid());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    fputs("app not running\n", stderr);
    return 4;
  }
  char reply[65536];
  /* Hello goes first on the same connection. Both calls share `reply`, so only the status answer
     is left in it. */
  if (!Exchange(fd,
                "{\"args\":{\"client_version\":\"3.7.2\",\"protocol\":1},"
                "\"cmd\":\"hello\",\"id\":\"1\",\"v\":1}",
                reply, sizeof reply) ||
      !Exchange(fd, "{\"args\":{},\"cmd\":\"status\",\"id\":\"2\",\"v\":1}",
                reply, sizeof reply)) {
    return 1;
  }
  /* The result object, as the tool prints it in JSON mode. */
  const char* result = strstr(reply, "\"result\":");
  if (!result) return 1;
  /* Skips the 9 characters of "result":, so `result` starts at the result object's opening brace. */
  result += 9;
  size_t n = strlen(result);
  /* Drops the closing brace of the outer reply, so the result must be its last member.
     `{"id":"2","ok":true,"result":{"mic":"on"}}` prints `{"mic":"on"}`. */
  if (n && result[n - 1] == '}') --n;
  fwrite(result, 1, n, stdout);
  fputc('\n', stdout);
  close(fd);
  return 0;
}
