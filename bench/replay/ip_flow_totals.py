#!/usr/bin/python3
"""Per-flow packets and IP-layer bytes of an Ethernet capture, for exporters that count bytes
from the IP header on (softflowd does; the flow oracle counts whole frames).

Usage: ip_flow_totals.py CAPTURE

Prints one line of totals, then one line per direction of a flow (source, destination, ports,
protocol), in the text that tests/integration/e2e/compare_collector_flows.py reads:

    packets 12 ip 10 bytes 1830
    IPv4 10.0.0.1:40000 > 10.0.0.2:80 proto 6 | packets 3 bytes 162

IP bytes are the IPv4 total length or 40 plus the IPv6 payload length. VLAN tags are skipped.
ICMP has ports 0. Frames that are not IP count in "packets" only.
"""
import ipaddress
import struct
import sys

ETH_IPV4 = 0x0800
ETH_IPV6 = 0x86DD
TAGS = (0x8100, 0x88A8)
PORTED = (6, 17, 132)


def records(path):
    """Yields the captured bytes of every record of a classic pcap file."""
    with open(path, 'rb') as f:
        head = f.read(24)
        magic = struct.unpack('<I', head[:4])[0]
        if magic in (0xA1B2C3D4, 0xA1B23C4D):
            order = '<'
        elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
            order = '>'
        else:
            raise SystemExit('%s: not a pcap file' % path)
        if struct.unpack(order + 'I', head[20:24])[0] != 1:
            raise SystemExit('%s: not an Ethernet capture' % path)
        record = struct.Struct(order + 'IIII')
        while True:
            rh = f.read(16)
            if len(rh) < 16:
                return
            caplen = record.unpack(rh)[2]
            yield f.read(caplen)


def flow_of(frame):
    """(key, IP bytes) of one frame, or None when it is not IPv4 or IPv6."""
    offset = 12
    if len(frame) < offset + 2:
        return None
    ethertype = struct.unpack_from('!H', frame, offset)[0]
    offset += 2
    while ethertype in TAGS and len(frame) >= offset + 4:
        ethertype = struct.unpack_from('!H', frame, offset + 2)[0]
        offset += 4
    if ethertype == ETH_IPV4 and len(frame) >= offset + 20:
        length = struct.unpack_from('!H', frame, offset + 2)[0]
        proto = frame[offset + 9]
        src = ipaddress.IPv4Address(frame[offset + 12:offset + 16])
        dst = ipaddress.IPv4Address(frame[offset + 16:offset + 20])
        l4 = offset + (frame[offset] & 0x0F) * 4
        family = 'IPv4'
    elif ethertype == ETH_IPV6 and len(frame) >= offset + 40:
        length = 40 + struct.unpack_from('!H', frame, offset + 4)[0]
        proto = frame[offset + 6]
        src = ipaddress.IPv6Address(frame[offset + 8:offset + 24])
        dst = ipaddress.IPv6Address(frame[offset + 24:offset + 40])
        l4 = offset + 40
        family = 'IPv6'
    else:
        return None
    sport = dport = 0
    if proto in PORTED and len(frame) >= l4 + 4:
        sport, dport = struct.unpack_from('!HH', frame, l4)
    return (family, str(src), sport, str(dst), dport, proto), length


def main():
    flows = {}
    packets = ip_packets = ip_bytes = 0
    for frame in records(sys.argv[1]):
        packets += 1
        found = flow_of(frame)
        if found is None:
            continue
        key, length = found
        ip_packets += 1
        ip_bytes += length
        have = flows.get(key)
        flows[key] = (have[0] + 1, have[1] + length) if have else (1, length)
    out = sys.stdout
    out.write('packets %d ip %d bytes %d\n' % (packets, ip_packets, ip_bytes))
    for key in sorted(flows):
        family, src, sport, dst, dport, proto = key
        n, nbytes = flows[key]
        out.write('%s %s:%d > %s:%d proto %d | packets %d bytes %d\n' %
                  (family, src, sport, dst, dport, proto, n, nbytes))


if __name__ == '__main__':
    main()
