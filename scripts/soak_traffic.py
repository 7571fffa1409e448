#!/usr/bin/python3
"""Writes the hostile capture that scripts/soak replays: Ethernet frames built to hurt a flow
exporter. Every packet of the random-flow share has a tuple of its own, and tcpreplay's
--unique-ip moves the addresses on every loop, so the flows never repeat.

  soak_traffic.py OUTPUT.pcap [PACKETS] [SEED]

The mix, by share of packets:
  45% TCP and UDP over IPv4 from random addresses and ports (one new flow per packet)
  10% TCP and UDP over IPv6 from random addresses and ports
  10% 802.1Q-tagged IPv4 and IPv6 random flows, and QinQ frames (counted, never aggregated)
  10% IPv4 fragment floods: long runs of later fragments of a few datagrams, first fragments among them
  10% ICMP floods: echo requests, every one with its own sequence number and checksum
   7% IPv6 with extension headers (hop-by-hop, routing, fragment, destination options)
   8% tiny and truncated frames: cut inside the Ethernet header, the tag, the IP header or the
      ports, IPv4 header lengths under 20, IP total lengths far beyond the frame
"""
import random
import struct
import sys

MACS = bytes([0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01])


def eth(ether_type):
    return MACS + struct.pack(">H", ether_type)


def tagged(inner, vid):
    return eth(0x8100) + struct.pack(">HH", vid & 0x0FFF, inner)


def ipv4(rng, protocol, payload_len, src=None, dst=None, flags_offset=0, ident=None, ihl=5, total=None):
    src = rng.getrandbits(32) if src is None else src
    dst = rng.getrandbits(32) if dst is None else dst
    ident = rng.getrandbits(16) if ident is None else ident
    total = ihl * 4 + payload_len if total is None else total
    header = struct.pack(">BBHHHBBHII", 0x40 | (ihl & 0x0F), rng.getrandbits(8), total & 0xFFFF, ident,
                         flags_offset, 64, protocol, 0, src, dst)
    return header + bytes(max(0, ihl * 4 - 20))


def ipv6(rng, next_header, payload_len):
    first = (6 << 28) | (rng.getrandbits(8) << 20) | rng.getrandbits(20)
    return struct.pack(">IHBB", first, payload_len, next_header, 64) + rng.randbytes(16) + rng.randbytes(16)


def tcp(rng):
    return struct.pack(">HHIIBBHHH", rng.getrandbits(16), rng.getrandbits(16), rng.getrandbits(32), 0, 0x50,
                       rng.choice((0x02, 0x10, 0x18, 0x11, 0x04, 0x12)), 65535, 0, 0)


def udp(rng, payload=8):
    return struct.pack(">HHHH", rng.getrandbits(16), rng.getrandbits(16), 8 + payload, 0) + bytes(payload)


def random_flow_v4(rng):
    if rng.random() < 0.5:
        transport = tcp(rng)
        return eth(0x0800) + ipv4(rng, 6, len(transport)) + transport
    transport = udp(rng, rng.randrange(0, 64))
    return eth(0x0800) + ipv4(rng, 17, len(transport)) + transport


def random_flow_v6(rng, link=None):
    link = eth(0x86DD) if link is None else link
    if rng.random() < 0.5:
        transport = tcp(rng)
        return link + ipv6(rng, 6, len(transport)) + transport
    transport = udp(rng, rng.randrange(0, 64))
    return link + ipv6(rng, 17, len(transport)) + transport


def vlan_frame(rng):
    choice = rng.random()
    vid = rng.randrange(1, 4095)
    if choice < 0.45:
        transport = tcp(rng) if rng.random() < 0.5 else udp(rng)
        protocol = 6 if len(transport) == 20 else 17
        return tagged(0x0800, vid) + ipv4(rng, protocol, len(transport)) + transport
    if choice < 0.9:
        return random_flow_v6(rng, tagged(0x86DD, vid))
    # QinQ and a second 802.1Q tag: only the first tag is looked into.
    outer = 0x88A8 if rng.random() < 0.5 else 0x8100
    transport = udp(rng)
    return (eth(outer) + struct.pack(">HH", vid, 0x8100) + struct.pack(">HH", vid + 1 & 0x0FFF, 0x0800)
            + ipv4(rng, 17, len(transport)) + transport)


class FragmentFlood:
    """Runs of fragments of a few big datagrams: mostly offsets > 0, now and then a first one."""

    def __init__(self, rng):
        self.rng = rng
        self.datagrams = [(rng.getrandbits(32), rng.getrandbits(32), rng.getrandbits(16), rng.choice((6, 17)))
                          for _ in range(16)]
        self.offset = 0

    def next(self):
        rng = self.rng
        src, dst, ident, protocol = rng.choice(self.datagrams)
        self.offset = (self.offset + 1) % 8000
        if self.offset % 50 == 0:
            transport = tcp(rng) if protocol == 6 else udp(rng, 24)
            return eth(0x0800) + ipv4(rng, protocol, len(transport), src, dst, 0x2000, ident) + transport
        more = 0x2000 if rng.random() < 0.95 else 0
        payload = bytes(rng.randrange(8, 64))
        return eth(0x0800) + ipv4(rng, protocol, len(payload), src, dst, more | self.offset, ident) + payload


class IcmpFlood:
    def __init__(self, rng):
        self.rng = rng
        self.pairs = [(rng.getrandbits(32), rng.getrandbits(32)) for _ in range(8)]
        self.sequence = 0

    def next(self):
        rng = self.rng
        src, dst = rng.choice(self.pairs)
        self.sequence = (self.sequence + 1) & 0xFFFF
        icmp = struct.pack(">BBHHH", 8, 0, rng.getrandbits(16), 0x1234, self.sequence) + bytes(rng.randrange(0, 56))
        return eth(0x0800) + ipv4(rng, 1, len(icmp), src, dst) + icmp


def ipv6_extension(rng):
    kind = rng.choice((0, 43, 44, 60))
    inner = tcp(rng) if rng.random() < 0.5 else udp(rng)
    inner_next = 6 if len(inner) == 20 else 17
    if kind == 44:
        extension = struct.pack(">BBHI", inner_next, 0, 0, rng.getrandbits(32))
    elif kind == 43:
        extension = struct.pack(">BBBB", inner_next, 2, 0, 1) + bytes(4) + rng.randbytes(16)
    else:
        extension = struct.pack(">BB", inner_next, 0) + bytes([1, 4, 0, 0, 0, 0])
    payload = extension + inner
    return eth(0x86DD) + ipv6(rng, kind, len(payload)) + payload


def hostile(rng):
    choice = rng.randrange(8)
    whole = random_flow_v4(rng)
    if choice == 0:
        return whole[:rng.randrange(1, 14)]                          # cut inside the Ethernet header
    if choice == 1:
        return tagged(0x0800, 7)[:rng.randrange(14, 18)]             # cut inside the tag
    if choice == 2:
        return whole[:rng.randrange(14, 34)]                         # cut inside the IPv4 header
    if choice == 3:
        return whole[:rng.randrange(34, 38)]                         # ports cut
    if choice == 4:
        return eth(0x0800) + ipv4(rng, 6, 20, ihl=rng.randrange(0, 5)) + tcp(rng)   # header length < 20
    if choice == 5:
        return eth(0x0800) + ipv4(rng, 17, 8, total=65535) + udp(rng, 0)           # claims far more
    if choice == 6:
        return random_flow_v6(rng)[:rng.randrange(14, 58)]           # cut in the IPv6 header or ports
    return bytes([0x45]) * rng.randrange(1, 60)                       # no Ethernet at all


def main():
    output = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 9)
    fragments = FragmentFlood(rng)
    icmp = IcmpFlood(rng)
    makers = [(0.45, lambda: random_flow_v4(rng)), (0.10, lambda: random_flow_v6(rng)), (0.10, lambda: vlan_frame(rng)),
              (0.10, fragments.next), (0.10, icmp.next), (0.07, lambda: ipv6_extension(rng)),
              (0.08, lambda: hostile(rng))]
    bounds = []
    total = 0.0
    for share, maker in makers:
        total += share
        bounds.append((total, maker))
    with open(output, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            pick = rng.random() * total
            frame = next(maker for bound, maker in bounds if pick < bound)()
            out.write(struct.pack("<IIII", 1700000000 + i // 1000000, i % 1000000, len(frame), len(frame)))
            out.write(frame)


if __name__ == "__main__":
    main()
