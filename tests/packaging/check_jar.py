#!/usr/bin/env python3
"""The jar holds the Java classes and, for each platform built, the native library with the
SHA-256 of its bytes beside it: the Linux library as built, and the Windows DLL when one was given.

Usage: check_jar.py JAR LINUX_LIBRARY [WINDOWS_DLL]
"""

import hashlib
import sys
import zipfile


def main():
    jar, linux = sys.argv[1:3]
    windows = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    expected = {"linux-x86_64/libQvtEngine.so": linux}
    if windows:
        expected["windows-x86_64/QvtEngine.dll"] = windows
    failures = []
    with zipfile.ZipFile(jar) as archive:
        names = set(archive.namelist())
        for name in ("com/quorvane/qvt/jni/QvtJNI.class", "com/quorvane/qvt/jni/QvtNative.class",
                     "com/quorvane/qvt/jni/QvtRunner.class"):
            if name not in names:
                failures.append("no " + name)
        natives = {n for n in names if n.endswith((".so", ".dll"))}
        if natives != set(expected):
            failures.append("native libraries %s, expected %s" % (sorted(natives), sorted(expected)))
        for entry, built in expected.items():
            if entry not in names or entry + ".sha256" not in names:
                continue
            data = archive.read(entry)
            with open(built, "rb") as f:
                if data != f.read():
                    failures.append("%s is not the built %s" % (entry, built))
            recorded = archive.read(entry + ".sha256").decode("ascii").strip()
            if recorded != hashlib.sha256(data).hexdigest():
                failures.append("%s.sha256 holds %s, not its digest" % (entry, recorded))
    for failure in failures:
        print("FAIL: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
