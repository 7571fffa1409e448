#!/usr/bin/python3
"""Writes a tiny Ethernet capture whose packet time jumps.

Usage: make_time_jump_capture.py OUTPUT.pcap JUMP_SECONDS

Three UDP/IPv4 flows from 2024-03-01 00:00:00 UTC: source port 1000 in seconds 0 and 1, 1001 in
second 2, then 1002 in seconds JUMP and JUMP + 1 (a negative JUMP goes back in time). Each
packet is 10.0.0.1:<port> -> 10.0.0.2:9 with 22 bytes of payload.
"""
import struct
import sys

import dpkt

START = 1709251200  # 2024-03-01 00:00:00 UTC


def frame(port):
    udp = dpkt.udp.UDP(sport=port, dport=9, data=b"\x5a" * 22)
    udp.ulen = len(udp)
    ip = dpkt.ip.IP(src=b"\x0a\x00\x00\x01", dst=b"\x0a\x00\x00\x02", p=17, ttl=64, data=udp)
    ip.len = len(ip)
    eth = dpkt.ethernet.Ethernet(src=b"\x02\x00\x00\x00\x00\x01", dst=b"\x02\x00\x00\x00\x00\x02",
                                 type=dpkt.ethernet.ETH_TYPE_IP, data=ip)
    return bytes(eth)


def main():
    output, jump = sys.argv[1], int(sys.argv[2])
    packets = [(0, 1000), (1, 1000), (2, 1001), (jump, 1002), (jump + 1, 1002)]
    with open(output, "wb") as out:
        writer = dpkt.pcap.Writer(out, snaplen=65535, linktype=dpkt.pcap.DLT_EN10MB)
        for second, port in packets:
            writer.writepkt(frame(port), ts=START + second)


if __name__ == "__main__":
    main()
