#!/usr/bin/env python3
"""Interrupts a run of the tool at a chosen moment; prints its exit code.

    interrupt_run.py SAID SIGN SIGNALS QUODEX ARGS...

Runs QUODEX --progress json ARGS with stdout to /dev/null and stderr a pipe.
Once SIGN shows, the tool is stopped (SIGSTOP), sent each of SIGNALS
(comma-separated names) and let go on, so that they come at that moment
however fast it works. SIGN is one of
    file:GLOB     a path matching GLOB exists (a temporary file appeared)
    process:TEXT  a process whose command line holds TEXT runs
    blocked       the tool waits on its stderr pipe, which is filled first
                  (it reports progress before it writes anything)
What the tool said from its first "quodex:" on is kept in SAID. Every wait
is bounded; a sign that never shows, or a tool that ends before it, fails.
"""
import fcntl
import glob
import os
import select
import signal
import subprocess
import sys
import time

LIMIT = 60


def fill(fd):
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)


def process_with(text):
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():  # this one names TEXT too
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if text.encode() in f.read():
                        return True
            except OSError:
                pass
    return False


def blocked_on_pipe(pid):
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return "pipe_write" in f.read()
    except OSError:
        return False


def main():
    said_path, sign, names, quodex, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    kind, _, what = sign.partition(":")
    read_end, write_end = os.pipe()
    if kind == "blocked":
        fill(write_end)
    tool = subprocess.Popen([quodex, "--progress", "json"] + args, stdout=subprocess.DEVNULL,
                            stderr=write_end)
    os.close(write_end)
    shown = {
        "file": lambda: bool(glob.glob(what)),
        "process": lambda: process_with(what),
        "blocked": lambda: blocked_on_pipe(tool.pid),
    }[kind]
    deadline = time.time() + LIMIT
    while not shown():
        if tool.poll() is not None:
            tool.kill()
            sys.exit(f"{sign}: the tool ended (exit {tool.returncode}) before it showed")
        if time.time() > deadline:
            tool.kill()
            sys.exit(f"{sign}: not shown within {LIMIT} s")
        time.sleep(0.005)
    tool.send_signal(signal.SIGSTOP)
    for name in names.split(","):
        tool.send_signal(getattr(signal, name))
    tool.send_signal(signal.SIGCONT)
    said, deadline = b"", time.time() + LIMIT
    while time.time() < deadline:
        if select.select([read_end], [], [], 0.1)[0]:
            got = os.read(read_end, 65536)
            if not got:
                break
            said += got
    try:
        code = tool.wait(timeout=max(deadline - time.time(), 0.1))
    except subprocess.TimeoutExpired:
        tool.kill()
        sys.exit(f"the tool did not end within {LIMIT} s of {names}")
    said = said.decode(errors="replace")
    with open(said_path, "w") as f:
        f.write(said[said.find("quodex:"):] if "quodex:" in said else "")
    print(code)


main()
