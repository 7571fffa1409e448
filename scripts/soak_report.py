#!/usr/bin/python3
"""The figures of a soak run (scripts/soak): capture drops from the "STATS" records, records
exported against packets sent and stored, peak RSS over time, RSS per export cycle and whether it
stays flat after the first cycles."""
import argparse
import re
import time
from collections import Counter


def parse_log(path):
    """(epoch seconds, level, category, message) of every record."""
    records = []
    with open(path, errors="replace") as log:
        for line in log:
            parts = line.rstrip("\n").split(" | ", 4)
            if len(parts) < 5 or not parts[0].startswith("["):
                continue
            stamp = parts[0][1:-1]
            try:
                when = time.mktime(time.strptime(stamp[:19], "%Y-%m-%d %H:%M:%S")) + int(stamp[20:23]) / 1000
            except ValueError:
                continue
            records.append((when, parts[1].strip(), parts[2].strip(), parts[4]))
    return records


def number(pattern, text):
    found = re.search(pattern, text)
    return int(found.group(1)) if found else 0


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else 0.0


def main():
    parser = argparse.ArgumentParser()
    for name in ("log", "rss", "tcpreplay", "collector-counts", "collector-report", "engine-status", "oom-kills",
                 "cgroup-peak", "hold", "senders", "duration", "start"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    start = float(args.start)

    records = parse_log(args.log)
    cycles = []  # one per "Current stats" record, with the STATS record that follows it
    unusual = Counter()
    for when, level, category, message in records:
        if category == "SENDER" and message.startswith("Current stats"):
            cycles.append({"end": when - start, "flowSent": number(r"flowSent-> (\d+)", message),
                           "totc": number(r"totc-> (\d+)", message), "ipc": number(r"ipc-> (\d+)", message),
                           "received": 0, "dropped": 0})
        elif category == "STATS" and cycles:
            cycles[-1]["received"] = number(r"packetsReceived-> (\d+)", message)
            cycles[-1]["dropped"] = number(r"packetsDropped-> (\d+)", message)
        if level in ("WARNING", "ERROR", "EXCEPTION"):
            unusual[(level, category, re.sub(r"\d+", "N", message)[:100])] += 1

    samples = []
    with open(args.rss) as rss:
        for line in rss:
            fields = line.strip().split(",")
            if len(fields) == 3 and fields[1]:
                samples.append((int(fields[0]), int(fields[1]) / 1024, int(fields[2] or 0) / 1024))

    sent = sum(int(n) for n in re.findall(r"Actual: (\d+) packets", open(args.tcpreplay).read()))
    stored = missed = 0
    with open(args.collector_counts) as counts:
        for line in counts:
            fields = line.split()
            if len(fields) == 2:
                stored += int(fields[0])
                missed += int(fields[1])
    collector = [line.strip() for line in open(args.collector_report, errors="replace") if "Sequence Errors" in line]

    received = sum(c["received"] for c in cycles)
    dropped = sum(c["dropped"] for c in cycles)
    analysed = sum(c["totc"] for c in cycles)
    exported = sum(c["flowSent"] for c in cycles)
    out = []
    out.append(f"Soak: {args.senders} senders, {args.duration} s of traffic, FLOW_HOLDING_DURATION {args.hold} s")
    out.append(f"exporter exit status {args.engine_status}, OOM kills in its cgroup {args.oom_kills}, "
               f"cgroup peak {int(args.cgroup_peak) / 1048576:.0f} MB")
    out.append("")
    out.append(f"packets sent (tcpreplay)            {sent:>14,}   (the first seconds before the capture opened included)")
    out.append(f"packets received by the capture     {received:>14,}   (STATS packetsReceived, summed)")
    out.append(f"packets dropped by the capture      {dropped:>14,}   (STATS packetsDropped, summed)"
               + (f"  = {100 * dropped / max(1, received + dropped):.1f}% of received+dropped" if received else ""))
    out.append(f"packets analysed (totc)             {analysed:>14,}")
    out.append(f"records exported (flowSent)         {exported:>14,}   = {exported / max(1, sent):.3f} per packet sent, "
               f"{exported / max(1, analysed):.3f} per packet analysed")
    out.append(f"records stored by nfcapd            {stored:>14,}   sequence numbers missed: {missed:,}")
    for line in collector:
        out.append(f"nfcapd, per file it wrote: {line}")
    out.append("")
    if samples:
        peak = max(samples, key=lambda s: s[1])
        out.append(f"peak RSS {peak[1]:.0f} MB at {peak[0]} s; VmHWM at the last sample {samples[-1][2]:.0f} MB")
        out.append("RSS over time (MB, every 30 s): " + " ".join(f"{s[1]:.0f}" for s in samples[::30]))
    out.append("")
    out.append(f"{'cycle':>5} {'ends s':>7} {'flows':>11} {'packets':>11} {'received':>11} {'dropped':>11} "
               f"{'peak RSS MB':>12} {'RSS at end':>11}")
    previous = 0.0
    peaks = []
    for index, cycle in enumerate(cycles, 1):
        window = [s[1] for s in samples if previous < s[0] <= cycle["end"]]
        at_end = [s[1] for s in samples if s[0] <= cycle["end"]]
        peak_in = max(window) if window else float("nan")
        peaks.append((index, peak_in, cycle["flowSent"]))
        out.append(f"{index:>5} {cycle['end']:>7.0f} {cycle['flowSent']:>11,} {cycle['totc']:>11,} "
                   f"{cycle['received']:>11,} {cycle['dropped']:>11,} {peak_in:>12.0f} "
                   f"{(at_end[-1] if at_end else float('nan')):>11.0f}")
        previous = cycle["end"]
    # After the first cycles, a steady flood must not need more and more memory: the second half of
    # the cycles (the first two and the stop's last one left out) peaks no higher than the first.
    steady = [(i, p) for i, p, _ in peaks[2:-1] if p == p]
    if len(steady) >= 6:
        half = len(steady) // 2
        early = max(p for _, p in steady[:half])
        late = max(p for _, p in steady[half:])
        growth = slope(steady[half:])
        flat = late <= 1.10 * early and growth * (len(steady) - half) <= 0.10 * early
        out.append("")
        out.append(f"RSS after the first cycles: cycles {steady[0][0]}-{steady[half - 1][0]} peak at {early:.0f} MB, "
                   f"cycles {steady[half][0]}-{steady[-1][0]} at {late:.0f} MB, trend over the later ones "
                   f"{growth:+.1f} MB per cycle: {'FLAT' if flat else 'GROWING'}")
        flows = [f for _, _, f in peaks[2:-1] if f]
        if flows:
            per_flow = max(p for _, p in steady) * 1048576 / max(flows)
            out.append(f"largest cycle {max(flows):,} flows; peak RSS / flows of the largest cycle = "
                       f"{per_flow:.0f} bytes per flow (fixed memory included)")
    if unusual:
        out.append("")
        out.append("WARNING, ERROR and EXCEPTION records (numbers masked):")
        for (level, category, message), count in unusual.most_common(20):
            out.append(f"  {count:>8} x {level} {category}: {message}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
