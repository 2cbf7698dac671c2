"""Writes a zip whose bytes depend only on the files put in it.

usage: make_zip.py OUTPUT NAME=PATH...

Entries are sorted by name and stamped with SOURCE_DATE_EPOCH (or
1980-01-01, the earliest time a zip holds), with fixed permissions.
"""
import os
import sys
import time
import zipfile


def stamp():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return (1980, 1, 1, 0, 0, 0)
    # A zip cannot hold a time before 1980.
    return max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    output = argv[1]
    entries = {}
    for arg in argv[2:]:
        name, sep, path = arg.partition("=")
        if not sep or not name or name in entries:
            sys.stderr.write(f"bad or repeated entry: {arg}\n")
            return 2
        entries[name] = path
    date_time = stamp()
    partial = output + ".part"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = 0o644 << 16
            with open(entries[name], "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
