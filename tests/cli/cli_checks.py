#!/usr/bin/env python3
"""Checks of the quodex tool's outputs that want a parser: the tests call
   cli_checks.py CHECK ARGS... and read the exit code (77: cannot run here)."""
import json
import os
import pty
import select
import struct
import subprocess
import sys


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def wav(path, info_json):
    """The WAV header carries the library's WaveFormat and the payload's size."""
    data = open(path, "rb").read()
    wave = json.load(open(info_json))["wave_format"]
    audio_bytes = json.load(open(info_json))["frames"]["audio_bytes"]
    if data[0:4] != b"RIFF" or data[8:16] != b"WAVEfmt ":
        fail("no RIFF/WAVE header")
    (riff_size,) = struct.unpack_from("<I", data, 4)
    (fmt_size,) = struct.unpack_from("<I", data, 16)
    tag, channels, rate, byte_rate, align, bits = struct.unpack_from("<HHIIHH", data, 20)
    expected = (wave["format_tag"], wave["channels"], wave["samples_per_second"],
                wave["bytes_per_second"], wave["block_align"], wave["bits_per_sample"])
    if (tag, channels, rate, byte_rate, align, bits) != expected:
        fail(f"WaveFormat {(tag, channels, rate, byte_rate, align, bits)} != {expected}")
    chunk, data_size = data[36:40], struct.unpack_from("<I", data, 40)[0]
    if fmt_size != 16 or chunk != b"data":
        fail("the data chunk does not follow a 16-byte fmt chunk")
    if data_size != audio_bytes or len(data) != 44 + data_size or riff_size != 36 + data_size:
        fail(f"sizes: data {data_size}, file {len(data)}, riff {riff_size}; audio {audio_bytes}")


def progress_json(path, task):
    """One JSON event a line: start, progress..., done, for the task."""
    events = [json.loads(line) for line in open(path) if line.strip()]
    mine = [e for e in events if e["task"] == task]
    if not mine or mine[0]["event"] != "start" or mine[-1]["event"] != "done":
        fail(f"no start...done events for {task}: {events}")
    for e in events:
        if e["event"] not in ("start", "progress", "done") or not {"done", "total", "unit"} <= e.keys():
            fail(f"malformed event {e}")
    if mine[-1]["done"] <= 0:
        fail(f"the done event reports no work: {mine[-1]}")


def bar_on_terminal(*command):
    """Runs the command with stderr on a pseudo-terminal; prints what it drew."""
    try:
        master, slave = pty.openpty()
    except OSError:
        sys.exit(77)
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    drawn = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal is gone once the tool exits
            break
        if not chunk:
            break
        drawn += chunk
    if process.wait() != 0:
        fail(f"{command} exited {process.returncode}")
    sys.stdout.write(drawn.decode(errors="replace"))


if __name__ == "__main__":
    checks = {"wav": wav, "progress-json": progress_json,
              "bar-on-terminal": bar_on_terminal}
    checks[sys.argv[1]](*sys.argv[2:])
