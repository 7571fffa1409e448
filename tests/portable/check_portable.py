#!/usr/bin/python3
"""Checks the released Linux binaries of build/package as the oldest supported system would see
them, without installing anything on this machine:

- the package's qvt-engine and libQvtEngine.so and the jar's library need only glibc's own parts
  (objdump -p), no symbol version above the stated floor and no shared C++ runtime (objdump -T),
  and the libraries export only the JNI functions;
- the package's Depends and lintian's verdict;
- under the glibc 2.17 system's own loader, with a libpcap.so.1 built by its C compiler (the
  replay double, tests/portable/replay_libpcap.c): `qvt-engine --version`, a replay whose flows at
  nfcapd equal the flow oracle's, a small C host that dlopens each library and finds the JNI
  functions, and a libpcap.so.1 that is no library or lacks a function, refused with its name.

Usage: check_portable.py PACKAGE_DIR SOURCE_DIR VERSION GLIBC_FLOOR GLIBC217_DIR WORK_DIR
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import zipfile

failures = []
JNI_FUNCTIONS = set()  # what the library's version script exports, read at the start
GLIBC_PARTS = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2"}


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(*command, **options):
    options.setdefault("timeout", 120)
    return subprocess.run(list(command), capture_output=True, text=True, **options)


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def check_binary(path, floor, library):
    needed = set(re.findall(r"^\s*NEEDED\s+(\S+)", run("objdump", "-p", path).stdout, re.MULTILINE))
    check(needed and needed <= GLIBC_PARTS, "%s needs %s; only glibc's parts may be" % (path, sorted(needed)))
    symbols = run("objdump", "-T", path).stdout
    check(not re.search(r"GLIBCXX_|CXXABI_|GCC_\d", symbols), "%s needs the shared C++ runtime" % path)
    versions = {version_tuple(v) for v in re.findall(r"GLIBC_(\d+(?:\.\d+)+)", symbols)}
    check(versions and max(versions) <= version_tuple(floor),
          "%s needs GLIBC_%s, newer than %s" % (path, ".".join(map(str, max(versions or {(0,)}))), floor))
    if library:
        defined = {line.split()[-1] for line in symbols.splitlines()
                   if re.match(r"^[0-9a-f]{16}\s", line) and "*UND*" not in line}
        check(defined == JNI_FUNCTIONS, "%s exports %s" % (path, sorted(defined - JNI_FUNCTIONS)))


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def replay_equals_oracle(loader, program, capture, source, work):
    """A replay under the old loader into nfcapd; its flows against the oracle's."""
    flows = os.path.join(work, "nfcapd")
    os.makedirs(flows)
    port = free_udp_port()
    nfcapd = subprocess.Popen(["nfcapd", "-b", "127.0.0.1", "-p", str(port), "-w", flows, "-t", "3600"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 10
        while time.time() < deadline and ":%04X " % port not in open("/proc/net/udp").read():
            time.sleep(0.01)
        replay = run(*loader, program, "replay", capture, "--collector", "127.0.0.1:%d" % port)
        check(replay.returncode == 0, "replay under glibc 2.17: status %d: %s" % (replay.returncode, replay.stderr))
        time.sleep(0.5)
    finally:
        nfcapd.terminate()
        nfcapd.wait(timeout=30)
    stored = run("nfdump", "-R", flows, "-q", "-N", "-o", "fmt:%sa %da %sp %dp %pr %opkt %obyt")
    oracle = run("/usr/bin/python3", os.path.join(source, "tests/oracle/flow_oracle.py"), capture, "0")
    check(stored.returncode == 0 and oracle.returncode == 0, "nfdump or the oracle failed: " + stored.stderr + oracle.stderr)
    with open(os.path.join(work, "stored.txt"), "w") as f:
        f.write(stored.stdout)
    with open(os.path.join(work, "oracle.txt"), "w") as f:
        f.write(oracle.stdout)
    compared = run("/usr/bin/python3", os.path.join(source, "tests/integration/e2e/compare_collector_flows.py"),
                   os.path.join(work, "oracle.txt"), os.path.join(work, "stored.txt"))
    check(compared.returncode == 0 and stored.stdout.strip(),
          "the replay's flows under glibc 2.17 differ from the oracle's: " + compared.stdout + compared.stderr)


def main():
    package, source, version, floor, glibc217, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(source, "src/entry/exports.map"), encoding="utf-8") as f:
        JNI_FUNCTIONS.update(re.findall(r"\b(Java_\w+);", f.read()))
    check("Java_com_quorvane_qvt_jni_QvtJNI_start" in JNI_FUNCTIONS, "exports.map lacks the start method")
    sysroot = os.path.join(glibc217, "x86_64-unknown-linux-gnu/sysroot")
    gcc = os.path.join(glibc217, "bin/x86_64-unknown-linux-gnu-gcc")

    deb = os.path.join(package, "qvt-engine_%s_amd64.deb" % version)
    jar = os.path.join(package, "qvt-engine-jni-%s.jar" % version)
    if not (check(os.path.isfile(deb), "no " + deb) and check(os.path.isfile(jar), "no " + jar)):
        return
    root = os.path.join(work, "root")
    check(run("dpkg", "-x", deb, root).returncode == 0, "dpkg -x failed")
    program = os.path.join(root, "usr/bin/qvt-engine")
    library = os.path.join(root, "usr/lib/libQvtEngine.so")
    jar_library = os.path.join(work, "jar/libQvtEngine.so")
    os.makedirs(os.path.dirname(jar_library))
    with zipfile.ZipFile(jar) as archive, open(jar_library, "wb") as out:
        out.write(archive.read("linux-x86_64/libQvtEngine.so"))
    for path, is_library in ((program, False), (library, True), (jar_library, True)):
        check_binary(path, floor, is_library)

    depends = run("dpkg-deb", "-f", deb, "Depends").stdout.strip()
    check(depends == "libc6 (>= %s), libpcap0.8 | libpcap0.8t64" % floor, "Depends: " + depends)
    lintian = run("lintian", "--fail-on", "error", deb, timeout=300)
    check(lintian.returncode == 0, "lintian: " + lintian.stdout + lintian.stderr)

    # The glibc 2.17 system's compiler builds the replay libpcap, a broken one and the C host.
    good, bad, broken = (os.path.join(work, name) for name in ("good", "lacking", "not-a-library"))
    for folder in (good, bad, broken):
        os.makedirs(folder)
    flags = ["-std=gnu99", "-O2", "-Wall", "-Wextra", "-Werror"]
    shared = ["-fPIC", "-shared", "-Wl,-soname,libpcap.so.1", "-o"]
    built = [run(gcc, *flags, *shared, os.path.join(good, "libpcap.so.1"),
                 os.path.join(source, "tests/portable/replay_libpcap.c")),
             run(gcc, *flags, *shared, os.path.join(bad, "libpcap.so.1"),
                 os.path.join(source, "tests/unit/platform/partial_pcap.c")),
             run(gcc, *flags, "-o", os.path.join(work, "dlopen_host"),
                 os.path.join(source, "tests/portable/dlopen_host.c"), "-ldl")]
    for result in built:
        check(result.returncode == 0, "gcc 4.8.5: " + result.stderr)
    with open(os.path.join(broken, "libpcap.so.1"), "w") as f:
        f.write("not a library\n")

    def loader(pcap_folder):
        # Only the old system's libraries: this machine's are never on the path.
        return [os.path.join(sysroot, "lib/ld-linux-x86-64.so.2"), "--library-path",
                pcap_folder + ":" + os.path.join(sysroot, "lib")]

    shown = run(*loader(good), program, "--version")
    check(shown.returncode == 0 and shown.stdout.startswith("qvt-engine %s\n" % version)
          and "replay libpcap of the portable checks" in shown.stdout and good + "/libpcap.so.1" in shown.stdout,
          "--version under glibc 2.17: %d %s %s" % (shown.returncode, shown.stdout, shown.stderr))
    for path in (library, jar_library):
        hosted = run(*loader(good), os.path.join(work, "dlopen_host"), path, *sorted(JNI_FUNCTIONS))
        check(hosted.returncode == 0 and all("found " + f in hosted.stdout for f in JNI_FUNCTIONS),
              "dlopen of %s under glibc 2.17: %s %s" % (path, hosted.stdout, hosted.stderr))
    for folder, reason in ((bad, "function pcap_activate missing in " + bad + "/libpcap.so.1"),
                           (broken, broken + "/libpcap.so.1: ")):
        shown = run(*loader(folder), program, "--version")
        check(shown.returncode == 0 and "no packet capture library found: tried libpcap.so.1 (" in shown.stdout
              and reason in shown.stdout, "a refused libpcap.so.1 under glibc 2.17: " + shown.stdout + shown.stderr)
        replay = run(*loader(folder), program, "replay", os.path.join(source, "tests/data/demo.pcap"),
                     "--collector", "127.0.0.1:9")
        check(replay.returncode == 1 and "the packet capture library cannot be loaded : tried" in replay.stderr,
              "a replay with a refused libpcap.so.1: %d %s" % (replay.returncode, replay.stderr))

    captures = [os.path.join(source, "tests/data/demo.pcap")]
    corpus = os.environ.get("QVT_CORPUS_DIR", os.path.join(source, "../shared/corpus/real"))
    for name in ("tcpdump__afs.pcap", "tcpdump__dns_tcp.pcap"):
        if os.path.isfile(os.path.join(corpus, name)):
            captures.append(os.path.join(corpus, name))
    for index, capture in enumerate(captures):
        replay_equals_oracle(loader(good), program, capture, source, os.path.join(work, "replay-%d" % index))


if __name__ == "__main__":
    try:
        main()
    finally:
        for failure in failures:
            print("FAIL: " + failure)
    print("check_portable: %d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    sys.exit(1 if failures else 0)
