#!/usr/bin/python3
"""Runs QvtEngine.dll under Wine, the way a Java service runs it, and checks what it leaves.

Usage: dll_cases.py CASE --source DIR --prefix DIR --wine-run SCRIPT
                    --host EXE --engine DLL --replay DLL --replay-no-setbuff DLL

Each case lays out its own folder: the fake-JNI host and QvtEngine.dll, a wpcap.dll beside them
or none, a home folder with its properties file; then it runs the host, which calls start with the
case's argument and stop once a stop file appears, and checks the log records, the files the run
made and, for the replay case, the flows a real collector received.
Exit status 0 when the case passed, 77 when it cannot run here; otherwise what failed is printed.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

LOG_LINE = re.compile(r'^\[[^\]]*\] \| (\S+)\s*\| (.*?)\s*\| (\S+)\s*\| (.*)$')
NPCAP_FOLDER = 'drive_c/windows/system32/Npcap'


class CaseFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CaseFailed(what)


def records(log):
    """(level, category, location, message) of every record in a log file."""
    if not os.path.exists(log):
        return []
    with open(log, encoding='utf-8', errors='replace') as f:
        return [m.groups() for m in (LOG_LINE.match(line.rstrip('\n')) for line in f) if m]


def messages(log):
    return [r[3] for r in records(log)]


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise CaseFailed('timed out waiting for ' + what)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def properties(nic, port, extra='', holding=2):
    return ('SENSOR_NIC=%s\nKRT_IP=127.0.0.1\nLISTENER_PORT=%d\nFLOW_HOLDING_DURATION=%d\nCAPTURE_PERIOD=1\n'
            'ANALYSER_THREADS_COUNT=4\n%s' % (nic, port, holding, extra))


class Wine:
    def __init__(self, args):
        self.args = args
        self.prefix = os.path.abspath(args.prefix)
        self.drive_c = os.path.join(self.prefix, 'drive_c')

    def path(self, linux_path):
        """The Windows form of a Linux path: on drive C: inside the prefix, else on Z:."""
        linux_path = os.path.abspath(linux_path)
        if linux_path == self.drive_c or linux_path.startswith(self.drive_c + '/'):
            return 'C:' + (linux_path[len(self.drive_c):].replace('/', '\\') or '\\')
        return 'Z:' + linux_path.replace('/', '\\')

    def warm(self):
        subprocess.run([self.args.wine_run, self.prefix, 'cmd', '/c', 'rem'], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=300)


class Case:
    """One run of the host in a folder of its own: host.exe, QvtEngine.dll and maybe wpcap.dll."""

    def __init__(self, wine, name, wpcap):
        self.wine = wine
        self.args = wine.args
        self.folder = os.path.join(wine.drive_c, 'qvt-cases', name)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.bin = os.path.join(self.folder, 'bin')
        os.makedirs(self.bin)
        shutil.copy(self.args.host, os.path.join(self.bin, 'qvt_jni_host.exe'))
        shutil.copy(self.args.engine, os.path.join(self.bin, 'QvtEngine.dll'))
        if wpcap:
            shutil.copy(wpcap, os.path.join(self.bin, 'wpcap.dll'))
        self.stop_file = os.path.join(self.folder, 'stop-now')
        self.environment = {}
        self.process = None

    def start(self, argument, cwd=None):
        env = dict(os.environ)
        env.update(self.environment)
        env['LC_ALL'] = 'C.UTF-8'
        command = [self.args.wine_run, self.wine.prefix, os.path.join(self.bin, 'qvt_jni_host.exe'),
                   self.wine.path(os.path.join(self.bin, 'QvtEngine.dll')), argument, self.wine.path(self.stop_file),
                   '120']
        self.output = open(os.path.join(self.folder, 'host-output.txt'), 'w+')
        self.process = subprocess.Popen(command, cwd=cwd or self.folder, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=subprocess.STDOUT)

    def stop(self):
        write(self.stop_file, '')

    def finish(self, limit=120):
        try:
            status = self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise CaseFailed('the host did not end within %d s' % limit)
        self.output.seek(0)
        text = self.output.read()
        self.output.close()
        # Under Wine a process that crashes can still end with status 0: the host's last word counts.
        # A run that cannot go on returns from start by itself.
        returned = 'start returned after stop' in text or 'start returned by itself' in text
        check(status == 0 and returned, 'host exit status %d: %s' % (status, text.strip()))
        return text

    def run_until_message(self, argument, log, text, cwd=None, limit=60):
        """Starts, waits for a record holding `text` in `log`, stops, and waits for the host."""
        self.start(argument, cwd)
        try:
            wait_for(lambda: any(text in m for m in messages(log)) or self.process.poll() is not None, limit,
                     repr(text) + ' in ' + log)
        finally:
            self.stop()
        self.finish()
        check(any(text in m for m in messages(log)), 'no record holding %r in %s' % (text, log))


def expect_no_failures(log):
    bad = [r for r in records(log) if r[0] in ('ERROR', 'EXCEPTION')]
    check(not bad, 'unexpected records: %s' % bad)


def expect_loaded_from(log, path):
    text = 'Packet capture library loaded from : ' + path
    check(text in messages(log), 'no record %r; library records: %s' %
          (text, [m for m in messages(log) if 'library' in m]))


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def udp_queue(port):
    """The receive queue of the UDP socket bound to 127.0.0.1:port, or None when none is bound."""
    wanted = '0100007F:%04X' % port
    with open('/proc/net/udp') as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == wanted:
                return int(fields[4].split(':')[1], 16)
    return None


class Nfcapd:
    def __init__(self, folder):
        self.folder = os.path.join(folder, 'nfcapd')
        os.makedirs(self.folder, exist_ok=True)
        for _ in range(3):
            self.port = free_udp_port()
            self.process = subprocess.Popen(['nfcapd', '-b', '127.0.0.1', '-p', str(self.port), '-w', self.folder,
                                             '-t', '3600'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None and udp_queue(self.port) is None:
                time.sleep(0.01)
            if self.process.poll() is None and udp_queue(self.port) is not None:
                return
            self.process.kill()
            self.process.wait()
        raise CaseFailed('nfcapd did not start')

    def stop(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (udp_queue(self.port) or 0) > 0:
            time.sleep(0.01)
        time.sleep(0.1)
        self.process.terminate()
        self.process.wait(timeout=30)

    def nfdump(self, *args):
        return subprocess.run(['nfdump', '-R', self.folder] + list(args), capture_output=True, text=True, timeout=60)


def python(*args):
    return subprocess.run(['/usr/bin/python3'] + list(args), capture_output=True, text=True, timeout=300)


# The cases -------------------------------------------------------------------------------------


def case_replay_exports_every_flow(wine):
    """A home folder with a space, a non-ASCII letter and several backslashes, the replay wpcap.dll
    beside the host, a few seconds of every kind of traffic: nfcapd on 127.0.0.1 stores exactly the
    oracle's flows, and the statistics files count every packet once."""
    for tool in ('nfcapd', 'nfdump'):
        if not shutil.which(tool):
            print(tool + ' is not installed')
            return 77
    case = Case(wine, 'replay', wine.args.replay)
    home = os.path.join(case.folder, 'Quorvane H\u00e4user', 'service')
    capture = os.path.join(case.folder, 'mixed.pcap')
    packets = 3000
    made = python(os.path.join(wine.args.source, 'tests/data/make_mixed_capture.py'), capture, str(packets), '300',
                  '7')
    check(made.returncode == 0, made.stderr)
    oracle = python(os.path.join(wine.args.source, 'tests/oracle/flow_oracle.py'), capture, '0')
    check(oracle.returncode == 0, oracle.stderr)
    oracle_file = os.path.join(case.folder, 'oracle.txt')
    write(oracle_file, oracle.stdout)

    collector = Nfcapd(case.folder)
    try:
        write(os.path.join(home, 'conf/sensor/Conf.properties'), properties(wine.path(capture), collector.port))
        os.makedirs(os.path.join(home, 'logs'))
        # A few seconds of traffic: several batches and export cycles. The stop comes once the
        # replay has handed over its last record.
        case.environment['QVT_REPLAY_RATE'] = '1000'
        case.environment['QVT_REPLAY_DONE'] = wine.path(case.stop_file)
        case.start(wine.path(home) + '\\1000')
        case.finish()
    finally:
        collector.stop()

    log = os.path.join(home, 'logs/QVTLog.log')
    expect_no_failures(log)
    expect_loaded_from(log, wine.path(os.path.join(case.bin, 'wpcap.dll')))
    said = messages(log)
    for text in ('Buffer size is set to : 268435456 bytes.', 'Buffer set successfully.', 'Packet capture started.'):
        check(text in said, 'no record %r' % text)
    trial = [m for m in said if m.startswith('Number of packets dispatched is : ')]
    check(len(trial) == 1 and 0 < int(trial[0].split(' : ')[1]) < packets, 'trial read records %s' % trial)
    cycles = said.count('Grouped hashmaps and sent flows.')
    check(cycles >= 2, 'only %d export cycles' % cycles)
    check(not [m for m in said if m.startswith('Error setting buffer size')], 'a buffer size was refused')

    flows = collector.nfdump('-q', '-N', '-o', 'fmt:%sa %da %sp %dp %pr %opkt %obyt')
    check(flows.returncode == 0, flows.stderr)
    stored = os.path.join(case.folder, 'nfdump.txt')
    write(stored, flows.stdout)
    compared = python(os.path.join(wine.args.source, 'tests/integration/e2e/compare_collector_flows.py'), oracle_file,
                      stored)
    print(compared.stdout.strip())
    check(compared.returncode == 0, 'the collector and the oracle differ:\n' + compared.stdout + compared.stderr)
    check('Sequence failures: 0\n' in collector.nfdump('-I').stdout, 'the collector counted sequence failures')

    # Every packet was counted once, in the statistics files of the work folder.
    totals = [0, 0]
    work = os.path.join(home, 'QVT/FlowTemp')
    for name in os.listdir(work):
        with open(os.path.join(work, name)) as f:
            fields = [int(x) for x in f.read().strip().split(',')]
        totals[0] += fields[2]
        totals[1] += fields[3]
    ip_packets = int(oracle.stdout.split()[3])
    check(totals == [packets, ip_packets], 'statistics files count %s, expected %s' % (totals, [packets, ip_packets]))
    return 0


def case_buffer_ladder_and_filter(wine):
    """A driver that takes no more than 8 MiB: five refusals in order, then 8 MiB. A filter the
    library cannot compile leaves the capture running unfiltered, after one warning."""
    case = Case(wine, 'ladder', wine.args.replay)
    capture = os.path.join(case.folder, 'small.pcap')
    made = python(os.path.join(wine.args.source, 'tests/data/make_mixed_capture.py'), capture, '40', '5', '3')
    check(made.returncode == 0, made.stderr)
    home = os.path.join(case.folder, 'home')
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(('127.0.0.1', 0))
        write(os.path.join(home, 'conf/sensor/Conf.properties'),
              properties(wine.path(capture), listener.getsockname()[1], 'SKIP_PROTOCOLS=47\n'))
        os.makedirs(os.path.join(home, 'logs'))
        case.environment['QVT_REPLAY_MAX_BUFFER'] = str(8 * 1048576)
        case.environment['QVT_REPLAY_DONE'] = wine.path(case.stop_file)
        case.start(wine.path(home) + '\\7')
        case.finish()

    log = os.path.join(home, 'logs/QVTLog.log')
    buffer_records = [(r[0], r[3]) for r in records(log) if 'uffer' in r[3]]
    expected = [('WARNING', 'Error setting buffer size: the driver refused a kernel buffer of %d bytes' % (mib << 20))
                for mib in (256, 128, 64, 32, 16)]
    expected += [('INFO', 'Buffer size is set to : 8388608 bytes.'), ('INFO', 'Buffer set successfully.')]
    check(buffer_records == expected, 'buffer records %s' % buffer_records)
    filter_records = [(r[0], r[3]) for r in records(log) if 'ilter' in r[3]]
    check(filter_records == [
        ('INFO', 'Filter expression generated for skippingProtocols is : not (ip proto 47) and not (ip6 proto 47)'),
        ('WARNING', 'Error compiling filter : the replay library compiles no filters, filterExpression is : '
         'not (ip proto 47) and not (ip6 proto 47), Proceeding without filter for skippingProtocols.')],
        'filter records %s' % filter_records)
    check('Number of packets dispatched is : 40' in messages(log), 'the trial read did not take the capture')
    expect_no_failures(log)
    return 0


def case_missing_library(wine, wpcap, missing):
    """No usable wpcap.dll: one ERROR record naming what is missing, no device record, and the
    run ends by itself in order, its last record saying why."""
    case = Case(wine, 'missing-' + missing.replace('.', '-'), wpcap)
    home = os.path.join(case.folder, 'home')
    write(os.path.join(home, 'conf/sensor/Conf.properties'), properties('eth0', 9, holding=1))
    os.makedirs(os.path.join(home, 'logs'))
    log = os.path.join(home, 'logs/QVTLog.log')
    case.run_until_message(wine.path(home) + '\\1000', log,
                           'The run ends: the packet capture library cannot be loaded : ')
    check(records(log)[-1][:2] == ('ERROR', 'MAIN'), 'last record %s' % (records(log)[-1],))
    errors = [r for r in records(log) if r[0] == 'ERROR' and r[1] == 'PRODUCER']
    check(len(errors) == 1 and missing in errors[0][3], 'error records %s' % errors)
    check(not [m for m in messages(log) if m.startswith('NIC selected is')], 'the device was tried')
    check('Packet capture started.' not in messages(log), 'capture started without a library')
    # The sender ends as in every run, and a run that captured nothing exports nothing.
    before_end = records(log)[-2]
    check((before_end[0], before_end[1], before_end[3]) ==
          ('INFO', 'SENDER', 'Stop packet capture is set to true, stopping sender thread.'),
          'record before the end %s' % (before_end,))
    check(not os.path.exists(os.path.join(home, 'QVT/FlowTemp/temp_1.txt')),
          'a run that captured nothing wrote a statistics file')
    print(errors[0][3])
    return 0


def case_npcap_folder_first(wine):
    """A wpcap.dll in System32\\Npcap is taken before the one beside the program (here one that
    lacks pcap_setbuff and would fail)."""
    npcap = os.path.join(wine.prefix, NPCAP_FOLDER)
    os.makedirs(npcap, exist_ok=True)
    shutil.copy(wine.args.replay, os.path.join(npcap, 'wpcap.dll'))
    try:
        case = Case(wine, 'npcap', wine.args.replay_no_setbuff)
        capture = os.path.join(case.folder, 'small.pcap')
        made = python(os.path.join(wine.args.source, 'tests/data/make_mixed_capture.py'), capture, '20', '4', '5')
        check(made.returncode == 0, made.stderr)
        home = os.path.join(case.folder, 'home')
        write(os.path.join(home, 'conf/sensor/Conf.properties'), properties(wine.path(capture), 9))
        os.makedirs(os.path.join(home, 'logs'))
        log = os.path.join(home, 'logs/QVTLog.log')
        case.run_until_message(wine.path(home) + '\\1000', log, 'Packet capture started.')
        expect_loaded_from(log, 'C:\\windows\\system32\\Npcap\\wpcap.dll')
    finally:
        shutil.rmtree(npcap, ignore_errors=True)
    return 0


# Argument cuts: the argument made from the home folder, and where the run's files belong: in the
# home folder, or nowhere when the cut leaves no folder (the start is refused; the current folder
# is never taken for a home, and neither folder is touched). An argument of backslashes only makes the home
# folder the root of the current drive, which Wine takes for the build machine's own root (a path
# that begins with '/' is a Unix path there): its cut is checked in the platform tests instead.
CUTS = {
    'trailing-backslash': (lambda home: home + '\\', 'home'),
    'several-backslashes': (lambda home: home + '\\1000', 'home'),
    'no-backslash': (lambda home: '1000', 'refused'),
    'forward-slashes-only': (lambda home: home.replace('\\', '/') + '/1000', 'refused'),
}


def case_argument_cut(wine, cut):
    """The home folder is the argument up to its last backslash; forward slashes play no part.
    The properties file is read, the log written and the work folder made under it."""
    make_argument, where = CUTS[cut]
    case = Case(wine, 'cut-' + cut, wine.args.replay)
    home = os.path.join(case.folder, 'deep', 'er', 'home')
    cwd = os.path.join(case.folder, 'cwd')
    base, other = (home, cwd) if where == 'home' else (cwd, home)
    for folder in (home, cwd):
        os.makedirs(os.path.join(folder, 'logs'))
        write(os.path.join(folder, 'QVT', 'FlowTemp', 'temp_1.txt'), 'from an earlier run\n')
    # A device that no capture file backs: the NIC record shows that the settings were read here.
    nic = 'absent-' + cut
    write(os.path.join(base, 'conf/sensor/Conf.properties'), properties(nic, 9))
    if where == 'refused':
        write(os.path.join(other, 'conf/sensor/Conf.properties'), properties(nic, 9))
        case.start(make_argument(wine.path(home)), cwd)
        text = case.finish()
        check('no home folder given' in text, 'no refusal on standard error: %s' % text.strip())
        for folder in (home, cwd):
            check(not os.path.exists(os.path.join(folder, 'logs/QVTLog.log')), 'a log in ' + folder)
            check(not os.path.exists(os.path.join(folder, 'QVT.lock')), 'a lock file in ' + folder)
            check(open(os.path.join(folder, 'QVT/FlowTemp/temp_1.txt')).read() == 'from an earlier run\n',
                  'the work folder of %s was touched' % folder)
        return 0
    log = os.path.join(base, 'logs/QVTLog.log')
    case.run_until_message(make_argument(wine.path(home)), log,
                           'NIC selected is : \\Device\\NPF_' + nic + ', error buffer is : ', cwd)

    check(not os.path.exists(os.path.join(other, 'logs/QVTLog.log')), 'a log in ' + other)
    check(os.path.exists(os.path.join(other, 'QVT/FlowTemp/temp_1.txt')), 'the work folder of %s is gone' % other)
    stale = os.path.join(base, 'QVT/FlowTemp/temp_1.txt')
    check(os.path.isdir(os.path.dirname(stale)), 'no work folder in ' + base)
    check(not os.path.exists(stale) or open(stale).read() != 'from an earlier run\n',
          'the work folder was not made afresh')
    win_home = wine.path(home) + '\\' if where == 'home' else ''
    commands = [r[3] for r in records(log) if r[3].startswith('Command to ')]
    check(commands == ['Command to remove FlowTemp folder is : rmdir "%sQVT\\FlowTemp\\" /S /Q' % win_home,
                       'Command to remove QVT folder is : rmdir "%sQVT\\" /S /Q' % win_home,
                       'Command to make FlowTemp folder is : mkdir "%sQVT\\FlowTemp\\"' % win_home],
          'work-folder records %s' % commands)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('case')
    for option in ('source', 'prefix', 'wine-run', 'host', 'engine', 'replay', 'replay-no-setbuff'):
        parser.add_argument('--' + option, required=True)
    args = parser.parse_args()
    wine = Wine(args)
    if os.path.exists(os.path.join(wine.prefix, NPCAP_FOLDER)) and args.case != 'npcap-folder-first':
        print('a wpcap.dll is left in the prefix\'s Npcap folder')
        return 1
    wine.warm()
    cases = {
        'replay-exports-every-flow': lambda: case_replay_exports_every_flow(wine),
        'buffer-ladder-and-filter': lambda: case_buffer_ladder_and_filter(wine),
        'no-wpcap': lambda: case_missing_library(wine, None, 'wpcap.dll'),
        'wpcap-without-setbuff': lambda: case_missing_library(wine, args.replay_no_setbuff, 'pcap_setbuff'),
        'npcap-folder-first': lambda: case_npcap_folder_first(wine),
    }
    for cut in CUTS:
        cases['cut-' + cut] = lambda cut=cut: case_argument_cut(wine, cut)
    if args.case not in cases:
        print('unknown case ' + args.case + '; cases: ' + ' '.join(cases))
        return 2
    try:
        return cases[args.case]()
    except CaseFailed as failure:
        print('FAILED: %s' % failure)
        return 1


if __name__ == '__main__':
    sys.exit(main())
