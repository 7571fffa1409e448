#!/usr/bin/env python3
"""The library and the host need only the C library's own parts at run time (libpcap is loaded
while running, the C++ runtime is inside), no newer glibc than the README states, and the library
exports nothing but its two JNI functions.

Usage: check_dynamic_needs.py README LIBRARY PROGRAM
"""

import re
import subprocess
import sys

# Parts of glibc.
ALLOWED = {
    "libc.so.6",
    "libm.so.6",
    "libpthread.so.0",
    "libdl.so.2",
    "librt.so.1",
    "ld-linux-x86-64.so.2",
}
JNI_FUNCTIONS = {"Java_com_quorvane_qvt_jni_QvtJNI_start", "Java_com_quorvane_qvt_jni_QvtJNI_stop",
                 "Java_com_quorvane_qvt_jni_QvtEngine_beginRun", "Java_com_quorvane_qvt_jni_QvtEngine_runPhase", "Java_com_quorvane_qvt_jni_QvtEngine_awaitRunEnd", "Java_com_quorvane_qvt_jni_QvtEngine_runEndReason", "Java_com_quorvane_qvt_jni_QvtEngine_stopRun", "Java_com_quorvane_qvt_jni_QvtEngine_readStats"}


def objdump(*arguments):
    return subprocess.run(["objdump", *arguments], capture_output=True, text=True, check=True).stdout


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def main():
    readme_path, library, program = sys.argv[1:]
    with open(readme_path, encoding="utf-8") as f:
        stated = re.search(r"glibc (\d+\.\d+) or newer", f.read())
    failures = []
    if not stated:
        failures.append("the README does not state the oldest glibc ('glibc X.Y or newer')")

    for binary in (library, program):
        needed = set(re.findall(r"^\s*NEEDED\s+(\S+)", objdump("-p", binary), re.MULTILINE))
        if not needed <= ALLOWED:
            failures.append("%s needs %s; only glibc's parts may be" % (binary, sorted(needed)))
        symbols = objdump("-T", binary)
        if re.search(r"GLIBCXX_|CXXABI_|GCC_\d", symbols):
            failures.append("%s needs the shared C++ runtime" % binary)
        versions = {version_tuple(v) for v in re.findall(r"GLIBC_(\d+(?:\.\d+)+)", symbols)}
        if stated and versions and max(versions) > version_tuple(stated.group(1)):
            failures.append(
                "%s needs GLIBC_%s, newer than the README's glibc %s"
                % (binary, ".".join(map(str, max(versions))), stated.group(1))
            )
        if binary == library:
            # Defined dynamic symbols: everything not *UND*.
            defined = {
                line.split()[-1]
                for line in symbols.splitlines()
                if re.match(r"^[0-9a-f]{16}\s", line) and "*UND*" not in line
            }
            if defined != JNI_FUNCTIONS:
                failures.append("%s exports %s, not only the JNI functions" % (binary, sorted(defined - JNI_FUNCTIONS)))

    for failure in failures:
        print("FAIL: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
