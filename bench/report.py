#!/usr/bin/env python3
"""Turn the runs recorded by bench/run into bench/results/latest.md and throughput.png.

Can be re-run on its own:
    python3 bench/report.py --runs bench/results/latest-runs.tsv \
        --meta bench/results/latest-meta.tsv --out bench/results
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

GIB = 1 << 30
MIB = 1 << 20

TOOL_ORDER = ["vantrel-get", "aria2c", "axel", "curl", "wget2", "curl-null", "cp", "dd"]
LABEL = {
    "vantrel-get": "vantrel-get",
    "aria2c": "aria2c",
    "axel": "axel",
    "curl": "curl",
    "wget2": "wget2",
    "curl-null": "curl → /dev/null (ceiling)",
    "cp": "cp (ceiling)",
    "dd": "dd bs=1M (ceiling)",
}
CEILINGS = {"curl-null", "cp", "dd"}
PEERS = ["aria2c", "axel", "curl", "wget2"]
SCEN_TITLE = {
    "limited": "Scenario 1: rate-limited server",
    "unthrottled": "Scenario 2: unthrottled server, to disk",
    "small": "Scenario 3: many small downloads",
    "https": "Scenario 4: TLS server, to disk",
    "https-small": "Scenario 5: many small downloads over TLS",
    "connlimit": "Scenario 7: a connection limit per client",
    "many": "Scenario 9: many files over TLS, one command",
    "mirrors": "Scenario 10: one file from several mirrors",
}
MIRROR_SCENS = ["mirrors-1", "mirrors-2", "mirrors-3", "mirrors-slow", "mirrors-die"]
SCENARIOS = ["limited", "unthrottled", "small", "https", "https-small"]
RTT_SCENARIOS = [f"rtt-{scheme}-{kind}" for scheme in ("http", "https") for kind in ("small", "rttmid", "mid")]
for _s in RTT_SCENARIOS:
    SCEN_TITLE[_s] = "Scenario 6: delayed round trip, " + _s.split("-")[1].upper() + ", the " + \
        {"small": "small", "rttmid": "middle", "mid": "mid"}[_s.split("-")[2]] + " file"
SMALL_SCENS = {"small", "https-small"}


def read_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if "\t" in line:
                k, v = line.split("\t", 1)
                meta[k] = v
    return meta


def read_runs(path):
    runs = []
    with open(path) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) < 11:
                continue
            try:
                runs.append(dict(scen=p[0], rep=int(p[1]), tool=p[2], n=int(p[3]), bytes=int(p[4]),
                                 count=int(p[5]), wall=float(p[6]), user=float(p[7]), sys=float(p[8]),
                                 rss_kb=float(p[9]), status=p[10],
                                 refused=int(p[11]) if len(p) > 11 and p[11] != "" else None))
            except ValueError:
                runs.append(dict(scen=p[0], rep=p[1], tool=p[2], n=int(p[3] or 0), bytes=0, count=1,
                                 wall=0.0, user=0.0, sys=0.0, rss_kb=0.0, status="unparsable:" + p[10]))
    return runs


def aggregate(runs):
    """(scen, tool, n) -> stats over the verified runs."""
    groups = {}
    for r in runs:
        groups.setdefault((r["scen"], r["tool"], r["n"]), []).append(r)
    agg = {}
    for key, rs in groups.items():
        ok = [r for r in rs if r["status"] == "ok"]
        a = dict(total=len(rs), ok=len(ok), bytes=rs[0]["bytes"], count=rs[0]["count"])
        if ok:
            wall = statistics.median(r["wall"] for r in ok)
            cpu = statistics.median(r["user"] + r["sys"] for r in ok)
            a.update(wall=wall, cpu=cpu,
                     user=statistics.median(r["user"] for r in ok),
                     sys=statistics.median(r["sys"] for r in ok),
                     rss=max(r["rss_kb"] for r in ok) / 1024.0,
                     walls=sorted(r["wall"] for r in ok))
            total_bytes = a["bytes"] * a["count"]
            a["mibs"] = total_bytes / MIB / wall if wall > 0 else float("inf")
            a["cpu_per_gib"] = cpu / (total_bytes / GIB)
            a["ms_per_dl"] = 1000.0 * wall / a["count"]
            a["cpu_ms_per_dl"] = 1000.0 * cpu / a["count"]
            refused = [r["refused"] for r in ok if r.get("refused") is not None]
            if refused:
                a["refused"] = statistics.median(refused)
                a["refused_max"] = max(refused)
        agg[key] = a
    return agg


def order_key(item):
    (scen, tool, n) = item
    return (TOOL_ORDER.index(tool) if tool in TOOL_ORDER else 99, n)


def fmt(x, digits=2):
    if x is None:
        return "–"
    if x == float("inf"):
        return "∞"
    return f"{x:.{digits}f}"


def size_label(b):
    if b >= GIB and b % GIB == 0:
        return f"{b // GIB} GiB"
    if b >= MIB and b % MIB == 0:
        return f"{b // MIB} MiB"
    return f"{b / MIB:.1f} MiB"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(out)


def keys_of(agg, scen):
    return sorted([k for k in agg if k[0] == scen], key=order_key)


def best_peer(agg, scen, metric, higher_better=True):
    cands = [(k, agg[k]) for k in keys_of(agg, scen) if k[1] in PEERS and agg[k]["ok"]]
    if not cands:
        return None
    return (max if higher_better else min)(cands, key=lambda kv: kv[1][metric])


def vantrel_segment_len(meta):
    """Segment length vantrel-get was run with (-k / --segment-size in VANTREL_ARGS, else 10 MiB)."""
    args = meta.get("vantrel_args", "").split()
    val = None
    for i, a in enumerate(args):
        if a in ("-k", "--segment-size") and i + 1 < len(args):
            val = args[i + 1]
        elif a.startswith("--segment-size="):
            val = a.split("=", 1)[1]
        elif a.startswith("-k") and len(a) > 2:
            val = a[2:]
    if not val:
        return 10 * MIB
    mult = {"K": 1 << 10, "M": MIB, "G": GIB}.get(val[-1].upper(), 1)
    try:
        return int(float(val[:-1] if mult > 1 else val) * mult)
    except ValueError:
        return 10 * MIB


def segment_bound_note(agg, meta):
    """With whole segments handed to N workers, the last wave is partial: an upper bound on the fraction."""
    seg = vantrel_segment_len(meta)
    parts = []
    for k in keys_of(agg, "limited"):
        if k[1] != "vantrel-get":
            continue
        size, n = agg[k]["bytes"], k[2]
        segs = -(-size // seg)
        lens = [seg] * (segs - 1) + [size - seg * (segs - 1)]
        loads = [0] * min(n, segs)          # each segment goes to the worker that is free first
        for ln in lens:
            i = loads.index(min(loads))
            loads[i] += ln
        bound = min(1.0, (size / n) / max(loads))
        parts.append(f"N={n}: {segs} segments, at most {bound:.2f}")
    if not parts:
        return ""
    return (f"vantrel-get hands out whole {size_label(seg)} segments, so near the end fewer than N "
            "connections are busy. If segments are never split, the fraction of the ideal cannot exceed "
            "(size ÷ N) ÷ (bytes of the busiest connection): " + "; ".join(parts) + ".")


def throughput_section(agg, scen, meta):
    rate = float(meta.get("rate_mib", "20"))
    limited = scen == "limited"
    lines = []
    hdr = ["Tool", "N", "File", "OK runs", "Median wall (s)", "MiB/s"]
    if limited:
        hdr.append(f"Fraction of ideal (N×{rate:g} MiB/s)")
    hdr += ["CPU user+sys (s)", "CPU s per GiB", "Peak RSS (MiB)", "All walls (s)"]
    rows = []
    for k in keys_of(agg, scen):
        a = agg[k]
        tool, n = k[1], k[2]
        row = [("**%s**" % LABEL[tool]) if tool == "vantrel-get" else LABEL.get(tool, tool),
               n if tool not in CEILINGS else "–", size_label(a["bytes"]), f"{a['ok']}/{a['total']}"]
        if a["ok"]:
            row += [fmt(a["wall"]), fmt(a["mibs"], 1)]
            if limited:
                row.append(fmt(a["mibs"] / (n * rate)))
            row += [fmt(a["cpu"]), fmt(a["cpu_per_gib"]), fmt(a["rss"], 1),
                    " ".join(fmt(w) for w in a["walls"])]
        else:
            row += ["FAILED"] + ["–"] * (len(hdr) - 5)
        rows.append(row)
    lines.append(table(hdr, rows))

    # ratios
    vkeys = [k for k in keys_of(agg, scen) if k[1] == "vantrel-get" and agg[k]["ok"]]
    if vkeys:
        lines.append("")
        lines.append("vantrel-get against each peer at the same N (speed ratio = vantrel-get MiB/s ÷ peer MiB/s, "
                     "above 1 means vantrel-get is faster; CPU ratio = vantrel-get CPU s per GiB ÷ peer's, "
                     "below 1 means vantrel-get uses less CPU):")
        lines.append("")
        def speed_row(v, p):
            return [fmt(v["mibs"], 1), fmt(p["mibs"], 1), fmt(v["mibs"] / p["mibs"]),
                    fmt(v["cpu_per_gib"] / p["cpu_per_gib"]) if p["cpu_per_gib"] > 0 else "–"]
        rows = ratio_rows(agg, scen, vkeys, best_peer(agg, scen, "mibs"), speed_row)
        lines.append(table(["N", "Peer", "vantrel-get MiB/s", "Peer MiB/s", "Speed ratio", "CPU ratio"], rows))
    return "\n".join(lines)


def ratio_rows(agg, scen, vkeys, best, cells):
    """Rows comparing each vantrel-get N with every peer at the same N, then
    with the best peer at any N; `cells(v, p)` gives the compared figures."""
    rows = []
    for vk in vkeys:
        for peer in PEERS:
            pk = (scen, peer, vk[2])
            if pk in agg and agg[pk]["ok"]:
                rows.append([vk[2], peer] + cells(agg[vk], agg[pk]))
    if best:
        (bk, b) = best
        for vk in vkeys:
            rows.append([vk[2], f"best peer at any N: {bk[1]} N={bk[2]}"] + cells(agg[vk], b))
    return rows


def small_section(agg, meta, scen="small"):
    lines = []
    hdr = ["Tool", "N", "OK runs", "Median time per download (ms)", "Downloads/s", "CPU ms per download",
           "Peak RSS (MiB)", "All runs, ms per download"]
    rows = []
    for k in keys_of(agg, scen):
        a = agg[k]
        tool, n = k[1], k[2]
        label = "cp (floor)" if tool == "cp" else LABEL.get(tool, tool)
        row = [("**%s**" % label) if tool == "vantrel-get" else label,
               n if tool not in CEILINGS else "–", f"{a['ok']}/{a['total']}"]
        if a["ok"]:
            row += [fmt(a["ms_per_dl"], 1), fmt(1000.0 / a["ms_per_dl"], 1) if a["ms_per_dl"] > 0 else "∞",
                    fmt(a["cpu_ms_per_dl"], 1), fmt(a["rss"], 1),
                    " ".join(fmt(1000.0 * w / a["count"], 1) for w in a["walls"])]
        else:
            row += ["FAILED"] + ["–"] * 4
        rows.append(row)
    lines.append(table(hdr, rows))
    vkeys = [k for k in keys_of(agg, scen) if k[1] == "vantrel-get" and agg[k]["ok"]]
    if vkeys:
        lines.append("")
        lines.append("vantrel-get against each peer at the same N (speed ratio = peer ms ÷ vantrel-get ms per "
                     "download, above 1 means vantrel-get is faster):")
        lines.append("")
        def time_row(v, p):
            return [fmt(v["ms_per_dl"], 1), fmt(p["ms_per_dl"], 1), fmt(p["ms_per_dl"] / v["ms_per_dl"])]
        rows = ratio_rows(agg, scen, vkeys, best_peer(agg, scen, "ms_per_dl", higher_better=False), time_row)
        lines.append(table(["N", "Peer", "vantrel-get ms", "Peer ms", "Speed ratio"], rows))
    return "\n".join(lines)


def connlimit_section(agg, meta):
    """Scenario 7: throughput against the ideal of the accepted connections, and refused requests."""
    rate = float(meta.get("rate_mib", "20"))
    limit = int(meta.get("conn_limit", "4"))
    ideal = limit * rate
    rows = []
    for k in keys_of(agg, "connlimit"):
        a = agg[k]
        if not a["ok"]:
            rows.append([LABEL[k[1]], k[2], "FAILED", "", "", "", ""])
            continue
        rows.append([LABEL[k[1]], k[2], fmt(a["wall"]), fmt(a["mibs"], 1), fmt(a["mibs"] / ideal),
                     f"{a.get('refused', 0):g} (max {a.get('refused_max', 0)})",
                     " ".join(fmt(w) for w in a["walls"])])
    return table(["Tool", "N", "Median wall s", "MiB/s", f"Fraction of ideal ({limit} × {rate:g})",
                  "Refused requests, median (max)", "All walls s"], rows)


def mirrors_section(agg):
    """Scenario 10: each tool's time with one, two and three mirrors, and what a slow or a dying third
    mirror costs against the two alone."""
    rows = []
    for tool in TOOL_ORDER:
        got = {sc: a for (sc, t, _n), a in agg.items() if t == tool and sc in MIRROR_SCENS}
        if not got:
            continue
        def wall(sc):
            a = got.get(sc)
            return a["wall"] if a and a["ok"] else None
        one, two = wall("mirrors-1"), wall("mirrors-2")
        cells = [("**%s**" % LABEL[tool]) if tool == "vantrel-get" else LABEL[tool]]
        for sc in MIRROR_SCENS:
            w = wall(sc)
            cells.append("FAILED" if sc in got and w is None else fmt(w))
        cells.append(fmt(one / two) if one and two else "–")
        cells.append(fmt(one / wall("mirrors-3")) if one and wall("mirrors-3") else "–")
        for sc in ("mirrors-slow", "mirrors-die"):
            w = wall(sc)
            cells.append(f"{100.0 * (w / two - 1):+.1f} %" if w and two else "–")
        rows.append(cells)
    return table(["Tool", "1 mirror s", "2 s", "3 s", "2 + slow s", "2 + dying s", "Speed-up 2", "Speed-up 3",
                  "Slow third costs", "Dying third costs"], rows)


def many_section(agg):
    """Scenario 9: one command over an input list; N is the number of downloads at once."""
    rows = []
    for k in keys_of(agg, "many"):
        a = agg[k]
        label = ("**%s**" % LABEL[k[1]]) if k[1] == "vantrel-get" else LABEL[k[1]]
        if not a["ok"]:
            rows.append([label, k[2], f"0/{a['total']}", "FAILED", "", "", "", ""])
            continue
        rows.append([label, k[2], f"{a['ok']}/{a['total']}", fmt(a["wall"], 3), fmt(a["mibs"], 1),
                     fmt(a["cpu"], 3), fmt(a["rss"], 1), " ".join(fmt(w, 3) for w in a["walls"])])
    lines = [table(["Tool", "At once", "OK runs", "Median wall s", "MiB/s", "Median CPU s", "Peak RSS (MiB)",
                    "All walls s"], rows)]
    v = [agg[k] for k in keys_of(agg, "many") if k[1] == "vantrel-get" and agg[k]["ok"]]
    best = best_peer(agg, "many", "wall", higher_better=False)
    if v and best:
        (bk, b) = best
        v = v[0]
        lines += ["", f"vantrel-get against the best peer ({bk[1]}): speed ratio (peer wall ÷ vantrel-get wall, "
                  "above 1 means vantrel-get is faster) and CPU and RSS ratios (vantrel-get ÷ peer, below 1 "
                  "means vantrel-get uses less):", "",
                  table(["Peer", "Speed ratio", "CPU ratio", "RSS ratio"],
                        [[bk[1], fmt(b["wall"] / v["wall"]), fmt(v["cpu"] / b["cpu"]), fmt(v["rss"] / b["rss"])]])]
    return "\n".join(lines)


def goals_section(agg):
    """The HTTPS and small-file goals, each as a ratio of this run's medians."""
    def get(scen, tool, n, field):
        a = agg.get((scen, tool, n))
        return a[field] if a and a["ok"] else None

    def ratio(x, y):
        return x / y if x is not None and y else None

    v = "vantrel-get"
    rows = []
    def goal(what, value, limit, unit=""):
        if value is None:
            return
        rows.append([what, fmt(value) + unit, f"≤ {limit:g}{unit}", "met" if value <= limit else "**not met**"])
    goal("HTTPS CPU per GiB, N=16 ÷ N=1", ratio(get("https", v, 16, "cpu_per_gib"), get("https", v, 1, "cpu_per_gib")), 1.3)
    goal("HTTPS CPU per GiB, N=16 ÷ curl", ratio(get("https", v, 16, "cpu_per_gib"), get("https", "curl", 1, "cpu_per_gib")), 1.0)
    goal("HTTPS peak RSS at N=16", get("https", v, 16, "rss"), 16, " MiB")
    goal("HTTPS wall, N=16 ÷ N=4", ratio(get("https", v, 16, "wall"), get("https", v, 4, "wall")), 1.0)
    goal("1 MiB over HTTP, time ÷ curl's", ratio(get("small", v, 1, "ms_per_dl"), get("small", "curl", 1, "ms_per_dl")), 1.0)
    goal("1 MiB over HTTPS, time ÷ curl's",
         ratio(get("https-small", v, 1, "ms_per_dl"), get("https-small", "curl", 1, "ms_per_dl")), 1.0)
    if not rows:
        return ""
    return ("Each goal as a ratio of this run's medians (vantrel-get's small-file time at N=1; "
            "the machine's other load applies to every tool alike):\n\n"
            + table(["Goal", "This run", "Target", ""], rows))


def fsync_note(meta):
    obs = []
    for t in ["vantrel-get", "aria2c", "axel", "curl", "wget2"]:
        v = meta.get("fsync_" + t)
        if v is not None:
            obs.append(f"{t}: {v}")
    s = ("**Durability is not equal across tools.** vantrel-get does no fsync at the end: when it exits, the "
         "data may still be only in the page cache. aria2c fsyncs the output file once when the download "
         "completes (and once more right after creating it, while it is empty), so its wall time includes "
         "flushing the whole file to disk. curl, wget2 (its `--fsync-policy` is off by default) and axel do "
         "not fsync; neither do the cp and dd ceilings (dd runs without `conv=fsync`).")
    if obs:
        s += (" Counted in this run with `strace -f -y` (fsync, fdatasync, syncfs, sync, sync_file_range, msync) "
              "during one download of the small file per tool: " + "; ".join(obs) + ".")
    return s


def write_plot(agg, meta, out_png, tmpdir):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("report.py: gnuplot not found, no figure", file=sys.stderr)
        return False
    rate = float(meta.get("rate_mib", "20"))
    ns = sorted({int(x) for x in meta.get("ns", "1 4 16").split()} | {1})
    scens = [s for s in SCENARIOS if any(k[0] == s for k in agg)]
    if not scens:
        return False
    colors = {"vantrel-get": "#d62728", "aria2c": "#1f77b4", "axel": "#2ca02c", "curl": "#9467bd",
              "wget2": "#8c564b"}
    points = {"vantrel-get": 7, "aria2c": 5, "axel": 9, "curl": 11, "wget2": 13}
    gp = [f"set terminal pngcairo size {560 * len(scens)},560 font 'Sans,10'",
          f"set output '{out_png}'",
          f"set multiplot layout 1,{len(scens)} title 'Vantrel benchmark ({meta.get('date', '')})'",
          "set logscale x 2",
          f"set xrange [0.8:{max(ns) * 1.25}]",
          "set xtics (" + ", ".join(f"'{n}' {n}" for n in ns) + ")",
          "set xlabel 'connections (N)'",
          "set grid",
          "set key below font ',9' maxrows 3 width -2",
          "set bmargin 9"]
    for scen in scens:
        series = []
        for tool in ["vantrel-get", "aria2c", "axel", "curl", "wget2"]:
            pts = sorted((k[2], agg[k]) for k in agg if k[0] == scen and k[1] == tool and agg[k]["ok"])
            if not pts:
                continue
            fn = os.path.join(tmpdir, f"plot-{scen}-{tool}.dat")
            with open(fn, "w") as f:
                for n, a in pts:
                    f.write(f"{n} {a['ms_per_dl'] if scen in SMALL_SCENS else a['mibs']:.4f}\n")
            lw = 3 if tool == "vantrel-get" else 1.5
            series.append(f"'{fn}' using 1:2 with linespoints lw {lw} pt {points[tool]} ps 1.3 "
                          f"lc rgb '{colors[tool]}' title '{tool}'")
        if scen == "limited":
            gp.append(f"set title 'rate-limited server ({rate:g} MiB/s per connection)'")
            gp.append("set ylabel 'throughput (MiB/s, log scale)'")
            gp.append("set logscale y 2")
            gp.append(f"set yrange [{rate / 2:g}:{max(ns) * rate * 1.5:g}]")
            pw = [2 ** i for i in range(0, max(ns).bit_length() + 1)]
            gp.append("set ytics (" + ", ".join(f"'{p * rate:g}' {p * rate:g}" for p in pw) + ")")
            series.append(f"x*{rate} with lines dt 2 lc rgb 'gray40' title 'ideal N×{rate:g}'")
        elif scen in ("unthrottled", "https"):
            gp.append("set title '%s'" % ("unthrottled server, to disk" if scen == "unthrottled"
                                          else "TLS server, to disk"))
            gp.append("set ylabel 'throughput (MiB/s)'")
            gp.append("unset logscale y")
            gp.append("set ytics autofreq")
            gp.append("set yrange [0:*]")
            for tool, dt in (("curl-null", 3), ("cp", 2), ("dd", 4)):
                k = (scen, tool, 1)
                if k in agg and agg[k]["ok"]:
                    short = {"curl-null": "curl to /dev/null", "cp": "cp", "dd": "dd bs=1M"}[tool]
                    series.append(f"{agg[k]['mibs']:.2f} with lines dt {dt} lc rgb 'gray30' "
                                  f"title '{short} (ceiling)'")
        else:
            gp.append(f"set title '{meta.get('small_count', '20')} sequential downloads of "
                      f"{size_label(int(meta.get('small_bytes', MIB)))}"
                      f"{' over TLS' if scen == 'https-small' else ''}'")
            gp.append("set ylabel 'time per download (ms, lower is better)'")
            gp.append("unset logscale y")
            gp.append("set ytics autofreq")
            gp.append("set yrange [0:*]")
            k = (scen, "cp", 1)
            if k in agg and agg[k]["ok"]:
                series.append(f"{agg[k]['ms_per_dl']:.3f} with lines dt 2 lc rgb 'gray30' title 'cp (floor)'")
        if not [x for x in series if "title 'ideal" not in x]:
            gp += ["unset logscale y", "set ytics autofreq", "set yrange [0:1]",
                   "set label 1 'no verified runs' at graph 0.5, graph 0.5 center"]
            series = ["-1 notitle"]
        gp.append("plot " + ", \\\n     ".join(series))
        gp.append("unset label 1")
    gp.append("unset multiplot")
    script = os.path.join(tmpdir, "throughput.gp")
    with open(script, "w") as f:
        f.write("\n".join(gp) + "\n")
    r = subprocess.run([gnuplot, script], capture_output=True, text=True)
    if r.returncode != 0:
        print("report.py: gnuplot failed:\n" + r.stderr, file=sys.stderr)
        return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", required=True)
    ap.add_argument("--meta", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--tmp", default=None)
    args = ap.parse_args()
    meta = read_meta(args.meta)
    runs = read_runs(args.runs)
    agg = aggregate(runs)
    os.makedirs(args.out, exist_ok=True)
    tmpdir = args.tmp or tempfile.mkdtemp()
    png = os.path.join(args.out, "throughput.png")
    have_png = write_plot(agg, meta, png, tmpdir)
    rate = float(meta.get("rate_mib", "20"))
    big = int(meta.get("big_bytes", GIB))
    mid = int(meta.get("mid_bytes", 200 * MIB))

    md = ["# Vantrel download benchmark: latest results", ""]
    md.append(f"Run on {meta.get('date', '?')}, {meta.get('reps', '?')} repetition(s) per configuration, "
              f"tools `{meta.get('tools', '')}`, scenarios `{meta.get('scenarios', '')}`, "
              f"N = {meta.get('ns', '')}; it took {meta.get('elapsed_s', '?')} s. Generated by `bench/run` "
              "(see bench/README.md); raw runs in `latest-runs.tsv`.")
    md.append("")
    md.append("Medians are over the verified runs of a configuration (every output's sha256 checked against "
              "the source); throughput is the file size divided by the median wall time; CPU is user+sys of "
              "the process tree (GNU time); peak RSS is the largest over the runs.")
    md.append("")
    md.append(fsync_note(meta))
    md.append("")

    md.append("## Machine")
    md.append("")
    rows = [["CPU", meta.get("cpu", "?")], ["Cores", meta.get("cores", "?")], ["RAM", meta.get("ram", "?")],
            ["Kernel", meta.get("kernel", "?")], ["OS", meta.get("os", "?")],
            ["Output dir file system", meta.get("out_fs", "?") + "; data on the same device: "
             + meta.get("same_device", "?")],
            ["Server", "nginx " + meta.get("nginx", "?") + " on 127.0.0.1, sendfile on, access_log off, "
             "worker_processes auto"]]
    for k in sorted(meta):
        if k.startswith("v_"):
            rows.append([k[2:] + " version", meta[k].replace("|", "\\|")])
    md.append(table(["", ""], rows))
    md.append("")
    md.append("The source files sit in the page cache (the script reads each once before measuring and drops "
              "nothing), so the server reads from memory; outputs go to the same disk as the data and are "
              "deleted after their check.")
    md.append("")

    if any(k[0] == "limited" for k in agg):
        md.append("## " + SCEN_TITLE["limited"])
        md.append("")
        rc = meta.get("rate_check", "")
        md.append(f"Each connection is limited to {rate:g} MiB/s (`limit_rate {meta.get('rate_mib', '20')}m`, "
                  f"`sendfile_max_chunk {meta.get('limit_chunk', '')}`); the ideal at N connections is "
                  f"N × {rate:g} MiB/s. A single 10 MiB range request measured {rc} MiB/s in this run."
                  " A fraction above 1 means the limiter let a little more through, not a better tool.")
        md.append("")
        if meta.get("n1_kind") == "mid":
            md.append(f"**File sizes:** N=1 runs (all tools, including curl and wget2) download the "
                      f"{size_label(mid)} file to keep the run time sensible (1 connection at {rate:g} MiB/s "
                      f"needs {big / MIB / rate:.0f} s for {size_label(big)}); N>1 runs download the "
                      f"{size_label(big)} file. Throughput and fraction of ideal compare across sizes; "
                      "wall times do not.")
        else:
            md.append(f"All runs download the {size_label(big)} file.")
        md.append("")
        md.append(throughput_section(agg, "limited", meta))
        md.append("")
        note = segment_bound_note(agg, meta)
        if note:
            md.append(note)
            md.append("")
    if any(k[0] == "unthrottled" for k in agg):
        md.append("## " + SCEN_TITLE["unthrottled"])
        md.append("")
        md.append(f"The {size_label(big)} file from the unthrottled server, written to the output dir. Ceilings: "
                  "curl to /dev/null (the server and loopback, no disk), and cp / dd bs=1M of the cached data "
                  "file to the output dir (the disk write path, no network).")
        md.append("")
        md.append(throughput_section(agg, "unthrottled", meta))
        md.append("")
    if any(k[0] == "small" for k in agg):
        md.append("## " + SCEN_TITLE["small"])
        md.append("")
        md.append(f"{meta.get('small_count', '20')} sequential downloads of the "
                  f"{size_label(int(meta.get('small_bytes', MIB)))} file per run (one shell loop timed as a "
                  "whole, each download a fresh process): start-up, length probe and connection set-up cost "
                  "per download. cp of the same file in the same loop is the floor.")
        md.append("")
        md.append(small_section(agg, meta))
        md.append("")

    if any(k[0] == "https" for k in agg):
        md.append("## " + SCEN_TITLE["https"])
        md.append("")
        md.append(f"The {size_label(big)} file from nginx over TLS on loopback (its certificate from a throwaway "
                  "CA that each tool is given: `--cacert`, `--ca-certificate`; axel has no such option and is "
                  "left out). nginx keeps its defaults: TLS 1.3, session tickets, no sendfile under TLS.")
        md.append("")
        md.append(throughput_section(agg, "https", meta))
        md.append("")
    if any(k[0] == "https-small" for k in agg):
        md.append("## " + SCEN_TITLE["https-small"])
        md.append("")
        md.append(f"As scenario 3, from the TLS server of scenario 4.")
        md.append("")
        md.append(small_section(agg, meta, "https-small"))
        md.append("")
    if any(k[0] == "connlimit" for k in agg):
        md.append("## " + SCEN_TITLE["connlimit"])
        md.append("")
        md.append(f"nginx accepts {meta.get('conn_limit', '4')} requests in progress per client address "
                  f"(`limit_conn`, 503 beyond) at {rate:g} MiB/s each, the {size_label(mid)} file. The ideal is "
                  f"{meta.get('conn_limit', '4')} × {rate:g} MiB/s whatever N; refused requests are the 503 "
                  "lines of nginx's access log during each run. aria2c and axel run at N=16 (aria2c allows no "
                  "more). Goal of vantrel-get at N=32: at most 40 refused requests, at least 0.97 of the ideal.")
        md.append("")
        md.append(connlimit_section(agg, meta))
        md.append("")
    if any(k[0] == "many" for k in agg):
        md.append("## " + SCEN_TITLE["many"])
        md.append("")
        md.append(f"{meta.get('many_count', '200')} distinct files of {size_label(int(meta.get('many_bytes', MIB)))} "
                  "from the TLS server of scenario 4, one command over an input list with "
                  f"{meta.get('many_jobs', '8')} downloads at once (`vantrel-get -i LIST -j 8 -P DIR`, "
                  "`aria2c -i LIST -j 8 -d DIR`, `wget2 --max-threads 8 -i LIST -P DIR`), each tool at its own "
                  "defaults otherwise; every file checked against its sha256. MiB/s over all files.")
        md.append("")
        md.append(many_section(agg))
        md.append("")
    if any(k[0] in MIRROR_SCENS for k in agg):
        md.append("## " + SCEN_TITLE["mirrors"])
        md.append("")
        md.append(f"Mirrors of the {size_label(next(agg[k]['bytes'] for k in agg if k[0] in MIRROR_SCENS))} file, "
                  f"each an nginx server that accepts {meta.get('mirror_conns', '4')} connections per client "
                  f"(503 beyond) at {rate:g} MiB/s each; every tool gets {meta.get('mirror_conns', '4')} "
                  "connections per mirror (`vantrel-get -n 4M --mirror ...`, `aria2c -x 4 -s 4M URL...`, "
                  "`axel -n 4M URL...`). The slow mirror gives a tenth of the rate, the dying one is stopped "
                  f"{meta.get('mirror_die_after', '3')} s into the run. Median walls; speed-ups against one "
                  "mirror (goals of vantrel-get: 1.9 and 2.8); the third mirror's cost against the two alone "
                  "(goals: at most 5 % slow, 10 % dying).")
        md.append("")
        md.append(mirrors_section(agg))
        md.append("")
    rtt = [sc for sc in RTT_SCENARIOS if any(k[0] == sc for k in agg)]
    if rtt:
        md.append(f"## Scenario 6: a {2 * int(meta.get('rtt_delay_ms', '10'))} ms round trip")
        md.append("")
        md.append("The client in one network namespace, a second nginx in another, joined by two vde switches "
                  "on tap devices with a wirefilter between them that delays every frame by "
                  f"{meta.get('rtt_delay_ms', '10')} ms each way (TCP connect measured: "
                  f"{meta.get('rtt_connect_s', '?')} s). The path runs through user space: it carries about "
                  "60 MB/s at most, so the bigger files show the round trips and that bound, not the client.")
        md.append("")
        for sc in rtt:
            kind = sc.split("-")[2]
            md.append(f"### {sc.split('-')[1].upper()}, {size_label(next(agg[k]['bytes'] for k in agg if k[0] == sc))}")
            md.append("")
            md.append(throughput_section(agg, sc, meta))
            md.append("")
    goals = goals_section(agg)
    if goals:
        md.append("## Goals")
        md.append("")
        md.append(goals)
        md.append("")

    md.append("## Figure")
    md.append("")
    if have_png:
        md.append("![throughput against connections](throughput.png)")
    else:
        md.append("(no figure: gnuplot missing or failed)")
    md.append("")
    md.append(fsync_note(meta))
    md.append("")

    fails = [r for r in runs if r["status"] != "ok"]
    md.append("## Failures")
    md.append("")
    if fails:
        md.append(f"**{len(fails)} failed run(s)** (not counted in the medians):")
        md.append("")
        md.append(table(["Scenario", "Rep", "Tool", "N", "Status"],
                        [[r["scen"], r["rep"], r["tool"], r["n"], r["status"]] for r in fails]))
    else:
        md.append("None: every run exited 0 and every output matched the source's sha256.")
    md.append("")

    path = os.path.join(args.out, "latest.md")
    with open(path, "w") as f:
        f.write("\n".join(md))
    print(f"wrote {path}" + (f" and {png}" if have_png else ""))

    # short summary on the terminal
    for scen in SCENARIOS + RTT_SCENARIOS + ["connlimit", "many"]:
        ks = keys_of(agg, scen)
        if not ks:
            continue
        print(f"\n{SCEN_TITLE[scen]}")
        for k in ks:
            a = agg[k]
            if not a["ok"]:
                print(f"  {LABEL[k[1]]:<28} N={k[2]:<3} FAILED ({a['total']} runs)")
            elif scen == "many":
                print(f"  {LABEL[k[1]]:<28} x{k[2]:<3} wall {a['wall']:.3f} s  cpu {a['cpu']:.3f} s  "
                      f"rss {a['rss']:.0f} MiB")
            elif scen in SMALL_SCENS:
                print(f"  {LABEL[k[1]]:<28} N={k[2]:<3} {a['ms_per_dl']:8.1f} ms/download  "
                      f"cpu {a['cpu_ms_per_dl']:.1f} ms  rss {a['rss']:.0f} MiB")
            else:
                extra = f"  {a['mibs'] / (k[2] * rate):.2f} of ideal" if scen == "limited" else ""
                if scen == "connlimit":
                    ideal = int(meta.get("conn_limit", "4")) * rate
                    extra = f"  {a['mibs'] / ideal:.2f} of ideal  refused {a.get('refused', 0):g} (max {a.get('refused_max', 0)})"
                print(f"  {LABEL[k[1]]:<28} N={k[2]:<3} {a['mibs']:8.1f} MiB/s  wall {a['wall']:.2f} s  "
                      f"cpu/GiB {a['cpu_per_gib']:.2f} s  rss {a['rss']:.0f} MiB{extra}")
    if fails:
        print(f"\n{len(fails)} FAILED RUN(S)", file=sys.stderr)


if __name__ == "__main__":
    main()
