#!/usr/bin/python3
"""Runs every capture of a folder through the C++ dump tool and the Python oracle, for each batch
size given, and reports every capture whose per-flow totals differ.

Usage: compare_flow_totals.py DUMP_TOOL CORPUS_FOLDER [--ip] BATCH_SIZE...
(--ip: flows count the IP packets' lengths, not the frames'.)
(QVT_CORPUS_DIR, when set, names the folder instead.)
Exit status: 0 all agree, 1 a difference or a failed run, 77 no corpus folder (skipped).
"""

import concurrent.futures
import difflib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    return done.returncode, done.stdout, done.stderr


def main():
    tool, folder, sizes = sys.argv[1], sys.argv[2], sys.argv[3:]
    mode = []
    if sizes and sizes[0] == '--ip':
        mode, sizes = ['ip'], sizes[1:]
    folder = os.environ.get('QVT_CORPUS_DIR') or folder
    if not os.path.isdir(folder):
        print('no capture folder at %s: skipped' % folder)
        return SKIPPED
    captures = sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith('.pcap'))
    if not captures:
        print('no captures in %s: skipped' % folder)
        return SKIPPED

    def compare(capture, size):
        name = '%s (batches of %s%s)' % (os.path.basename(capture), size, ', IP bytes' if mode else '')
        tool_status, tool_out, tool_err = run([tool, capture, size] + mode)
        oracle_status, oracle_out, oracle_err = run(
            ['/usr/bin/python3', os.path.join(HERE, 'flow_oracle.py'), capture, size] + mode)
        if tool_status != 0 or oracle_status != 0:
            return 'FAILED %s: tool exit %d, oracle exit %d\n%s%s' % (name, tool_status, oracle_status,
                                                                     tool_err[-4000:], oracle_err[-4000:])
        if tool_out != oracle_out:
            diff = difflib.unified_diff(oracle_out.splitlines(), tool_out.splitlines(), 'oracle', 'engine',
                                        lineterm='')
            return 'DIFFERS %s\n' % name + ''.join('  %s\n' % line for line in list(diff)[:40])
        return None

    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        jobs = [pool.submit(compare, capture, size) for capture in captures for size in sizes]
        for job in jobs:
            problem = job.result()
            if problem is None:
                passed += 1
            else:
                failed += 1
                sys.stdout.write(problem)
    print('%d passed, %d failed' % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
