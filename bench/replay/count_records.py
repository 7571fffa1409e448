#!/usr/bin/python3
"""A NetFlow v9 collector that only counts: data records, data and template datagrams.

Usage: count_records.py PORT_FILE

Binds 127.0.0.1 on a free port, written to PORT_FILE, with a receive buffer of 1 GiB (forced
past the system's limit, as root) so that a whole cycle sent back to back fits while it reads.
On SIGTERM it reads what is still queued and prints "records datagrams templates".
"""
import os
import signal
import socket
import struct
import sys

stopping = False


def stop(_signum, _frame):
    global stopping
    stopping = True


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    so_rcvbufforce = getattr(socket, "SO_RCVBUFFORCE", 33)
    try:
        sock.setsockopt(socket.SOL_SOCKET, so_rcvbufforce, 1 << 30)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 30)
    sock.bind(("127.0.0.1", 0))
    with open(sys.argv[1] + ".part", "w") as f:
        f.write("127.0.0.1:%d\n" % sock.getsockname()[1])
    os.replace(sys.argv[1] + ".part", sys.argv[1])
    signal.signal(signal.SIGTERM, stop)
    sock.settimeout(0.2)
    records = datagrams = templates = 0
    buffer = bytearray(65536)
    while True:
        try:
            size = sock.recv_into(buffer)
        except socket.timeout:
            if stopping:
                break
            continue
        except InterruptedError:
            continue
        if size < 24:
            continue
        datagrams += 1
        count, flowset = struct.unpack_from("!H", buffer, 2)[0], struct.unpack_from("!H", buffer, 20)[0]
        if flowset == 0:
            templates += 1
        else:
            records += count
    print(records, datagrams, templates)


if __name__ == "__main__":
    main()
