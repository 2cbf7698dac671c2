#!/usr/bin/env python3
"""The tool's rooms and the ways between them, held against its includes.

Rooms, lowest first: the shared helpers at the top of tools/quodex, store/
(the only room that reaches the library's header and its format decoders),
output/, media/ (the only room that includes FFmpeg), archive/ (the only
room that includes SQLite's and libpq's headers), then the commands and
main.cpp over them. A
file may include its own room and the rooms below it; a command includes no
other command's files; no chain of includes comes back to where it started.
Prints every breach and exits 1 when there is one.
"""
import pathlib
import re
import sys

RANKS = {"": 0, "store": 1, "output": 2, "media": 3, "archive": 4}
COMMANDS = {"browse", "export", "check", "salvage", "report", "view", "fleet"}
DATABASES = ("sqlite3.h", "libpq-fe.h")
LIBRARY = re.compile(r'^(quodex\.h|quodex_debug\.h|format/|core/|catalogue/|reader/|exports/)')
# The store clock's bias is one pure function shared with the library on
# purpose, so that both compute it alike.
LIBRARY_EXCEPTIONS = {("times.cpp", "core/store_clock_bias.h")}
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^">]+)[">]')


def room_of(relative):
    parts = relative.split("/")
    return parts[0] if len(parts) > 1 else ""


# main.cpp sets up and runs the commands, so it stands above them all.
TOP = {"main.cpp"}


def rank_of(room, name=""):
    return 6 if name in TOP else RANKS.get(room, 5)


def main(root):
    root = pathlib.Path(root)
    files = sorted(p for p in root.rglob("*") if p.suffix in (".h", ".cpp") and "web" not in p.parts)
    known = {p.relative_to(root).as_posix() for p in files}
    graph = {}
    breaches = []
    for path in files:
        name = path.relative_to(root).as_posix()
        room = room_of(name)
        graph[name] = []
        for line in path.read_text(encoding="utf-8").splitlines():
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, target = match.groups()
            if kind == "<":
                if target.startswith("libav") and room != "media":
                    breaches.append(f"{name}: includes FFmpeg's <{target}> outside media/")
                if target in DATABASES and room != "archive":
                    breaches.append(f"{name}: includes the database header <{target}> outside archive/")
                continue
            if LIBRARY.match(target):
                if room != "store" and (name, target) not in LIBRARY_EXCEPTIONS:
                    breaches.append(f'{name}: reaches the library ("{target}") outside store/')
                continue
            if target not in known:
                continue
            graph[name].append(target)
            other = room_of(target)
            if rank_of(other) > rank_of(room, name):
                breaches.append(f'{name}: includes "{target}", a room above its own')
            elif room in COMMANDS and other in COMMANDS and other != room:
                breaches.append(f'{name}: includes "{target}", another command\'s file')
    breaches += cycles(graph)
    for breach in breaches:
        print(breach)
    print(f"{len(files)} files, {sum(len(v) for v in graph.values())} includes, "
          f"{len(breaches)} breaches")
    return 1 if breaches else 0


def cycles(graph):
    found = []
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for target in graph.get(node, []):
            if state.get(target) == 1:
                found.append("include cycle: " + " -> ".join(stack[stack.index(target):] + [target]))
            elif target not in state:
                visit(target, stack)
        stack.pop()
        state[node] = 2

    for node in graph:
        if node not in state:
            visit(node, [])
    return found


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
