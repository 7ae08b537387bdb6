/* A minimal meeting application for benchmarks: serves the control socket
 * DIR/Kalmet_Control_CP_<uid> and answers the first frame of each connection
 * as a hello and the second as "status", with fixed replies. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Replies are chosen by a frame's position within its connection, not by its content. The first
   frame of a connection gets index 0 and the second gets index 1. Their ids are fixed at "1" and
   "2", the ids the floor client sends. */
static const char* kReplies[2] = {
    "{\"id\":\"1\",\"ok\":true,\"result\":{\"access\":\"allowed\","
    "\"app_version\":\"9.1.0\",\"protocol\":1}}",
    "{\"id\":\"2\",\"ok\":true,\"result\":{\"account\":{\"email\":"
    "\"ada@example.com\",\"name\":\"Ada Lovelace\",\"status\":\"available\"},"
    "\"mic\":\"on\",\"session\":null}}"};

static int ReadFull(int fd, void* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t got = read(fd, (char*)buf + off, n - off);
    if (got <= 0) return 0;
    off += (size_t)got;
  }
  return 1;
}

/* Uses the same layout as the client: a 4-byte little-endian length that counts the NUL, then the
   text and its NUL. */
static int SendFrame(int fd, const char* json) {
  size_t len = strlen(json) + 1; /* with its NUL */
  unsigned char frame[4096];
  frame[0] = len & 0xff;
  frame[1] = (len >> 8) & 0xff;
  frame[2] = (len >> 16) & 0xff;
  frame[3] = (len >> 24) & 0xff;
  memcpy(frame + 4, json, len);
  return write(fd, frame, len + 4) == (ssize_t)(len + 4);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: control_peer DIR\n");
    return 2;
  }
  struct sockaddr_un addr = {0};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/Kalmet_Control_CP_%u",
           argv[1], (unsigned)getuid());
  /* A socket file already at this path would make bind fail, so it is removed first. An error from
     unlink when no file is there is ignored. */
  unlink(addr.sun_path);
  int server = socket(AF_UNIX, SOCK_STREAM, 0);
  if (server < 0 || bind(server, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(server, 64) != 0) {
    perror("control_peer");
    return 1;
  }
  for (;;) {
    int fd = accept(server, NULL, NULL);
    /* A failed accept is retried rather than ending the server. The outer loop has no exit, so the
       peer runs until it is killed. */
    if (fd < 0) continue;
    for (int i = 0; i < 2; ++i) {
      unsigned char head[4];
      if (!ReadFull(fd, head, 4)) break;
      uint32_t len = head[0] | head[1] << 8 | head[2] << 16 |
                     (uint32_t)head[3] << 24;
      /* A length of 0 or over 65536 ends the connection without a reply. The body is read only to
         drain it and is never parsed. */
      if (len == 0 || len > 65536) break;
      char* body = malloc(len);
      int ok = ReadFull(fd, body, len);
      free(body);
      /* Any short read or failed send ends the connection early. Otherwise it is closed after its
         second reply. */
      if (!ok || !SendFrame(fd, kReplies[i])) break;
    }
    close(fd);
  }
}
