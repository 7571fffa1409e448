#!/usr/bin/python3
"""Writes a capture of one TCP/IPv4 flow of more than 4 GiB: PACKETS packets whose IP headers
state 65 535 bytes each (the frames' wire length 65 549), captured 54 bytes deep, 1 ms apart.

Usage: make_large_flow_capture.py OUTPUT.pcap [PACKETS]   (default 70 000: 4 587 450 000 IP bytes)
"""
import struct
import sys

START = 1709251200  # 2024-03-01 00:00:00 UTC


def main():
    path = sys.argv[1]
    packets = int(sys.argv[2]) if len(sys.argv) > 2 else 70000
    ethernet = b'\x02\x00\x00\x00\x00\x02' + b'\x02\x00\x00\x00\x00\x01' + b'\x08\x00'
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 65535, 1, 0x4000, 64, 6, 0, bytes([10, 9, 0, 1]), bytes([10, 9, 0, 2]))
    tcp = struct.pack('!HHIIBBHHH', 40000, 873, 1, 1, 0x50, 0x10, 65535, 0, 0)
    frame = ethernet + ip + tcp
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        record = bytearray()
        for i in range(packets):
            record += struct.pack('<IIII', START + i // 1000, (i % 1000) * 1000, len(frame), len(ethernet) + 65535)
            record += frame
        f.write(record)


if __name__ == '__main__':
    main()
