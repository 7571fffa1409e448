/* A collector that only drains: binds 127.0.0.1:PORT and receives datagrams in batches of 64
 * until it is killed, so that a replay timed into it never waits on its receiver. A sink that
 * takes one datagram a call (a script's loop) is still draining one replay's export when the
 * next replay starts, and slows it by a varying amount.
 *
 * On loopback the receiver's work on each datagram (taking it through IP and UDP and queueing it
 * on this socket) runs on the sending thread, inside its send. With --whole the socket takes a
 * segmented send (UDP_SEGMENT) as the one buffer it was, so that the sender pays for its send and
 * not for its receiver: what a sender pays on a link whose card cuts the segments itself.
 * Exit status 1 when the port cannot be bound or --whole cannot be set. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define BATCH 64
#define DATAGRAM 65536

int main(int argc, char** argv) {
  const int whole = argc == 3 && strcmp(argv[2], "--whole") == 0;
  if (argc != 2 && !whole) {
    fprintf(stderr, "usage: %s PORT [--whole]\n", argv[0]);
    return 2;
  }
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 64 << 20;
  /* The forced size needs privileges; the plain one is capped by rmem_max. */
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("udp_sink");
    return 1;
  }
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
  const int on = 1;
  if (whole && setsockopt(s, IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) {
    perror("udp_sink: UDP_GRO");
    return 1;
  }
  static char buffers[BATCH][DATAGRAM];
  struct iovec pieces[BATCH];
  struct mmsghdr messages[BATCH];
  memset(messages, 0, sizeof messages);
  for (int i = 0; i < BATCH; ++i) {
    pieces[i].iov_base = buffers[i];
    pieces[i].iov_len = DATAGRAM;
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) recvmmsg(s, messages, BATCH, 0, NULL);
}
