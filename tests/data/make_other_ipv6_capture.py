#!/usr/bin/python3
"""Writes a capture of IPv6 traffic other than TCP and UDP: ICMPv6 echo requests and replies of
three hosts, neighbour solicitations, and ESP, 1 ms apart from 2024-03-01 00:00:00 UTC.

Usage: make_other_ipv6_capture.py OUTPUT.pcap
"""
import struct
import sys

START = 1709251200


def address(n):
    return bytes.fromhex('20010db8000000000000000000000000')[:15] + bytes([n])


def frame(next_header, src, dst, payload):
    ethernet = b'\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x86\xdd'
    ip = struct.pack('!IHBB', 0x60000000, len(payload), next_header, 64) + src + dst
    return ethernet + ip + payload


def main():
    packets = []
    for host in range(1, 4):
        for sequence in range(5):
            echo = struct.pack('!BBHHH', 128, 0, 0, host, sequence) + b'ping' * 8
            packets.append(frame(58, address(host), address(100), echo))
            reply = struct.pack('!BBHHH', 129, 0, 0, host, sequence) + b'ping' * 8
            packets.append(frame(58, address(100), address(host), reply))
    for host in range(1, 3):
        packets.append(frame(58, address(host), address(255), struct.pack('!BBHI', 135, 0, 0, 0) + address(100)))
    for sequence in range(4):
        packets.append(frame(50, address(7), address(8), struct.pack('!II', 0x1234, sequence) + bytes(48)))
    with open(sys.argv[1], 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, data in enumerate(packets):
            f.write(struct.pack('<IIII', START + i // 1000, (i % 1000) * 1000 + 1000, len(data), len(data)) + data)


if __name__ == '__main__':
    main()
