#!/usr/bin/python3
"""Writes the crafted seed inputs of the fuzz targets into the folders beside this script.

frame/: one frame each, in the frame target's form: wire length, seconds, microseconds (4 bytes
each, big-endian), then the captured bytes.
batch/: a control byte, then packets of captured length (4), wire length (4), milliseconds since
the previous packet (2), all big-endian, then the captured bytes.
properties/ and skip_protocols/: plain texts.
classic_capture/: whole classic capture files, both byte orders and both time units, whole, cut
and with records longer than their snapshot length.

Run it again after changing a frame here; the files it writes are the seeds kept in the repository.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

MAC = bytes([0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01])


def ethernet(ether_type):
    return MAC + struct.pack(">H", ether_type)


def vlan(inner_type, vid=100):
    return ethernet(0x8100) + struct.pack(">HH", vid, inner_type)


def ipv4(protocol, payload_length, src=(10, 0, 0, 1), dst=(192, 0, 2, 1), tos=0, flags_offset=0,
         ident=0x1234, options=b""):
    ihl = 5 + len(options) // 4
    total = ihl * 4 + payload_length
    header = struct.pack(">BBHHHBBH4B4B", 0x40 | ihl, tos, total, ident, flags_offset, 64, protocol, 0,
                         *src, *dst)
    return header + options


def ipv6(next_header, payload_length, src_last=1, dst_last=2, traffic_class=0):
    first = (6 << 28) | (traffic_class << 20)
    src = bytes([0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [src_last])
    dst = bytes([0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [dst_last])
    return struct.pack(">IHBB", first, payload_length, next_header, 64) + src + dst


def tcp(src_port=40000, dst_port=80, flags=0x02):
    return struct.pack(">HHIIBBHHH", src_port, dst_port, 1, 0, 0x50, flags, 65535, 0, 0)


def udp(src_port=5000, dst_port=53, payload=b"abcd"):
    return struct.pack(">HHHH", src_port, dst_port, 8 + len(payload), 0) + payload


def icmp(kind=8, code=0, checksum=0xF7FF):
    return struct.pack(">BBHHH", kind, code, checksum, 1, 1)


def v4_frame(protocol, transport, tagged=False, **ip):
    link = vlan(0x0800) if tagged else ethernet(0x0800)
    return link + ipv4(protocol, len(transport), **ip) + transport


def v6_frame(next_header, transport, tagged=False, **ip):
    link = vlan(0x86DD) if tagged else ethernet(0x86DD)
    return link + ipv6(next_header, len(transport), **ip) + transport


def frame_input(frame, captured=None, wire=None, sec=1600000000, usec=0):
    captured = len(frame) if captured is None else captured
    wire = len(frame) if wire is None else wire
    return struct.pack(">III", wire & 0xFFFFFFFF, sec, usec) + frame[:captured]


def frames():
    tcp_syn = v4_frame(6, tcp())
    hop_by_hop = bytes([17, 0, 1, 4, 0, 0, 0, 0])
    return {
        "tcp4_syn": frame_input(tcp_syn),
        "tcp4_options": frame_input(v4_frame(6, tcp(flags=0x18), options=bytes([1, 1, 1, 0]))),
        "tcp4_cut_before_flags": frame_input(tcp_syn, captured=14 + 20 + 13),
        "tcp4_cut_in_ip_header": frame_input(tcp_syn, captured=30),
        "tcp4_header_length_below_minimum": frame_input(tcp_syn[:14] + bytes([0x44]) + tcp_syn[15:]),
        "tcp4_later_fragment": frame_input(v4_frame(6, b"payload!", flags_offset=0x0010)),
        "tcp4_first_fragment": frame_input(v4_frame(6, tcp(), flags_offset=0x2000)),
        "tcp4_tagged": frame_input(v4_frame(6, tcp(flags=0x11), tagged=True)),
        "tcp4_wire_longer": frame_input(tcp_syn, wire=1514),
        "tcp4_wire_shorter": frame_input(tcp_syn, wire=20),
        "tcp4_wire_huge": frame_input(tcp_syn, wire=0xFFFFFFFF),
        "udp4": frame_input(v4_frame(17, udp(), tos=0xB8)),
        "udp4_ports_cut": frame_input(v4_frame(17, udp()), captured=14 + 20 + 3),
        "icmp4_echo": frame_input(v4_frame(1, icmp())),
        "icmp4_cut": frame_input(v4_frame(1, icmp()), captured=14 + 20 + 2),
        "igmp4": frame_input(v4_frame(2, bytes([0x16, 0, 0xFA, 0x04, 224, 0, 0, 251]))),
        "gre4": frame_input(v4_frame(47, bytes([0, 0, 0x08, 0]) + b"inner")),
        "sctp4": frame_input(v4_frame(132, struct.pack(">HHII", 3868, 3868, 1, 0))),
        "dccp4": frame_input(v4_frame(33, struct.pack(">HHI", 5001, 5002, 0))),
        "udplite4": frame_input(v4_frame(136, udp(7000, 7001))),
        "tcp6": frame_input(v6_frame(6, tcp(50000, 443, 0x12), traffic_class=0x2E)),
        "udp6": frame_input(v6_frame(17, udp(5353, 5353))),
        "udp6_tagged": frame_input(v6_frame(17, udp(), tagged=True)),
        "udp6_ports_cut": frame_input(v6_frame(17, udp()), captured=14 + 40 + 2),
        "tcp6_cut_in_ip_header": frame_input(v6_frame(6, tcp()), captured=14 + 39),
        "icmp6": frame_input(v6_frame(58, bytes([128, 0, 0, 0, 0, 1, 0, 1]))),
        "ipv6_hop_by_hop_then_udp": frame_input(v6_frame(0, hop_by_hop + udp())),
        "two_tags": frame_input(ethernet(0x8100) + struct.pack(">HH", 1, 0x8100) + struct.pack(">HH", 2, 0x0800)
                                + ipv4(6, 20) + tcp()),
        "qinq": frame_input(ethernet(0x88A8) + struct.pack(">HH", 1, 0x8100) + struct.pack(">HH", 2, 0x0800)
                            + ipv4(17, 12) + udp()),
        "tag_cut_after_tci": frame_input(vlan(0x0800), captured=16),
        "arp": frame_input(ethernet(0x0806) + bytes(28)),
        "link_header_cut": frame_input(tcp_syn, captured=13),
        "empty": frame_input(b"", wire=60),
    }


def batch_input(control, packets):
    out = bytes([control])
    for gap_ms, frame, captured, wire in packets:
        captured = len(frame) if captured is None else captured
        wire = len(frame) if wire is None else wire
        out += struct.pack(">IIH", captured, wire, gap_ms) + frame[:captured]
    return out


def packet(frame, gap_ms=10, captured=None, wire=None):
    return (gap_ms, frame, captured, wire)


def batches():
    conversation = [packet(v4_frame(6, tcp(40000, 80, f))) for f in (0x02, 0x12, 0x10, 0x18, 0x11)]
    udp_flows = [packet(v4_frame(17, udp(1024 + i, 53), src=(10, 1, i // 256, i % 256)), 3) for i in range(45)]
    v6_flows = [packet(v6_frame(6 if i % 2 else 17, tcp(2000 + i, 443) if i % 2 else udp(3000 + i, 5353),
                                src_last=i), 1) for i in range(25)]
    icmp_flood = [packet(v4_frame(1, icmp(checksum=0xF000 + i), src=(10, 9, 0, 1)), 0) for i in range(30)]
    fragments = [packet(v4_frame(17, udp(4000, 4001) + bytes(16), flags_offset=0x2000, ident=7)),
                 packet(v4_frame(17, bytes(24), flags_offset=0x2003, ident=7)),
                 packet(v4_frame(17, bytes(8), flags_offset=0x0006, ident=7))]
    hostile = [packet(frames_bytes) for frames_bytes in (b"", bytes(13), vlan(0x0800)[:16], bytes(60))]
    mixed = conversation + udp_flows[:10] + v6_flows[:6] + icmp_flood[:5] + fragments + hostile
    return {
        "conversation_one_batch": batch_input(0x00, conversation),
        "conversation_over_batches": batch_input(0x04, conversation),
        "conversation_reversed": batch_input(0x44, conversation),
        "conversation_reversed_merged_on_arrival": batch_input(0xC4, conversation),
        "mixed_merged_on_arrival": batch_input(0x85, mixed),
        "udp_flows_three_packets": batch_input(0x02, udp_flows),
        "v6_flows": batch_input(0x03, v6_flows),
        "icmp_flood": batch_input(0x07, icmp_flood),
        "fragments": batch_input(0x01, fragments),
        "mixed": batch_input(0x05, mixed),
        "mixed_refused_sends": batch_input(0x4D, mixed),
        "mixed_stopped": batch_input(0x23, mixed),
        "slow_flow": batch_input(0x03, [packet(v4_frame(17, udp()), 65535) for _ in range(8)]),
    }


PROPERTIES = {
    "typical": "SENSOR_NIC=eth0\nKRT_IP=127.0.0.1\nLISTENER_PORT=9996\nFLOW_HOLDING_DURATION=60\n"
               "CAPTURE_PERIOD=1\nANALYSER_THREADS_COUNT=4\nLOGLEVEL=0\nLOG_SIZE=10\nPACKETS=1000\n"
               "SKIP_PROTOCOLS=6,17\n",
    "edge_layouts": "#DEBUG=false\nLISTENER_PORT = 2055\nKRT_IP = 10.0.0.1\nCAPTURE_PERIOD=2s\n"
                    "TEST_PACKETS=5\nLOG_SIZE_PACKETS=3\nno equals sign here\nFLOW_HOLDING_DURATION=30\n"
                    "SENSOR_NIC=eth1\nQVT_NIC=eth2",
    "crlf": "SENSOR_NIC=eth0\r\nKRT_IP=127.0.0.1\r\nLISTENER_PORT=2055\r\n\r\n",
    "bad_numbers": "LOG_SIZE=0\nLOG_SIZE=4096\nLOG_SIZE=-5\nFLOW_HOLDING_DURATION=2147483648\n"
                   "ANALYSER_THREADS_COUNT=-1\nCAPTURE_PERIOD=abc\nLOGLEVEL=+\nPACKETS=-2147483648\n"
                   "LISTENER_PORT=99999999999999999999\n",
    "repeated_keys": "ANALYSER_THREADS_COUNT=3\nANALYSER_THREADS_COUNT=0\nSKIP_PROTOCOLS=1\nSKIP_PROTOCOLS=\n"
                     "KRT_IP==127.0.0.1=\n",
}

SKIP_PROTOCOLS = {
    "two": "6,17",
    "blanks": " 6 ,\t17 \r\n",
    "blank_inside": "1 7",
    "trailing_comma": "6,",
    "empty_entries": "6,,17,,",
    "leading_comma": ",6,",
    "not_numbers": "tcp,-1,+6,6a",
    "out_of_range": "256,1000,99999999999,4294967302",
    "bounds": "0,255",
    "duplicates": "6,6",
    "leading_zeros": "006,0000017",
    "non_ascii": "6,\xc3\xa9,17",
}


def capture_file(order, magic, snaplen, records):
    out = struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, snaplen, 1)
    for seconds, fraction, caplen, length in records:
        out += struct.pack(order + "IIII", seconds, fraction, caplen, length)
        out += bytes((i * 7) & 0xFF for i in range(caplen))
    return out


def captures():
    two = [(1, 999999, 60, 60), (2, 5, 14, 1514)]
    return {
        "micro_little": capture_file("<", 0xA1B2C3D4, 65535, two),
        "nano_big": capture_file(">", 0xA1B23C4D, 65535, [(0x80000000, 999999999, 60, 60)]),
        "past_snapshot": capture_file("<", 0xA1B2C3D4, 40, [(1, 2, 100, 100), (2, 3, 30, 30)]),
        "cut_in_record": capture_file("<", 0xA1B2C3D4, 65535, two)[:-5],
        "cut_in_header": capture_file(">", 0xA1B2C3D4, 0, two)[:24 + 76 + 9],
    }


def write_all(folder, files, binary):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    for name, content in files.items():
        data = content if binary else content.encode("utf-8")
        with open(os.path.join(path, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    write_all("frame", frames(), True)
    write_all("batch", batches(), True)
    write_all("properties", PROPERTIES, False)
    write_all("skip_protocols", SKIP_PROTOCOLS, False)
    write_all("classic_capture", captures(), True)
