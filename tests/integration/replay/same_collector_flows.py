#!/usr/bin/python3
"""Compares the flows that two collectors stored, each summed per key over its export cycles.

Usage: same_collector_flows.py NFDUMP_OUTPUT_A NFDUMP_OUTPUT_B

Both files: nfdump -q -N -o "fmt:%sa %da %sp %dp %pr %opkt %obyt". Two runs that cut the same
packets into cycles differently store different records and the same sums.
Exit status 0 when the sums agree; otherwise the differences are printed.
"""
import sys


def read(path):
    table = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 7:
                continue
            key = tuple(fields[:5])
            packets, nbytes = table.get(key, (0, 0))
            table[key] = (packets + int(fields[5]), nbytes + int(fields[6]))
    return table


def main():
    first, second = read(sys.argv[1]), read(sys.argv[2])
    problems = ['%s %s %s' % (k, first.get(k), second.get(k))
                for k in sorted(set(first) | set(second)) if first.get(k) != second.get(k)]
    print('%d flows in the first, %d in the second, %d differ' % (len(first), len(second), len(problems)))
    for p in problems[:50]:
        print(p)
    return 1 if problems or not first else 0


if __name__ == '__main__':
    sys.exit(main())
