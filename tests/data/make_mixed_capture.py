#!/usr/bin/python3
"""Writes a deterministic Ethernet capture with the traffic mix of a real link.

Usage: make_mixed_capture.py OUTPUT.pcap [PACKETS] [FLOWS] [SEED]

TCP/IPv4 with varying flags, UDP/IPv4, ICMP echo, GRE, TCP/IPv6, UDP/IPv6, some frames with an
802.1Q tag, and a little ARP. Packets of one flow keep their addresses and ports; timestamps
advance 1 ms per packet from 2024-03-01 00:00:00 UTC.
"""
import random
import socket
import struct
import sys

import dpkt


def mac(n):
    return struct.pack("!HI", 0x0200, n)


def v4(n):
    return struct.pack("!I", 0x0A000000 | (n & 0xFFFFFF))


def v6(n):
    return socket.inet_pton(socket.AF_INET6, "2001:db8::") [:8] + struct.pack("!Q", n + 1)


def ethernet(payload, ethertype, tagged, vid=100):
    eth = dpkt.ethernet.Ethernet(src=mac(1), dst=mac(2), type=ethertype, data=payload)
    raw = bytes(eth)
    if not tagged:
        return raw
    return raw[:12] + struct.pack("!HH", 0x8100, vid) + raw[12:]


def make_flow(rng, index):
    kind = rng.choices(["tcp4", "udp4", "icmp4", "gre4", "tcp6", "udp6"], [55, 21, 1, 1, 15, 7])[0]
    return {
        "kind": kind,
        "src": index * 2 + 1,
        "dst": index * 2 + 2,
        "sport": rng.randrange(1024, 65535),
        "dport": rng.choice([80, 443, 53, 123, 8080, rng.randrange(1, 65535)]),
        "tagged": rng.random() < 0.10,
        "packets": 0,
    }


def frame(rng, flow):
    size = rng.choices([40, 576, 1400], [7, 4, 1])[0]
    body = bytes(rng.randrange(256) for _ in range(min(size, 64))) + b"\0" * max(0, size - 64)
    kind = flow["kind"]
    first = flow["packets"] == 0
    if kind in ("tcp4", "tcp6"):
        flags = dpkt.tcp.TH_SYN if first else rng.choice([dpkt.tcp.TH_ACK, dpkt.tcp.TH_ACK | dpkt.tcp.TH_PUSH,
                                                          dpkt.tcp.TH_FIN | dpkt.tcp.TH_ACK])
        l4 = dpkt.tcp.TCP(sport=flow["sport"], dport=flow["dport"], flags=flags, data=body)
        proto = dpkt.ip.IP_PROTO_TCP
    elif kind in ("udp4", "udp6"):
        l4 = dpkt.udp.UDP(sport=flow["sport"], dport=flow["dport"], data=body)
        l4.ulen = len(bytes(l4))
        proto = dpkt.ip.IP_PROTO_UDP
    elif kind == "icmp4":
        l4 = dpkt.icmp.ICMP(type=8, code=0, data=dpkt.icmp.ICMP.Echo(id=flow["sport"], seq=flow["packets"], data=body))
        proto = dpkt.ip.IP_PROTO_ICMP
    else:
        l4 = b"\x00\x00\x08\x00" + body
        proto = 47
    flow["packets"] += 1
    if kind.endswith("4"):
        ip = dpkt.ip.IP(src=v4(flow["src"]), dst=v4(flow["dst"]), p=proto, ttl=64, tos=rng.choice([0, 0, 0x10, 0xb8]),
                        data=l4)
        ip.len = 20 + len(bytes(l4))
        return ethernet(bytes(ip), dpkt.ethernet.ETH_TYPE_IP, flow["tagged"])
    ip6 = dpkt.ip6.IP6(src=v6(flow["src"]), dst=v6(flow["dst"]), nxt=proto, hlim=64, data=l4)
    ip6.plen = len(bytes(l4))
    return ethernet(bytes(ip6), dpkt.ethernet.ETH_TYPE_IP6, flow["tagged"])


def arp(rng):
    body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac(1) + v4(1) + b"\0" * 6 + v4(rng.randrange(1, 200))
    return ethernet(body, dpkt.ethernet.ETH_TYPE_ARP, False)


def main():
    out = sys.argv[1]
    packets = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    flow_count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    flows = [make_flow(rng, i) for i in range(flow_count)]
    start = 1709251200.0
    with open(out, "wb") as f:
        writer = dpkt.pcap.Writer(f, snaplen=65535, linktype=dpkt.pcap.DLT_EN10MB)
        for i in range(packets):
            data = arp(rng) if rng.random() < 0.01 else frame(rng, rng.choice(flows))
            writer.writepkt(data, ts=start + i * 0.001)


if __name__ == "__main__":
    main()
