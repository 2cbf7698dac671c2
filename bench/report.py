#!/usr/bin/env python3
"""The benchmark table of bench/run.

report.py time N COMMAND...   prints the median wall time of N runs, seconds
report.py pair [--fresh DIR] N A... --versus B...
                              runs A and B in turn N times each and prints
                              both medians, so that both see the same machine;
                              with --fresh, DIR's files and folders are
                              removed before each run, untimed, so that
                              each writes anew
report.py inner N A... --versus B...
                              as pair, but with the seconds=S that each run
                              prints of its own work instead of its wall time
report.py peak COMMAND...     prints the peak resident memory of one run, KiB
report.py tool RESULTS_FOLDER prints the tool's export rows alone
report.py fleet RESULTS_FOLDER
                              prints the fleet archive's rows alone
report.py view RESULTS_FOLDER prints the viewer's rows alone
report.py RESULTS_FOLDER      prints the table of medians and ratios
"""
import json
import resource
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import time


def wall_time(command, fresh=None):
    if fresh:
        for name in os.listdir(fresh):
            path = os.path.join(fresh, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def median_time(count, command):
    return statistics.median(wall_time(command) for _ in range(count))


def median_pair(count, first, second, fresh=None):
    times = [(wall_time(first, fresh), wall_time(second, fresh)) for _ in range(count)]
    return statistics.median(a for a, _ in times), statistics.median(b for _, b in times)


def inner_time(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True,
                          text=True)
    return fields_from_text(done.stdout)["seconds"]


def median_inner_pair(count, first, second):
    times = [(inner_time(first), inner_time(second)) for _ in range(count)]
    return statistics.median(a for a, _ in times), statistics.median(b for _, b in times)


def peak_kib(command):
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    found = {}
    for run in runs:
        if run.get("aggregate_name") == "median":
            found[run["run_name"].replace("/real_time", "")] = run
    return found


def fields(path):
    with open(path) as f:
        text = f.read()
    return {key: float(value) for key, value in re.findall(r"(\w+)=(-?[0-9.]+)", text)}


def strace_calls(path):
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in ("read", "pread64", "readv", "preadv"):
                calls[parts[-1]] = int(parts[3])
    return calls


def main(folder):
    play = medians(os.path.join(folder, "playback.json"))
    load = medians(os.path.join(folder, "catalogue.json"))
    rows = []

    def row(what, value, reference, ratio, target, met):
        rows.append((what, value, reference, ratio, target, "yes" if met else "NO"))

    def seconds(run):
        return run["real_time"] / 1000.0  # the benchmarks report milliseconds

    gb = 1e9
    typical, baseline = play["Playback/typical"], play["ReadBaseline/typical"]
    ratio = typical["bytes_per_second"] / baseline["bytes_per_second"]
    row("playback, typical frames", f"{typical['bytes_per_second'] / gb:.2f} GB/s",
        f"read() {baseline['bytes_per_second'] / gb:.2f} GB/s", f"{ratio:.2f}", ">= 0.9", ratio >= 0.9)
    tiny, tiny_base = play["Playback/tiny"], play["ReadBaseline/tiny"]
    frames = tiny["items_per_second"] / 1e6
    row("playback, tiny frames", f"{frames:.1f} M frames/s",
        f"read() {tiny_base['bytes_per_second'] / gb:.2f} GB/s",
        f"{tiny['bytes_per_second'] / tiny_base['bytes_per_second']:.2f}", ">= 5 M frames/s",
        frames >= 5)
    calls = strace_calls(os.path.join(folder, "strace-tiny.txt"))
    played = fields(os.path.join(folder, "play-once-tiny.txt"))["frames"]
    reads = sum(calls.values())
    row("tiny frames: read calls", f"{reads} for {played:.0f} frames",
        ", ".join(f"{k} {v}" for k, v in calls.items()), f"{played / max(reads, 1):.0f} frames/call",
        "< 1 call/frame", reads < played)
    for store in ("typical", "tiny"):
        slower = seconds(play[f"PlaybackWithListener/{store}"]) / seconds(play[f"Playback/{store}"])
        row(f"trace listener, {store} frames", f"{seconds(play[f'PlaybackWithListener/{store}']):.3f} s",
            f"none {seconds(play[f'Playback/{store}']):.3f} s", f"{slower:.2f}x slower",
            "<= 1.5x" if store == "typical" else "(none)", slower <= 1.5 or store == "tiny")
    cat = float(open(os.path.join(folder, "cat.txt")).read())
    row("cat of the typical files", f"{cat:.3f} s", f"quodex {seconds(typical):.3f} s",
        f"{cat / seconds(typical):.2f}", "(none)", True)
    for container in ("ts", "mkv"):
        ffmpeg = float(open(os.path.join(folder, f"ffmpeg-{container}.txt")).read())
        speedup = ffmpeg / seconds(typical)
        row(f"ffmpeg -c copy -f null, {container.upper()}", f"{ffmpeg:.3f} s",
            f"quodex {seconds(typical):.3f} s", f"{speedup:.1f}x", ">= 3x" if container == "ts" else "(none)",
            speedup >= 3 or container != "ts")
    wine = {}
    with open(os.path.join(folder, "wine.txt")) as f:
        for line in f:
            name, rest = line.split(" ", 1)
            wine[name] = fields_from_text(rest)
    wine_ratio = wine["wine_readfile"]["seconds"] / wine["wine_playback"]["seconds"]
    row("32-bit DLL under Wine, typical", f"{wine['wine_playback']['bytes'] / wine['wine_playback']['seconds'] / gb:.2f} GB/s",
        f"ReadFile {wine['wine_readfile']['bytes'] / wine['wine_readfile']['seconds'] / gb:.2f} GB/s",
        f"{wine_ratio:.2f}", ">= 0.7", wine_ratio >= 0.7)
    for files in (100, 1000, 4000):
        lib, base = load[f"Load/{files}"], load[f"LoadBaseline/{files}"]
        ratio = seconds(lib) / seconds(base)
        row(f"catalogue load, {files} files", f"{seconds(lib) * 1000:.0f} ms",
            f"baseline {seconds(base) * 1000:.0f} ms", f"{ratio:.2f}", "<= 1.25", ratio <= 1.25)
    small, large = seconds(load["Load/100"]), seconds(load["Load/4000"])
    n_small, n_large = 100 * 100, 4000 * 100
    n_log_n = (n_large * math.log(n_large)) / (n_small * math.log(n_small))
    row("load growth, 100 to 4,000 files", f"{large / small:.1f}x", f"n log n {n_log_n:.1f}x",
        f"{(large / small) / n_log_n:.2f}", "<= 1", large / small <= n_log_n)
    host_load_rows(folder, row)
    keys = fields(os.path.join(folder, "memory-files1000.txt"))
    bare = fields(os.path.join(folder, "memory-files1000-nokeys.txt"))
    per_fragment = bare["heap_bytes"] / bare["fragments"]
    per_key = (keys["heap_bytes"] - bare["heap_bytes"]) / keys["key_frames"]
    row("memory per fragment", f"{per_fragment:.0f} B", "heap kept", "", "<= 128 B", per_fragment <= 128)
    row("memory per key frame", f"{per_key:.1f} B", "heap kept", "", "<= 16 B", per_key <= 16)
    peak = fields(os.path.join(folder, "memory-files4000.txt"))
    row("peak resident, 4,000 files", f"{peak['peak_rss_kib'] / 1024:.0f} MiB",
        f"{peak['fragments']:.0f} fragments, {peak['key_frames'] / 1e6:.0f} M key frames", "", "(none)", True)

    tool_rows(folder, row)
    fleet_rows(folder, row)
    view_rows(folder, row)

    header = ("measure", "quodex", "reference", "ratio", "target", "met")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def host_load_rows(folder, row):
    """A host's one QUODEX_CheckFolder against the independent program that
    makes the same reads and log writes (bench/load_bench's figures)."""
    ratios = {}
    for files in (250, 1000, 4000):
        f = fields(os.path.join(folder, f"load-{files}.txt"))
        ratios[files] = f["quodex"] / f["baseline"]
        target = "<= 1.1" if files > 250 else "(flat, below)"
        row(f"host load, {files:,} files", f"{f['quodex'] * 1000:.0f} ms",
            f"reads and log writes {f['baseline'] * 1000:.0f} ms", f"{ratios[files]:.2f}", target,
            ratios[files] <= 1.1 or files == 250)
    growth = ratios[4000] / ratios[250]
    row("host load ratio, 250 to 4,000 files", f"{ratios[250]:.2f} to {ratios[4000]:.2f}", "",
        f"{growth:.2f}", "<= 1.1", growth <= 1.1)
    memory = fields(os.path.join(folder, "load-memory.txt"))
    per_file = memory["heap_bytes"] / memory["files"] / 1024
    row("host load, memory per data file", f"{per_file:.1f} KiB",
        "heap kept, 100 fragments of 60 key frames", "", "<= 81.6 KiB", per_file <= 81.6)


def tool_rows(folder, row):
    """The command-line tool against ffmpeg, cat, its own table and the
    library's catalogue load (bench/tool_bench's figures)."""
    mb = 1e6
    tool_export_rows(folder, row)
    # QUODEX_BENCH_TOOL_ONLY=export leaves the check and ls figures out.
    for kind in ("typical", "tiny", "lost"):
        path = os.path.join(folder, f"tool-check-{kind}.txt")
        if not os.path.exists(path):
            continue
        f = fields(path)
        rate, cat_rate = f["bytes"] / f["quodex"], f["bytes"] / f["cat"]
        target, met = (">= 1000 MB/s", rate >= 1000 * mb) if kind == "tiny" else (
            ">= 0.5 of cat", rate / cat_rate >= 0.5)
        shown = "scanning frames no trailer lists" if kind == "lost" else f"{kind} frames"
        row(f"tool: check, {shown}", f"{rate / mb:.0f} MB/s", f"cat {cat_rate / mb:.0f} MB/s",
            f"{rate / cat_rate:.2f}", target, met)
    path = os.path.join(folder, "tool-ls.txt")
    if not os.path.exists(path):
        return
    ls = fields(path)
    row("tool: ls --json, 4,000 files", f"{ls['json']:.2f} s", f"ls {ls['table']:.2f} s",
        f"{ls['json'] / ls['table']:.2f}", "<= 1.3", ls["json"] / ls["table"] <= 1.3)
    memory = ls["json_kib"] / ls["table_kib"]
    row("tool: ls --json peak memory", f"{ls['json_kib'] / 1024:.0f} MiB",
        f"ls {ls['table_kib'] / 1024:.0f} MiB", f"{memory:.2f}", "<= 1.2", memory <= 1.2)
    for command, load in (("days", "load"), ("listed", "load_again")):
        ratio = ls[command] / ls[load]
        row(f"tool: {'ls' if command == 'listed' else command}, 4,000 files",
            f"{ls[command]:.2f} s", f"library load {ls[load]:.2f} s", f"{ratio:.2f}", "<= 1.3",
            ratio <= 1.3)


def tool_export_rows(folder, row):
    """Exports with their default sidecar against ffmpeg writing the same file
    layout, raw .h264 against cat writing the channel's files to a file."""
    mb = 1e6
    for name, shown, reference in (
            ("mkv", "MKV", "ffmpeg video+PCM, no CRC"),
            ("mkv-crc", "MKV --crc", "ffmpeg video+PCM, CRC"),
            ("mkv-bare", "MKV --no-sidecar", "ffmpeg video+PCM, no CRC"),
            ("mp4", "MP4 --audio none", "ffmpeg +faststart")):
        path = os.path.join(folder, f"tool-export-{name}.txt")
        if not os.path.exists(path):
            continue
        f = fields(path)
        ratio = f["quodex"] / f["ffmpeg"]
        target, met = ("<= 0.5 of ffmpeg", ratio <= 0.5) if name in ("mkv", "mp4") else ("(none)", True)
        row(f"tool: export to {shown}", f"{f['quodex']:.2f} s", f"{reference} {f['ffmpeg']:.2f} s",
            f"{ratio:.2f}", target, met)
        if "ffmpeg_video" in f:
            row(f"tool: export to {shown}, video-only ffmpeg", f"{f['quodex_again']:.2f} s",
                f"ffmpeg video only {f['ffmpeg_video']:.2f} s",
                f"{f['quodex_again'] / f['ffmpeg_video']:.2f}", "(none)", True)
        if "peak_kib" in f:
            row(f"tool: export to {shown}, peak memory", f"{f['peak_kib'] / 1024:.0f} MiB", "", "",
                "(none)", True)
    path = os.path.join(folder, "tool-export-raw.txt")
    raw = fields(path) if os.path.exists(path) else {}
    # The same bytes for both: the channel's data files, read and written.
    for key, cat_key, shown, goal in (("quodex", "cat", "raw .h264", 0.8),
                                      ("bare", "cat_again", "raw .h264 --no-sidecar", 0.95)):
        if key not in raw:
            continue
        ratio = raw[cat_key] / raw[key]
        row(f"tool: export to {shown}", f"{raw['store_bytes'] / raw[key] / mb:.0f} MB/s",
            f"cat to a file {raw['store_bytes'] / raw[cat_key] / mb:.0f} MB/s", f"{ratio:.2f}",
            f">= {goal} of cat", ratio >= goal)
    if "peak_kib" in raw:
        row("tool: export to raw .h264, peak memory", f"{raw['peak_kib'] / 1024:.0f} MiB", "", "",
            "(none)", True)
    for name, shown in (("mkv", "MKV"), ("mp4", "MP4"), ("h264", "raw")):
        path = os.path.join(folder, f"tool-hashes-{name}.txt")
        if not os.path.exists(path):
            continue
        f = fields(path)
        share = (f["hashed"] - f["bare"]) / f["hashed"]
        row(f"tool: the sidecar's hashes, {shown} export", f"{share * 100:.0f} %",
            f"--no-sidecar {f['bare']:.2f} s of {f['hashed']:.2f} s", f"{share:.2f}", "(none)", True)


def fleet_rows(folder, row):
    """The fleet archive (bench/fleet_bench's figures): ingest's copy against
    cp -r, GPS fixes catalogued a second, find --near on the whole fleet."""
    path = lambda name: os.path.join(folder, f"fleet-{name}.txt")
    if os.path.exists(path("skipped")):
        row("fleet: ingest and find", "skipped", "quodex has no ingest command", "", "(none)", True)
        return
    if not os.path.exists(path("copy")):
        return
    mb = 1e6
    made = fields(path("made"))
    row("fleet: generator", f"{made['seconds']:.1f} s", f"{made['disk'] / 1e9:.2f} GB on disk", "",
        "(none)", True)
    copy = fields(path("copy"))
    rate, cp_rate = copy["bytes"] / copy["quodex"], copy["bytes"] / copy["cp"]
    if "copy_part" in copy:
        part, synced = copy["bytes"] / copy["copy_part"], copy["bytes"] / copy["cp_sync"]
        row("fleet: ingest's copy part, 4 Mbit/s cards", f"{part / mb:.0f} MB/s",
            f"cp -r {cp_rate / mb:.0f} MB/s, cp -r && sync {synced / mb:.0f} MB/s; "
            f"whole ingest {rate / mb:.0f} MB/s", f"{part / cp_rate:.2f}", ">= 0.5 of cp",
            part / cp_rate >= 0.5)
    else:
        row("fleet: ingest, 4 Mbit/s cards", f"{rate / mb:.0f} MB/s", f"cp -r {cp_rate / mb:.0f} MB/s",
            f"{rate / cp_rate:.2f}", ">= 0.5 of cp", rate / cp_rate >= 0.5)
    inserts = fields(path("inserts"))
    for backend, shown in (("sqlite", "SQLite"), ("postgres", "PostgreSQL")):
        if backend not in inserts:
            continue
        per_second = inserts["fixes"] / inserts[backend]
        recorded = ""
        if f"{backend}_record" in inserts:
            recorded = f"; the catalogue's part {inserts['fixes'] / inserts[backend + '_record'] / 1e3:.0f} k/s"
        row(f"fleet: GPS fixes catalogued, {shown}", f"{per_second / 1e3:.0f} k fixes/s",
            f"{inserts['fixes'] / 1e6:.1f} M fixes in {inserts[backend]:.1f} s, copy included{recorded}",
            "", ">= 100 k fixes/s", per_second >= 100e3)
    for backend, shown in (("sqlite", "SQLite"), ("postgres", "PostgreSQL")):
        if not os.path.exists(path(f"find-{backend}")):
            continue
        f = fields(path(f"find-{backend}"))
        row(f"fleet: find --near, {f['fixes'] / 1e6:.1f} M fixes, {shown}",
            f"{f['worst'] * 1000:.0f} ms slowest", f"median of {f['queries']:.0f} queries {f['median'] * 1000:.0f} ms",
            "", "<= 100 ms", f["worst"] <= 0.1)
        row(f"fleet: catalogue of {f['fixes'] / 1e6:.1f} M fixes built, {shown}", f"{f['built']:.0f} s",
            "once, kept in bench-data", "", "(none)", True)


def print_rows(rows):
    for r in rows:
        print("| " + " | ".join(str(c) for c in r) + " |")


def fleet_table(folder):
    """The fleet rows alone, for bench/run with QUODEX_BENCH_FLEET_ONLY=1."""
    rows = []
    fleet_rows(folder, lambda *r: rows.append(r[:5] + ("yes" if r[5] else "NO",)))
    print_rows(rows)


def view_rows(folder, row):
    """The viewer on the four-channel card (bench/view_bench.py's figures)."""
    path = os.path.join(folder, "view.txt")
    if not os.path.exists(path):
        return
    f = fields(path)
    card = f"{f['channels']:.0f} channels, {f['fragments']:.0f} fragments"
    row("view: first frame of every channel", f"{f['first_frame_s']:.2f} s",
        f"fresh server {f['first_frame_fresh_s']:.2f} s, worst {f['first_frame_max_s']:.2f} s",
        f"server answered after {f['first_frame_served_s']:.2f} s" if "first_frame_served_s" in f
        else "", "<= 0.5 s",
        f["first_frame_s"] <= 0.5)
    row("view: seek, every channel at the target", f"{f['seek_s']:.2f} s",
        f"worst {f['seek_max_s']:.2f} s", f"server answered after {f['seek_served_s']:.2f} s",
        "<= 0.3 s", f["seek_s"] <= 0.3)
    row("view: the day's GPS track, warm card", f"{f['gps_warm_s']:.3f} s",
        f"cold {f['gps_cold_s']:.2f} s, again {f['gps_again_s']:.3f} s",
        f"{f['points']:.0f} points; {card}", "<= 0.2 s", f["gps_warm_s"] <= 0.2)
    for name, shown in (("keyframes", "key frames"), ("segment", "one-key-frame segment")):
        delay = f[f"{name}_delay_max_s"]
        row(f"view: channel 0's {shown} beside 3 channels' segments",
            f"{delay * 1000:+.0f} ms worst", f"alone {f[f'{name}_alone_s'] * 1000:.0f} ms",
            f"median {f[f'{name}_loaded_s'] * 1000:.0f} ms", "<= 50 ms", delay <= 0.05)
    row(f"view: server memory, {f['play_s'] / 60:.0f} min of 4 channels playing",
        f"{f['rss_max_mib']:.0f} MiB", f"{f['rss_start_mib']:.0f} to {f['rss_end_mib']:.0f} MiB",
        f"peak {f['hwm_mib']:.0f} MiB", "<= 150 MB, flat", f["rss_max_mib"] * 1.048576 <= 150)


def view_table(folder):
    """The viewer's rows alone, for QUODEX_BENCH_VIEW_ONLY=1."""
    rows = []
    view_rows(folder, lambda *r: rows.append(r[:5] + ("yes" if r[5] else "NO",)))
    header = ("measure", "quodex", "reference", "ratio", "target", "met")
    for r in [header] + rows:
        print("| " + " | ".join(str(c) for c in r) + " |")


def tool_table(folder):
    """The tool's export rows alone, for a run of bench/tool_bench by itself."""
    rows = []
    tool_export_rows(folder, lambda *r: rows.append(r[:5] + ("yes" if r[5] else "NO",)))
    print_rows(rows)


def fields_from_text(text):
    return {key: float(value) for key, value in re.findall(r"(\w+)=(-?[0-9.]+)", text)}


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "time":
        print(f"{median_time(int(sys.argv[2]), sys.argv[3:]):.6f}")
    elif len(sys.argv) > 3 and sys.argv[1] == "pair" and "--versus" in sys.argv:
        args, fresh = sys.argv[2:], None
        if args[0] == "--fresh":
            fresh, args = args[1], args[2:]
        split = args.index("--versus")
        first, second = median_pair(int(args[0]), args[1:split], args[split + 1:], fresh)
        print(f"{first:.6f} {second:.6f}")
    elif len(sys.argv) > 3 and sys.argv[1] == "inner" and "--versus" in sys.argv:
        args = sys.argv[2:]
        split = args.index("--versus")
        first, second = median_inner_pair(int(args[0]), args[1:split], args[split + 1:])
        print(f"{first:.6f} {second:.6f}")
    elif len(sys.argv) == 3 and sys.argv[1] == "tool":
        tool_table(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "fleet":
        fleet_table(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "view":
        view_table(sys.argv[2])
    elif len(sys.argv) > 2 and sys.argv[1] == "peak":
        print(peak_kib(sys.argv[2:]))
    else:
        main(sys.argv[1])
