/* The floor for a line server: answers every line of standard input with the
 * fixed line held in the file named by argv[1]. The answers to what one read
 * brought are written together, when the server is about to read again. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char in_buf[1 << 16];

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: line_floor ANSWER_FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  size_t cap = 1 << 16, len = 0;
  char* answer = malloc(cap);
  size_t n;
  while ((n = fread(answer + len, 1, cap - len, f)) > 0) {
    len += n;
    if (len == cap) answer = realloc(answer, cap *= 2);
  }
  fclose(f);
  if (len == 0 || answer[len - 1] != '\n') answer[len++] = '\n';
  size_t out_cap = len, out_len = 0;
  char* out = malloc(out_cap);
  ssize_t got;
  while ((got = read(0, in_buf, sizeof in_buf)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (in_buf[i] != '\n') continue;
      if (out_len + len > out_cap) {
        while (out_len + len > out_cap) out_cap *= 2;
        out = realloc(out, out_cap);
      }
      memcpy(out + out_len, answer, len);
      out_len += len;
    }
    size_t off = 0;
    while (off < out_len) {
      ssize_t w = write(1, out + off, out_len - off);
      if (w <= 0) return 1;
      off += (size_t)w;
    }
    out_len = 0;
  }
  return 0;
}
