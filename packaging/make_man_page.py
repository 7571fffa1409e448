#!/usr/bin/env python3
"""Writes the qvt-engine(8) manual page from the README and the built program's own help.

The settings, the files of a home folder, the exit statuses and the signals are the README's
tables; the commands and options are what `qvt-engine --help` prints. So the page says what the
README and the program say, and changes with them at every build.

Usage: make_man_page.py README QVT_ENGINE VERSION OUTPUT.8
Writes OUTPUT.8 and OUTPUT.8.gz (compressed reproducibly).
"""

import gzip
import re
import subprocess
import sys


def roff_text(text):
    """Markdown inline text to roff: `code` bold, *emphasis* italic, roff's specials escaped."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) >= 2:
            out.append("\\fB" + part[1:-1].replace("-", "\\-") + "\\fR")
        else:
            part = re.sub(r"\*([^*]+)\*", r"\\fI\1\\fR", part)
            out.append(part.replace("…", "..."))
    line = "".join(out)
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def roff_verbatim(text):
    lines = []
    for line in text.rstrip("\n").split("\n"):
        line = line.replace("\\", "\\e").replace("-", "\\-")
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return ".nf\n" + "\n".join(lines) + "\n.fi\n"


def table_cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def tables(readme):
    """Every Markdown table of the README: (header cells, rows of cells, heading above it)."""
    found = []
    heading = ""
    lines = readme.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if (
            line.lstrip().startswith("|")
            and i + 1 < len(lines)
            and re.match(r"^\s*\|[\s:|-]+\|\s*$", lines[i + 1])
        ):
            header = table_cells(line)
            rows = []
            i += 2
            while i < len(lines) and lines[i].lstrip().startswith("|"):
                rows.append(table_cells(lines[i]))
                i += 1
            found.append((header, rows, heading))
            continue
        i += 1
    return found


def find_table(readme, first_header):
    for header, rows, heading in tables(readme):
        if re.match(first_header, header[0], re.IGNORECASE):
            return header, rows, heading
    return None


def section_paragraph(readme, heading):
    """The first paragraph after a heading, as one line."""
    match = re.search(r"^#+ " + re.escape(heading) + r"\s*\n+(.*?)(\n\s*\n|\Z)", readme, re.MULTILINE | re.DOTALL)
    return " ".join(match.group(1).split()) if match else ""


def signal_paragraph(readme):
    """The sentences on signals of the README's paragraph on them, the first that begins with a
    signal's name."""
    for paragraph in re.split(r"\n\s*\n", readme):
        if re.match(r"SIG[A-Z]+\b", paragraph.strip()):
            sentences = re.split(r"(?<=\.)\s+(?=[A-Z])", " ".join(paragraph.split()))
            return " ".join(s for s in sentences if re.search(r"\bSIG[A-Z]+\b", s))
    return ""


def help_text(program, *arguments):
    result = subprocess.run([program, *arguments, "--help"], capture_output=True, text=True, check=True)
    return result.stdout.replace(program, "qvt-engine")


def tagged_rows(rows, default_column=None, range_column=None):
    out = []
    for row in rows:
        out.append(".TP\n" + roff_text(row[0]))
        text = roff_text(row[1]) if len(row) > 1 else ""
        if range_column is not None and len(row) > range_column and row[range_column] != "":
            text += " (range: " + roff_text(row[range_column]) + ")"
        if default_column is not None and len(row) > default_column and row[default_column] not in ("", "(none)"):
            text += " (default: " + roff_text(row[default_column]) + ")"
        out.append(text)
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    readme_path, program, version, output = sys.argv[1:]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()

    settings = find_table(readme, r"key word")
    if settings is None:
        sys.exit("make_man_page: the README has no settings table (a table whose first column is 'Key word')")
    home_files = find_table(readme, r"path$")
    statuses = find_table(readme, r"(exit )?status")
    signals = find_table(readme, r"signal")

    page = []
    page.append('.TH QVT\\-ENGINE 8 "" "qvt-engine %s" "System Administration"\n' % version)
    page.append(".SH NAME\nqvt\\-engine \\- NetFlow v9 exporter for one network interface\n")
    page.append(
        ".SH SYNOPSIS\n.B qvt\\-engine run\n.I HOME\n.br\n.B qvt\\-engine replay\n.I FILE\n"
        "[\\fB\\-\\-home\\fR \\fIHOME\\fR] [\\fB\\-\\-collector\\fR \\fIADDRESS:PORT\\fR]\n.br\n"
        ".B qvt\\-engine\n[\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR]\n"
    )
    page.append(".SH DESCRIPTION\n" + roff_text(section_paragraph(readme, "QvtEngine")) + "\n")
    page.append(
        ".PP\n\\fBqvt\\-engine run\\fR captures the interface named in the settings of a home folder and "
        "exports its flows until it is stopped. \\fBqvt\\-engine replay\\fR sends a capture file through "
        "the same pipeline on the packets' own time.\n"
    )
    page.append(".SH COMMANDS AND OPTIONS\n" + roff_verbatim(help_text(program)))
    for command in ("run", "replay"):
        page.append(".SS %s\n" % command + roff_verbatim(help_text(program, command)))

    header, rows, _ = settings
    page.append(
        ".SH SETTINGS\nThe file \\fIHOME\\fB/conf/sensor/Conf.properties\\fR holds \\fIkey\\fB=\\fIvalue\\fR "
        "lines. A key is recognised when it contains one of the key words below; blanks around a value are "
        "trimmed; numbers are decimal with nothing after them; there is no comment syntax; the last occurrence "
        "of a key wins. A value outside its range is an ERROR in the log and keeps the default. The file is "
        "read up to 1 MiB, and lines longer than 4 KiB are skipped.\n"
    )
    default_column = next((i for i, h in enumerate(header) if h.lower().startswith("default")), None)
    range_column = next((i for i, h in enumerate(header) if h.lower() == "range"), None)
    page.append(tagged_rows(rows, default_column, range_column))

    page.append(".SH FILES\n")
    if home_files:
        page.append("Under the home folder:\n" + tagged_rows(home_files[1]))
    page.append(
        ".TP\n.I /var/lib/qvt\\-engine/NAME\nthe home folder of the service \\fBqvt\\-engine@NAME\\fR\n"
        ".TP\n.I /usr/lib/systemd/system/qvt\\-engine@.service\nthe service unit, one instance per home folder\n"
        ".TP\n.I /usr/share/java/qvt\\-engine\\-jni.jar\n"
        "the Java class of the native methods and its loader, with the native libraries\n"
        ".TP\n.I /usr/lib/libQvtEngine.so\nthe library a Java service loads\n"
    )

    page.append(".SH EXIT STATUS\n")
    if statuses:
        page.append(tagged_rows(statuses[1]))
    else:
        page.append("0 when the run or the replay ended in order, non\\-zero otherwise; see \\fB\\-\\-help\\fR.\n")

    page.append(".SH SIGNALS\n")
    if signals:
        page.append(tagged_rows(signals[1]))
    elif signal_paragraph(readme):
        page.append(roff_text(signal_paragraph(readme)) + "\n")
    else:
        page.append(
            "SIGINT and SIGTERM end a run in order: the flows still held are exported, then the program exits.\n"
        )

    page.append(
        ".SH EXAMPLES\nRun on a home folder until stopped:\n"
        + roff_verbatim("qvt-engine run /var/lib/qvt-engine/sensor1")
        + "As a service, on the same home folder:\n"
        + roff_verbatim("systemctl enable --now qvt-engine@sensor1")
        + "Replay a capture to a collector:\n"
        + roff_verbatim("qvt-engine replay capture.pcap --collector 10.0.0.5:9996")
    )
    page.append(".SH SEE ALSO\n.BR nfcapd (1),\n.BR nfdump (1),\n.BR systemd.exec (5)\n")

    text = "".join(page)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    with open(output + ".gz", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as f:
            f.write(text.encode("utf-8"))


if __name__ == "__main__":
    main()
