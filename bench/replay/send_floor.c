/* The floor of the export's send: PACKETS datagrams of SIZE bytes (default 724, a data packet of
 * 20 IPv4 records) to 127.0.0.1:PORT, 64 to a system call as one segmented send (UDP_SEGMENT), the
 * way the exporter sends them, and nothing else: no record written, no packet built. Timed into
 * qvt_udp_sink, it is what the system's send costs a packet on loopback, where the receiver's
 * work on each datagram runs on the sending thread too.
 * Prints the packets, the seconds and the microseconds a packet.
 * Exit status 1 when a send fails. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#define RUN 64
#define LARGEST 1472

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s PORT PACKETS [SIZE]\n", argv[0]);
    return 2;
  }
  const long packets = atol(argv[2]);
  const int size = argc == 4 ? atoi(argv[3]) : 724;
  if (packets <= 0 || size <= 0 || size > LARGEST) {
    fprintf(stderr, "%s: PACKETS above 0, SIZE from 1 to %d\n", argv[0], LARGEST);
    return 2;
  }
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(argv[1]));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static unsigned char run[RUN * LARGEST];
  memset(run, 0x5a, sizeof run);
  char control[CMSG_SPACE(sizeof(unsigned short))];
  struct iovec piece;
  struct msghdr message;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long sent = 0; sent < packets; sent += RUN) {
    const long count = packets - sent < RUN ? packets - sent : RUN;
    memset(&message, 0, sizeof message);
    piece.iov_base = run;
    piece.iov_len = (size_t)(count * size);
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* segment = CMSG_FIRSTHDR(&message);
    segment->cmsg_level = IPPROTO_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(unsigned short));
    const unsigned short segmentSize = (unsigned short)size;
    memcpy(CMSG_DATA(segment), &segmentSize, sizeof segmentSize);
    if (s < 0 || sendmsg(s, &message, 0) < 0) {
      perror("send_floor");
      return 1;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%ld packets %.3f s %.3f us a packet\n", packets, seconds, seconds / (double)packets * 1e6);
  return 0;
}
