#!/usr/bin/env python3
"""Makes a changed copy of a jar, or takes one file out of it.

edit_jar.py flip JAR OUT ENTRY     OUT = JAR with one byte in the middle of ENTRY changed
edit_jar.py drop JAR OUT ENTRY     OUT = JAR without ENTRY
edit_jar.py extract JAR OUT ENTRY  OUT = the content of ENTRY
"""

import sys
import zipfile


def main():
    action, jar, out, entry = sys.argv[1:]
    with zipfile.ZipFile(jar) as source:
        if action == "extract":
            with open(out, "wb") as f:
                f.write(source.read(entry))
            return
        names = source.namelist()
        if entry not in names:
            sys.exit("no %s in %s" % (entry, jar))
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
            for info in source.infolist():
                data = source.read(info)
                if info.filename == entry:
                    if action == "drop":
                        continue
                    changed = bytearray(data)
                    changed[len(changed) // 2] ^= 0xFF
                    data = bytes(changed)
                target.writestr(info, data)


if __name__ == "__main__":
    main()
