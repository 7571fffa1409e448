#!/usr/bin/python3
"""Writes a capture in which every packet is a flow of its own: the flood a flow budget is for.

Usage: make_flow_flood.py OUTPUT.pcap FLOWS [SECONDS]   (default 50 seconds)

Half the packets are UDP/IPv4, half TCP/IPv4 SYNs, all 60-byte frames, spread evenly over SECONDS
of capture time from 2024-03-01 00:00:00 UTC, so that with the default holding interval of 60 s
they all fall into one export cycle. Packet i comes from 10.x.y.z (i / 2 as the host part) to
192.0.2.1, its source port and its protocol varying with i: no two packets share a flow key.
The same arguments always give the same file.
"""
import struct
import sys

START = 1709251200  # 2024-03-01 00:00:00 UTC
FRAME = 60
ETH = bytes.fromhex("020000000002" "020000000001") + struct.pack("!H", 0x0800)
DST = bytes([192, 0, 2, 1])


def frame_bytes(i):
    host = 0x0A000000 | ((i >> 1) & 0xFFFFFF)
    tcp = i & 1
    proto = 6 if tcp else 17
    sport = 1024 + ((i >> 25) & 0x3FFF)
    l4 = (struct.pack("!HHIIBBHHH", sport, 80, 1, 0, 0x50, 0x02, 1024, 0, 0) if tcp
          else struct.pack("!HHHH", sport, 53, 8 + 18, 0))
    payload = 0 if tcp else 18
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4) + payload, i & 0xFFFF, 0x4000, 64, proto, 0,
                     struct.pack("!I", host), DST)
    body = ETH + ip + l4
    return body + bytes(FRAME - len(body))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, flows = sys.argv[1], int(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    if flows <= 0 or flows >= 1 << 39 or seconds <= 0:
        sys.exit("FLOWS must be positive and below 2^39, SECONDS positive")
    step_us = seconds * 1_000_000 / flows
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        chunk = bytearray()
        for i in range(flows):
            at = int(i * step_us)
            chunk += struct.pack("<IIII", START + at // 1_000_000, at % 1_000_000, FRAME, FRAME)
            chunk += frame_bytes(i)
            if len(chunk) > 1 << 22:
                f.write(chunk)
                chunk = bytearray()
        f.write(chunk)


if __name__ == "__main__":
    main()
