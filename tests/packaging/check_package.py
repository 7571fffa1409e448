#!/usr/bin/env python3
"""Builds the Debian package and the install of a build, and checks them as an operator would,
without installing anything on this machine: the package's name, dependencies, contents and
lintian's verdict; the package unpacked into a folder, its program's --version and a replay to a
collector on loopback, its jar loading its own library into a JVM; the service unit through
systemd-analyze; `cmake --install` into a prefix.

Usage: check_package.py BUILD_DIR SOURCE_DIR VERSION JAVA WORK_DIR
"""

import os
import re
import shutil
import socket
import subprocess
import sys

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(*command, **options):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=120, **options)


def verify_unit(unit_text, work, binary):
    """systemd-analyze verify on the unit, with ExecStart pointing at the program under test."""
    folder = os.path.join(work, "unit-" + str(abs(hash(binary))))
    os.makedirs(folder, exist_ok=True)
    unit = os.path.join(folder, "qvt-engine@.service")
    with open(unit, "w", encoding="utf-8") as f:
        f.write(re.sub(r"^ExecStart=\S+", "ExecStart=" + binary, unit_text, flags=re.MULTILINE))
    result = run("systemd-analyze", "verify", "--man=no", "qvt-engine@sensor1.service", cwd=folder)
    check(result.returncode == 0 and not result.stderr.strip(), "systemd-analyze verify: " + result.stderr)


def replay_to_loopback(program, capture):
    """A replay of the capture into a socket of ours; returns the NetFlow datagrams received."""
    collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    collector.bind(("127.0.0.1", 0))
    collector.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    port = collector.getsockname()[1]
    result = run(program, "replay", capture, "--collector", "127.0.0.1:%d" % port)
    check(result.returncode == 0, "replay exit status %d: %s" % (result.returncode, result.stderr))
    collector.setblocking(False)
    datagrams = []
    while True:
        try:
            datagrams.append(collector.recv(65536))
        except BlockingIOError:
            break
    collector.close()
    return datagrams


def main():
    build, source, version, java, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    # The package.
    packed = run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", os.path.join(work, "cpack"))
    if not check(packed.returncode == 0, "cpack: " + packed.stdout + packed.stderr):
        return
    deb = os.path.join(work, "cpack", "qvt-engine_%s_amd64.deb" % version)
    if not check(os.path.isfile(deb), "no " + deb):
        return
    depends = run("dpkg-deb", "-f", deb, "Depends").stdout
    # The binaries load libpcap at run time: the package names it itself, under either of its names.
    check(re.search(r"(^|, )libpcap0\.8 \| libpcap0\.8t64(,|$)", depends.strip()), "Depends lacks libpcap0.8: " + depends)
    check(re.search(r"(^|, )libc6 \(>= [0-9.]+\)", depends), "Depends lacks libc6: " + depends)
    contents = run("dpkg-deb", "-c", deb).stdout
    for path in ("./usr/bin/qvt-engine", "./usr/lib/libQvtEngine.so", "./usr/share/java/qvt-engine-jni.jar",
                 "./usr/share/java/qvt-engine-jni-%s.jar" % version, "./usr/share/man/man8/qvt-engine.8.gz",
                 "./usr/lib/systemd/system/qvt-engine@.service", "./usr/lib/sysusers.d/qvt-engine.conf",
                 "./usr/share/doc/qvt-engine/copyright", "./usr/share/doc/qvt-engine/examples/Conf.properties"):
        check(re.search(r" " + re.escape(path) + r"( ->|$)", contents, re.MULTILINE), "the package lacks " + path)
    lintian = run("lintian", "--fail-on", "error", deb)
    check(lintian.returncode == 0, "lintian: " + lintian.stdout + lintian.stderr)

    # Unpacked into a folder of its own, never onto this machine.
    root = os.path.join(work, "root")
    check(run("dpkg", "-x", deb, root).returncode == 0, "dpkg -x failed")
    program = os.path.join(root, "usr/bin/qvt-engine")
    shown = run(program, "--version")
    check(shown.returncode == 0 and shown.stdout.startswith("qvt-engine " + version), "--version: " + shown.stdout)
    datagrams = replay_to_loopback(program, os.path.join(source, "tests/data/demo.pcap"))
    check(datagrams and all(d[:2] == b"\x00\x09" for d in datagrams),
          "the replay sent %d datagrams, not all NetFlow v9" % len(datagrams))

    # The installed jar (the plain name, a link) loads the library it carries into a JVM.
    home = os.path.join(work, "jvm-home")
    os.makedirs(os.path.join(home, "logs"))
    jvm = run(java, "-Djava.io.tmpdir=" + work, "-cp", os.path.join(root, "usr/share/java/qvt-engine-jni.jar"),
              "com.quorvane.qvt.jni.QvtRunner", "-", home + "/1000", os.path.join(home, "logs/QVTLog.log"),
              "Error in reading the configFile, stopping packet capture.", "stop", "60")
    check(jvm.returncode == 0 and "QvtRunner: loaded " + work in jvm.stdout, "JVM: " + jvm.stdout + jvm.stderr)

    with open(os.path.join(root, "usr/lib/systemd/system/qvt-engine@.service"), encoding="utf-8") as f:
        unit = f.read()
    check("\nExecStart=/usr/bin/qvt-engine run /var/lib/qvt-engine/%i\n" in unit, "ExecStart: " + unit)
    verify_unit(unit, work, program)

    # cmake --install into a prefix: every file in its place, the unit naming the program there.
    prefix = os.path.join(work, "prefix")
    installed = run("cmake", "--install", build, "--prefix", prefix)
    check(installed.returncode == 0, "cmake --install: " + installed.stderr)
    for path in ("bin/qvt-engine", "lib/libQvtEngine.so", "share/java/qvt-engine-jni.jar",
                 "share/man/man8/qvt-engine.8.gz", "lib/systemd/system/qvt-engine@.service"):
        check(os.path.exists(os.path.join(prefix, path)), "cmake --install put no " + path)
    with open(os.path.join(prefix, "lib/systemd/system/qvt-engine@.service"), encoding="utf-8") as f:
        unit = f.read()
    check("\nExecStart=%s/bin/qvt-engine run " % prefix in unit, "prefix unit ExecStart: " + unit)
    verify_unit(unit, work, os.path.join(prefix, "bin/qvt-engine"))


if __name__ == "__main__":
    try:
        main()
    finally:
        for failure in failures:
            print("FAIL: " + failure)
    sys.exit(1 if failures else 0)
