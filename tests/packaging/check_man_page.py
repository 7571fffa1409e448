#!/usr/bin/env python3
"""The manual page holds every key word of the README's settings table, the rows of its
exit status and signal tables when it has them, and the signals of its paragraph on them; it has the sections an operator looks for, and
renders without a warning.

Usage: check_man_page.py README PAGE.8
"""

import re
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS AND OPTIONS", "SETTINGS", "FILES", "EXIT STATUS",
            "SIGNALS", "EXAMPLES"]


def table_after(readme, first_header):
    """The first cells of the rows of the README table whose first header cell matches."""
    lines = readme.split("\n")
    for i, line in enumerate(lines[:-1]):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.lstrip().startswith("|") and re.match(first_header, cells[0], re.IGNORECASE) and re.match(
            r"^\s*\|[\s:|-]+\|\s*$", lines[i + 1]
        ):
            rows = []
            for row in lines[i + 2:]:
                if not row.lstrip().startswith("|"):
                    break
                rows.append(row.strip().strip("|").split("|")[0].strip())
            return rows
    return []


def main():
    readme_path, page_path = sys.argv[1:]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    rendered = subprocess.run(
        ["man", "-l", "-Tutf8", page_path], capture_output=True, text=True, check=True,
        env={"MANWIDTH": "200", "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
    ).stdout
    plain = re.sub(r".\x08", "", rendered).replace("\u2010", "-").replace("\u2212", "-")
    failures = []

    key_words = [w for row in table_after(readme, r"key word") for w in re.findall(r"`([^`]+)`", row)]
    if len(key_words) < 10:
        failures.append("the README's settings table gave only %s" % key_words)
    for word in key_words:
        if not re.search(r"(?<![A-Z_])" + re.escape(word) + r"(?![A-Z_])", plain):
            failures.append("key word %s is not in the page" % word)
    for header in (r"(exit )?status", r"signal"):
        for row in table_after(readme, header):
            text = re.sub(r"[`*]", "", row)
            if text not in plain:
                failures.append("%r of the README's table is not in the page" % text)
    # The signals the README names in its paragraph on them are in the page's SIGNALS section.
    signals_section = re.search(r"^SIGNALS$(.*?)^[A-Z][A-Z ]+$", plain, re.MULTILINE | re.DOTALL)
    for paragraph in re.split(r"\n\s*\n", readme):
        if re.match(r"SIG[A-Z]+\b", paragraph.strip()):
            for name in set(re.findall(r"\bSIG[A-Z]+\b", paragraph)):
                if not signals_section or name not in signals_section.group(1):
                    failures.append("signal %s of the README is not in the page's SIGNALS" % name)
            break
    for section in SECTIONS:
        if not re.search(r"^" + re.escape(section) + r"$", plain, re.MULTILINE):
            failures.append("no section " + section)

    warnings = subprocess.run(["groff", "-man", "-ww", "-z", page_path], capture_output=True, text=True)
    if warnings.returncode != 0 or warnings.stderr.strip():
        failures.append("groff warns: " + warnings.stderr.strip())

    for failure in failures:
        print("FAIL: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
