#!/usr/bin/python3
"""Compares the flows a collector stored with the oracle's per-flow totals of the same capture.

Usage: compare_collector_flows.py ORACLE_OUTPUT NFDUMP_OUTPUT

ORACLE_OUTPUT: what tests/oracle/flow_oracle.py printed for the capture (one batch).
NFDUMP_OUTPUT: nfdump -q -N -o "fmt:%sa %da %sp %dp %pr %opkt %obyt" over everything stored.
The collector's records of one flow (one per export cycle) are summed per key. ICMP is keyed
without ports, since collectors show its type and code in their own way.
Exit status 0 when both agree; otherwise the differences are printed.
"""
import ipaddress
import re
import sys

ORACLE_LINE = re.compile(r'^(\S+) (\S+):(\d+) > (\S+):(\d+) proto (\d+) .*\| packets (\d+) bytes (\d+)')


def key(src, dst, sport, dport, proto):
    src = ipaddress.ip_address(src)
    dst = ipaddress.ip_address(dst)
    proto = int(proto)
    if proto in (1, 58):
        return (str(src), str(dst), 0, 0, proto)
    return (str(src), str(dst), int(sport), int(dport), proto)


def add(table, k, packets, nbytes):
    have = table.get(k, (0, 0))
    table[k] = (have[0] + packets, have[1] + nbytes)


def read_oracle(path):
    table = {}
    with open(path) as f:
        for line in f:
            m = ORACLE_LINE.match(line.strip())
            if m:
                _, src, sport, dst, dport, proto, packets, nbytes = m.groups()
                add(table, key(src, dst, sport, dport, proto), int(packets), int(nbytes))
    return table


def read_nfdump(path):
    table = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 7:
                continue
            src, dst, sport, dport, proto, packets, nbytes = fields
            sport = sport.split('.')[0]
            dport = dport.split('.')[0]
            add(table, key(src, dst, sport, dport, proto), int(packets), int(nbytes))
    return table


def main():
    oracle = read_oracle(sys.argv[1])
    stored = read_nfdump(sys.argv[2])
    problems = []
    for k in sorted(set(oracle) | set(stored), key=str):
        if oracle.get(k) != stored.get(k):
            problems.append('%s oracle %s collector %s' % (k, oracle.get(k), stored.get(k)))
    print('%d flows in the oracle, %d at the collector, %d differ' % (len(oracle), len(stored), len(problems)))
    for p in problems[:50]:
        print(p)
    return 1 if problems or not oracle else 0


if __name__ == '__main__':
    sys.exit(main())
