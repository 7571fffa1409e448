#!/usr/bin/python3
"""Per-flow totals of one capture file, worked out from the flow rules alone.

The capture is cut into batches of a given number of packets. Each batch fills its own tables;
the tables are then merged by flow in batch order. The output is one line of totals followed by
one line per flow, sorted, in the same text as the C++ dump tool prints:

    packets 12 ip 10 bytes 1830
    TCPv4 10.0.0.1:40000 > 10.0.0.2:80 proto 6 tos 0 | packets 3 bytes 162 first 1.000000 last 2.000020 flags 0x1b

Usage: flow_oracle.py CAPTURE PACKETS_PER_BATCH [ip]   (0: the whole file is one batch)

With "ip", the standard layout's flows: IPv6 other than TCP and UDP makes flows of kind OtherV6,
and a flow's bytes are its IP packets' lengths as their headers state them (IPv4 total
length, IPv6 payload length + 40; a header that states 0 or less than its fixed header counts the
frame from the IP header on); without it, the frames' lengths on the wire. The totals line counts
wire bytes either way.
"""

import struct
import sys

import dpkt

# What the capture library hands over of a record longer than the file's snapshot length, and
# the largest record it accepts for Ethernet.
MAX_SNAPLEN = 262144
U32 = 1 << 32

ETH_IPV4 = 0x0800
ETH_IPV6 = 0x86DD
ETH_VLAN = 0x8100

PORTED = {17, 33, 132, 136}  # UDP, DCCP, SCTP, UDP-Lite
ICMP = 1
ICMPV6 = 58
TCP = 6
UDP = 17


def read_capture(path):
    """Yields (seconds, microseconds, captured bytes, wire length) per record, as the capture
    library presents them."""
    with open(path, 'rb') as f:
        head = f.read(dpkt.pcap.FileHdr.__hdr_len__)
        file_header = dpkt.pcap.FileHdr(head)
        magic = file_header.magic
        if magic in (dpkt.pcap.PMUDPCT_MAGIC, dpkt.pcap.PMUDPCT_MAGIC_NANO):
            file_header = dpkt.pcap.LEFileHdr(head)
        if magic not in dpkt.pcap.MAGIC_TO_PKT_HDR:
            raise ValueError('not a pcap file: ' + path)
        record_class = dpkt.pcap.MAGIC_TO_PKT_HDR[magic]
        nano = magic in (dpkt.pcap.TCPDUMP_MAGIC_NANO, dpkt.pcap.PMUDPCT_MAGIC_NANO)
        snaplen = file_header.snaplen
        if snaplen == 0 or snaplen > MAX_SNAPLEN:
            snaplen = MAX_SNAPLEN
        while True:
            raw = f.read(record_class.__hdr_len__)
            if len(raw) < record_class.__hdr_len__:
                return
            record = record_class(raw)
            if record.caplen > MAX_SNAPLEN:
                return  # the library stops reading at such a record
            data = f.read(record.caplen)
            if len(data) < record.caplen:
                return  # a cut record ends the file
            data = data[:snaplen]
            usec = record.tv_usec // 1000 if nano else record.tv_usec
            yield record.tv_sec % U32, usec % U32, data, record.len % U32


def be16(data, offset):
    return (data[offset] << 8) | data[offset + 1]


def ip_length(data, ip, wire_length):
    """The IP packet's length as its header states it (the header is known to be captured)."""
    if be16(data, ip - 2) == ETH_IPV4:
        stated, fixed = be16(data, ip + 2), 20
    else:
        payload = be16(data, ip + 4)
        stated, fixed = (payload + 40 if payload else 0), 40
    if stated >= fixed:
        return stated
    return max(wire_length - ip, 0)


def classify(data, every_ipv6=False):
    """(counted as IP, flow identity and TCP flags or None when not aggregated, IP offset)."""
    if len(data) < 14:
        return False, None, 0
    ether_type = be16(data, 12)
    ip = 14
    if ether_type == ETH_VLAN:
        if len(data) < 18:
            return False, None, 0
        ether_type = be16(data, 16)
        ip = 18
    if ether_type == ETH_IPV4:
        return True, ipv4_flow(data, ip), ip
    if ether_type == ETH_IPV6:
        return True, ipv6_flow(data, ip, every_ipv6), ip
    return False, None, 0


def ipv4_flow(data, ip):
    if len(data) < ip + 20:
        return None
    header_length = (data[ip] & 0x0F) * 4
    if header_length < 20:
        return None
    protocol = data[ip + 9]
    tos = data[ip + 1]
    src = bytes(data[ip + 12:ip + 16])
    dst = bytes(data[ip + 16:ip + 20])
    later_fragment = (be16(data, ip + 6) & 0x1FFF) != 0
    transport = ip + header_length
    src_port = dst_port = flags = 0
    if protocol == TCP:
        kind = 'TCPv4'
        if not later_fragment:
            if len(data) < transport + 14:
                return None
            src_port, dst_port, flags = be16(data, transport), be16(data, transport + 2), data[transport + 13]
    else:
        kind = 'UDPv4'
        if not later_fragment and (protocol in PORTED or protocol == ICMP):
            if len(data) < transport + 4:
                return None
            src_port = be16(data, transport)
            dst_port = 0 if protocol == ICMP else be16(data, transport + 2)
    return (kind, src, src_port, dst, dst_port, protocol), tos, flags


def ipv6_flow(data, ip, every_ipv6=False):
    """With every_ipv6 (the standard layout), IPv6 other than TCP and UDP makes flows of its own
    kind: ICMPv6 keyed by type and code, protocols with ports by them, the rest without."""
    if len(data) < ip + 40:
        return None
    next_header = data[ip + 6]
    tos = ((data[ip] & 0x0F) << 4) | (data[ip + 1] >> 4)
    src = bytes(data[ip + 8:ip + 24])
    dst = bytes(data[ip + 24:ip + 40])
    transport = ip + 40
    if next_header not in (TCP, UDP):
        if not every_ipv6:
            return None
        src_port = dst_port = 0
        if next_header == ICMPV6 or next_header in PORTED:
            if len(data) < transport + 4:
                return None
            src_port = be16(data, transport)
            dst_port = 0 if next_header == ICMPV6 else be16(data, transport + 2)
        return ('OtherV6', src, src_port, dst, dst_port, next_header), tos, 0
    need = 14 if next_header == TCP else 4
    if len(data) < transport + need:
        return None
    flags = data[transport + 13] if next_header == TCP else 0
    kind = 'TCPv6' if next_header == TCP else 'UDPv6'
    return (kind, src, be16(data, transport), dst, be16(data, transport + 2), next_header), tos, flags


class Flow:
    """Counts never wrap. The tos is the earliest packet's; of packets of the same microsecond,
    the lowest."""
    __slots__ = ('tos', 'packets', 'bytes', 'first', 'last', 'flags')

    def __init__(self, tos, length, time, flags):
        self.tos, self.packets, self.bytes = tos, 1, length
        self.first = self.last = time
        self.flags = flags

    def take_first(self, time, tos):
        if (time, tos) < (self.first, self.tos):
            self.first, self.tos = time, tos

    def add(self, length, time, flags, tos):
        self.packets += 1
        self.bytes += length
        # Packet time can go back: a flow spans from its earliest packet to its latest.
        self.take_first(time, tos)
        self.last = max(self.last, time)
        self.flags |= flags

    def merge(self, other):
        self.packets += other.packets
        self.bytes += other.bytes
        self.take_first(other.first, other.tos)
        self.last = max(self.last, other.last)
        self.flags |= other.flags


def address_text(address):
    if len(address) == 4:
        return '.'.join(str(b) for b in address)
    return ':'.join('%x' % be16(address, i) for i in range(0, 16, 2))


def flow_line(key, flow):
    kind, src, src_port, dst, dst_port, protocol = key
    line = '%s %s:%d > %s:%d proto %d tos %d | packets %d bytes %d first %d.%06d last %d.%06d' % (
        kind, address_text(src), src_port, address_text(dst), dst_port, protocol, flow.tos, flow.packets,
        flow.bytes, flow.first[0], flow.first[1], flow.last[0], flow.last[1])
    if kind.startswith('TCP'):
        line += ' flags 0x%02x' % flow.flags
    return line


def main():
    path, per_batch = sys.argv[1], int(sys.argv[2])
    ip_bytes = len(sys.argv) > 3 and sys.argv[3] == 'ip'
    totals = [0, 0, 0]
    merged = {}
    batch = {}
    in_batch = 0

    def close_batch():
        for key, flow in batch.items():
            if key in merged:
                merged[key].merge(flow)
            else:
                merged[key] = flow
        batch.clear()

    for sec, usec, data, length in read_capture(path):
        totals[0] += 1
        counted_as_ip, parsed, ip = classify(data, ip_bytes)
        if counted_as_ip:
            totals[1] += 1
            totals[2] += length
        if parsed is not None:
            key, tos, flags = parsed
            counted = ip_length(data, ip, length) if ip_bytes else length
            flow = batch.get(key)
            if flow is None:
                batch[key] = Flow(tos, counted, (sec, usec), flags)
            else:
                flow.add(counted, (sec, usec), flags, tos)
        in_batch += 1
        if per_batch > 0 and in_batch == per_batch:
            close_batch()
            in_batch = 0
    close_batch()

    print('packets %d ip %d bytes %d' % tuple(totals))
    for line in sorted(flow_line(key, flow) for key, flow in merged.items()):
        print(line)


if __name__ == '__main__':
    main()
