#!/usr/bin/python3
"""Compares the first and last packet times a collector stored with the oracle's, per flow.

Usage: compare_collector_times.py ORACLE_OUTPUT STORED TOLERANCE_SECONDS

ORACLE_OUTPUT: what tests/oracle/flow_oracle.py printed for the capture (one batch).
STORED: one line per stored record, "src dst srcPort dstPort protocol first last", the times in
seconds since 1970 (fractions allowed) or as "YYYY-MM-DD HH:MM:SS.mmm" in UTC. The records of one flow are taken together: the earliest
first and the latest last. ICMP is keyed without ports, as in compare_collector_flows.py.
Exit status 0 when every flow's times agree within the tolerance; otherwise the differences are
printed.
"""
import calendar
import sys
import time

from compare_collector_flows import ORACLE_LINE, key

TIMES = __import__('re').compile(r'first (\d+)\.(\d{6}) last (\d+)\.(\d{6})')


def widen(table, k, first, last):
    have = table.get(k)
    table[k] = (first, last) if have is None else (min(have[0], first), max(have[1], last))


def read_oracle(path):
    table = {}
    with open(path) as f:
        for line in f:
            m = ORACLE_LINE.match(line.strip())
            t = TIMES.search(line)
            if m and t:
                _, src, sport, dst, dport, proto, _, _ = m.groups()
                first = int(t.group(1)) + int(t.group(2)) / 1e6
                last = int(t.group(3)) + int(t.group(4)) / 1e6
                widen(table, key(src, dst, sport, dport, proto), first, last)
    return table


def utc_seconds(date, clock):
    whole, _, fraction = clock.partition('.')
    seconds = calendar.timegm(time.strptime(date + ' ' + whole, '%Y-%m-%d %H:%M:%S'))
    return seconds + (float('0.' + fraction) if fraction else 0.0)


def read_stored(path):
    table = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 9:
                first, last = utc_seconds(fields[5], fields[6]), utc_seconds(fields[7], fields[8])
            elif len(fields) == 7:
                first, last = float(fields[5]), float(fields[6])
            else:
                continue
            src, dst, sport, dport, proto = fields[:5]
            widen(table, key(src, dst, sport.split('.')[0], dport.split('.')[0], proto), first, last)
    return table


def main():
    oracle = read_oracle(sys.argv[1])
    stored = read_stored(sys.argv[2])
    tolerance = float(sys.argv[3])
    problems = []
    for k in sorted(set(oracle) | set(stored), key=str):
        want, have = oracle.get(k), stored.get(k)
        # A float's rounding of a time in milliseconds is far below the tolerance.
        if want is None or have is None or abs(want[0] - have[0]) > tolerance + 1e-6 or \
                abs(want[1] - have[1]) > tolerance + 1e-6:
            problems.append('%s oracle %s collector %s' % (k, want, have))
    print('%d flows in the oracle, %d at the collector, %d differ by more than %s s' %
          (len(oracle), len(stored), len(problems), tolerance))
    for p in problems[:50]:
        print(p)
    return 1 if problems or not oracle else 0


if __name__ == '__main__':
    sys.exit(main())
