#!/usr/bin/python3
"""Writes the benchmark's capture: a deterministic Ethernet capture with the mix of a real link.

Usage: make_bench_capture.py OUTPUT.pcap [PACKETS] [FLOWS] [SECONDS] [SEED]
       (defaults: 5000000 packets, 100000 flows, 120 seconds, seed 1)

Flows: 55% TCP/IPv4, 22% UDP/IPv4, 1% ICMP echo, 15% TCP/IPv6, 7% UDP/IPv6; 10% of the flows
carry an 802.1Q tag. Frames have IMIX sizes (7 of 64, 4 of 594, 1 of 1518 bytes; a frame never
shorter than its headers). Every packet belongs to a flow drawn at random; the first packet of a
TCP flow is a SYN, later ones ACK, PSH ACK or FIN ACK. The packets are spread evenly over SECONDS
of capture time from 2024-03-01 00:00:00 UTC. The same arguments always give the same file.
Frames are put together from per-flow header templates, so that millions of packets take
seconds, not minutes.
"""
import random
import struct
import sys

KINDS = ["tcp4", "udp4", "icmp4", "tcp6", "udp6"]
KIND_WEIGHTS = [55, 22, 1, 15, 7]
SIZES = [64, 594, 1518]
SIZE_WEIGHTS = [7, 4, 1]
TCP_LATER_FLAGS = [0x10, 0x18, 0x11]  # ACK, PSH ACK, FIN ACK
START = 1709251200  # 2024-03-01 00:00:00 UTC

ETH_SRC = bytes.fromhex("020000000001")
ETH_DST = bytes.fromhex("020000000002")


def checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def ethernet(ethertype, vid):
    if vid is None:
        return ETH_DST + ETH_SRC + struct.pack("!H", ethertype)
    return ETH_DST + ETH_SRC + struct.pack("!HHH", 0x8100, vid, ethertype)


class Flow:
    """The header bytes of each frame size, split around the TCP flag byte."""

    __slots__ = ("tcp", "heads", "sent")

    def __init__(self, rng, index):
        kind = rng.choices(KINDS, KIND_WEIGHTS)[0]
        vid = rng.randrange(1, 4095) if rng.random() < 0.10 else None
        sport = rng.randrange(1024, 65535)
        dport = rng.choice([80, 443, 53, 123, 8080, rng.randrange(1, 65535)])
        tos = rng.choice([0, 0, 0, 0x10, 0xB8])
        self.tcp = kind in ("tcp4", "tcp6")
        self.sent = 0
        ipv6 = kind.endswith("6")
        eth = ethernet(0x86DD if ipv6 else 0x0800, vid)
        ip_size = 40 if ipv6 else 20
        l4_size = {"tcp4": 20, "tcp6": 20, "udp4": 8, "udp6": 8, "icmp4": 8}[kind]
        proto = {"tcp4": 6, "tcp6": 6, "udp4": 17, "udp6": 17, "icmp4": 1}[kind]
        self.heads = []
        for size in SIZES:
            frame = max(size, len(eth) + ip_size + l4_size)
            ip_length = frame - len(eth)
            l4_length = ip_length - ip_size
            if kind in ("tcp4", "tcp6"):
                before = struct.pack("!HHIIB", sport, dport, index, 0, 0x50)
                after = struct.pack("!HHH", 65535, 0, 0)
            elif kind == "icmp4":
                before = struct.pack("!BBHHH", 8, 0, 0, sport, 0)
                after = b""
            else:
                before = struct.pack("!HHHH", sport, dport, l4_length, 0)
                after = b""
            if ipv6:
                client = struct.pack("!QQ", 0x20010DB800000000, 2 * index + 1)
                server = struct.pack("!QQ", 0x20010DB800000000, 2 * index + 2)
                ip = struct.pack("!IHBB", 0x60000000 | (tos << 20), l4_length, proto, 64) + client + server
            else:
                client = struct.pack("!I", 0x0A000000 | ((2 * index + 1) & 0xFFFFFF))
                server = struct.pack("!I", 0x0A000000 | ((2 * index + 2) & 0xFFFFFF))
                ip = struct.pack("!BBHHHBBH", 0x45, tos, ip_length, index & 0xFFFF, 0x4000, 64, proto, 0)
                ip += client + server
                ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
            head = eth + ip + before
            self.heads.append((head, after, frame - len(head) - (1 if self.tcp else 0) - len(after)))


def main():
    out = sys.argv[1]
    packets = int(sys.argv[2]) if len(sys.argv) > 2 else 5000000
    flow_count = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
    rng = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    flows = [Flow(rng, i) for i in range(flow_count)]
    zeros = bytes(2048)
    step = seconds / packets
    flow_picks = rng.choices(range(flow_count), k=packets)
    size_picks = rng.choices(range(len(SIZES)), SIZE_WEIGHTS, k=packets)
    flag_picks = rng.choices(TCP_LATER_FLAGS, k=packets)
    pack_record = struct.Struct("<IIII").pack
    with open(out, "wb", buffering=1 << 22) as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(packets):
            flow = flows[flow_picks[i]]
            head, after, padding = flow.heads[size_picks[i]]
            if flow.tcp:
                flags = 0x02 if flow.sent == 0 else flag_picks[i]
                body = head + bytes((flags,)) + after + zeros[:padding]
            else:
                body = head + zeros[:padding]
            flow.sent += 1
            micros = int(i * step * 1000000)
            f.write(pack_record(START + micros // 1000000, micros % 1000000, len(body), len(body)))
            f.write(body)


if __name__ == "__main__":
    main()
