/* The floor of a reader of classic capture files: read() of the file in 1 MiB blocks, touching
 * every packet once (its record header and first byte), nothing more. A record cut by the end of
 * a block is moved to the block's start before the next read.
 * Prints the packets and the sum of their first bytes (so that the touch is not optimised away).
 * Exit status 1 when the file cannot be read or is not a little-endian classic capture. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BLOCK (1u << 20)

static uint32_t le32(const unsigned char* at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CAPTURE_FILE\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  unsigned char* block = malloc(BLOCK);
  if (fd < 0 || block == NULL) {
    perror(argv[1]);
    return 1;
  }
  size_t have = 0;
  size_t at = 24;
  uint64_t packets = 0;
  uint64_t touched = 0;
  int first = 1;
  for (;;) {
    const ssize_t got = read(fd, block + have, BLOCK - have);
    if (got < 0) {
      perror(argv[1]);
      return 1;
    }
    have += (size_t)got;
    if (first) {
      if (have < 24 || le32(block) != 0xa1b2c3d4u) {
        fprintf(stderr, "%s: not a little-endian microsecond capture\n", argv[1]);
        return 1;
      }
      first = 0;
    }
    for (;;) {
      if (have - at < 16) break;
      const uint32_t caplen = le32(block + at + 8);
      if (caplen > (1u << 18)) {
        fprintf(stderr, "%s: damaged record\n", argv[1]);
        return 1;
      }
      if (have - at < 16 + (size_t)caplen) break;
      if (caplen > 0) touched += block[at + 16];
      ++packets;
      at += 16 + caplen;
    }
    if (got == 0) break;
    memmove(block, block + at, have - at);
    have -= at;
    at = 0;
  }
  printf("%llu packets, %llu\n", (unsigned long long)packets, (unsigned long long)touched);
  free(block);
  close(fd);
  return 0;
}
