#!/usr/bin/env bash
# quodex report through its command line: the case-file page and its PDF.
#   report_test.sh CASE QUODEX SAMPLE WORK DAMAGED_STORES ZONE_STORES
# Every case also checks that the store it reports on is left untouched.
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
damaged_tool=$5 zone_tool=$6
case "$case_name" in
  channel_rows)
    # A card that lost channel 1's first data file and its index, rescued:
    # channel 2 alone on the first day, both on the second.
    cp -a "$sample/store" "$work/card"
    rm "$work/card/STV00001.DAT" "$work/card/index"
    "$quodex" salvage "$work/card" -o "$work/rescued" --channel-of STV00002.DAT=2 \
      --channel-of STV00003.DAT=1 --channel-of STV00004.DAT=2 >/dev/null
    store="$work/rescued"
    ;;
  damage | missing)
    "$damaged_tool" "$work/damaged"
    store="$work/damaged/impossible-payload"
    [ "$case_name" = damage ] || store="$work/damaged/missing"
    ;;
  escaping)
    # Markup in the card's folder name must reach the page as text.
    store="$work/card <b>&\"x\""
    cp -a "$sample/store" "$store"
    cp "$store/STV00004.DAT" "$store/STV00009.DAT"  # one the index does not name
    ;;
esac
store_ready

page="$work/card.html"
count() { grep -o "$1" "$page" | wc -l; }
# libxml2's HTML parser knows no SVG elements; anything else it reports is a fault.
parses_as_html() {
  xmllint --html --noout "$1" 2>"$work/xmllint.err" || fail "xmllint cannot parse $1"
  if grep 'parser error' "$work/xmllint.err" |
    grep -vE 'Tag (svg|g|title|line|rect|text|circle|polyline) invalid'; then
    fail "$1 is not sound HTML"
  fi
}
# The PNG reader of the pixel checks, for python3 with $work on sys.path:
# rows(path) gives the width, the height and each row as (r, g, b) tuples.
write_png_reader() {
  cat >"$work/png_reader.py" <<'PY'
import struct, zlib

def rows(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, packed, width, height, depth = 8, b"", 0, 0, 0
    while pos < len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        if kind == b"IHDR":
            width, height, bits, colour = struct.unpack(">IIBB", body[:10])
            assert bits == 8 and colour in (2, 6)
            depth = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            packed += body
        pos += 12 + size
    raw, stride, out, previous = zlib.decompress(packed), width * depth, [], bytearray(width * depth)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - depth] if i >= depth else 0
            up, corner = previous[i], previous[i - depth] if i >= depth else 0
            if kind == 1: row[i] = (row[i] + left) & 255
            elif kind == 2: row[i] = (row[i] + up) & 255
            elif kind == 3: row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        out.append([tuple(row[x:x + 3]) for x in range(0, stride, depth)])
        previous = row
    return width, height, out
PY
}
# The page's fragment tables hold what 'quodex ls' lists, in its order (by
# start, then channel) and by its ids, each day's in a table of its own.
tables_list_as_ls() { # STORE PAGE
  "$quodex" ls "$1" >"$work/ls"
  python3 - "$2" "$work/ls" <<'PY' || fail "the fragment tables of $1 are not what ls lists"
import re, sys
page = open(sys.argv[1]).read()
shown = []
for day, table in re.findall(r'<table class="fragments" id="fragments-(\d+)">(.*?)</table>', page):
    rows = re.findall(r'<code class="fragment-id">([^<]*)</code></td><td class="number">(\d+)<', table)
    assert rows and all(i.startswith(day + "/") for i, _ in rows), (day, rows)
    shown += rows
listed = [tuple(line.split()[:2]) for line in open(sys.argv[2]).read().splitlines()[2:]]
assert shown == listed, f"{shown} != {listed}"
PY
}
# Each day's summary gives its fragments and each channel's recorded time as
# 'quodex days' does, for the same days.
summaries_agree_with_days() { # STORE PAGE
  "$quodex" days "$1" >"$work/days"
  python3 - "$2" "$work/days" <<'PY' || fail "the day summaries of $1 differ from days'"
import re, sys
page = open(sys.argv[1]).read()
shown = re.findall(r'<h2>(\d{4}-\d\d-\d\d)</h2><p class="day-summary">(\d+) fragments? on \d+ '
                   r'channels?, recorded per channel: (.*?)(?:, \d+ damaged)?\.</p>', page)
days = [(d, n, recorded) for d, n, _, recorded in
        (line.split(None, 3) for line in open(sys.argv[2]).read().splitlines()[1:])]
assert days and shown == days, f"{shown} != {days}"
PY
}
# The PDF as a reader sees it, each page rendered at 50 dpi. The browser
# clips what runs past the printable area (the paper less its 12 mm margin)
# without a trace but for the missing right edge, and a cut table's last
# column may still show most of its text. So on each page, along the middle
# of each "State" header (the last column's), the header's background must
# end in the table's right border followed by the white page, both inside
# the printable area; no word may end past it (pdftotext -bbox); nothing may
# be drawn in the margin beyond; and each fragment's row must show its id
# and, on the same line, the first word of its state.
pdf_pages_fit() { # PAGE PDF
  write_png_reader
  rm -f "$work"/printed-*.png
  pdftoppm -r 50 -png "$2" "$work/printed"
  pdftotext -bbox "$2" "$work/printed.bbox"
  pdftotext -layout "$2" "$work/printed.txt"
  python3 - "$work" "$1" <<'PY' || fail "$2 does not fit its pages"
import glob, html, re, sys
sys.path.insert(0, sys.argv[1])
from png_reader import rows
images = sorted(glob.glob(sys.argv[1] + "/printed-*.png"))
pages = re.findall(r'<page width="([\d.]+)" height="[\d.]+">(.*?)</page>',
                   open(sys.argv[1] + "/printed.bbox").read(), re.S)
assert images and len(images) == len(pages)
headers = 0
for image, (points, words) in zip(images, pages):
    width, _, pixels = rows(image)
    scale = width / float(points)
    printable = round(width - 12 / 25.4 * 50)  # in pixels
    margin_ink = [x for row in pixels for x in range(printable + 2, width) if min(row[x]) < 235]
    assert not margin_ink, f"{image}: drawn in the margin at x = {min(margin_ink)} of {width}"
    for x0, y0, x1, y1, word in re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)" '
                                           r'xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>', words):
        assert float(x1) * scale <= printable, f"{image}: '{word}' ends at {float(x1) * scale:.0f}"
        if word != "State":
            continue
        headers += 1
        row = [min(pixel) for pixel in pixels[round((float(y0) + float(y1)) / 2 * scale)]]
        start = round(float(x1) * scale)
        border = next((x for x in range(start, printable) if row[x] < 232), None)
        assert border is not None, f"{image}: the table's right border is cut: {row[start:]}"
        assert any(v >= 250 for v in row[border + 1:printable + 1]), f"{image}: {row[start:]}"
assert headers, "no fragment table printed"
text = open(sys.argv[1] + "/printed.txt").read().splitlines()
cells = re.findall(r'<code class="fragment-id">([^<]*)</code>.*?<td>([^<]*)</td></tr>',
                   open(sys.argv[2]).read())
assert cells
for fragment_id, state in cells:
    word = html.unescape(state).split()[0]
    assert any(fragment_id in line and word in line for line in text), (fragment_id, word)
PY
}
# Chromium runs as root only without its sandbox.
chromium_args=(--headless --disable-gpu --no-first-run "--user-data-dir=$work/profile")
[ "$(id -u)" -ne 0 ] || chromium_args+=(--no-sandbox)

case "$case_name" in
  page)
    "$quodex" report "$store" -o "$page" >"$work/out" 2>"$work/err" || fail "report"
    grep -q '2 days, 8 fragments, check clean' "$work/out" || fail "summary: $(cat "$work/out")"
    [ ! -s "$work/err" ] || fail "stderr without a terminal: $(head -2 "$work/err")"
    parses_as_html "$page"
    [ "$(count '<svg class="timeline" id="timeline-')" -eq 2 ] || fail "one timeline per day"
    [ "$(count '<svg class="map" id="map-')" -eq 2 ] || fail "one map per day with GPS"
    [ "$(count '<svg class="speed" id="speed-')" -eq 2 ] || fail "one speed plot per map"
    [ "$(count '<circle class="start"')" -eq 2 ] && [ "$(count '<rect class="end"')" -eq 2 ] ||
      fail "start and end marks"
    [ "$(count '<rect class="gap"')" -eq 2 ] || fail "the 4:40 gap on each channel of day 2"
    [ "$(count '<tr class="fragment-row"')" -eq 8 ] || fail "one table row per fragment"
    for file in "$store"/index "$store"/STV*.DAT; do
      grep -q "<code class=\"sha256\">$(sha256sum "$file" | cut -d' ' -f1)</code>" "$page" ||
        fail "$(basename "$file"): SHA-256 differs from sha256sum's"
      grep -q "<td class=\"number\">$(stat -c %s "$file")</td>" "$page" || fail "$file: size"
    done
    grep -q '>UTC</td>' "$page" || fail "the zone assumed"
    grep -qE '>quodex [0-9]+\.[0-9]+\.[0-9]+</td>' "$page" || fail "the tool version"
    grep -qE '>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z</td>' "$page" || fail "the report time"
    # Self-contained: nothing to fetch and nothing to run.
    if grep -qiE '(src|href)=|url\(|@import|<script|<link' "$page"; then
      fail "the page refers to something outside it"
    fi
    # The map keeps the track inside it, north up and east right.
    "$quodex" export "$store" --channel 1 --from 2021-01-25T08:00:00Z --to 2021-01-25T08:00:40Z \
      -o "$work/day1.h264" --gps "$work/day1.csv" >/dev/null
    python3 - "$page" "$work/day1.csv" <<'PY' || fail "the map of 2021-01-25"
import csv, re, sys
svg = re.search(r'<svg class="map" id="map-20210125".*?</svg>', open(sys.argv[1]).read()).group(0)
width, height = map(float, re.search(r'viewBox="0 0 (\S+) (\S+)"', svg).groups())
points = [tuple(map(float, p.split(","))) for line in re.findall(r'class="track" points="([^"]*)"', svg)
          for p in line.split()]
assert points and all(0 <= x <= width and 0 <= y <= height for x, y in points), "outside"
start = tuple(map(float, re.search(r'class="start" cx="(\S+)" cy="(\S+)"', svg).groups()))
x, y, size = map(float, re.search(r'class="end" x="(\S+)" y="(\S+)" width="(\S+)"', svg).groups())
end = (x + size / 2, y + size / 2)
assert start == points[0] and abs(end[0] - points[-1][0]) < 0.1 and abs(end[1] - points[-1][1]) < 0.1
rows = list(csv.DictReader(open(sys.argv[2])))
north = float(rows[-1]["latitude_deg"]) > float(rows[0]["latitude_deg"])
east = float(rows[-1]["longitude_deg"]) > float(rows[0]["longitude_deg"])
assert (end[1] < start[1]) == north and (end[0] > start[0]) == east, "orientation"
PY
    TZ=Europe/Berlin "$quodex" report "$store" -o "$work/berlin.html" >/dev/null
    grep -q '2021-01-26T09:05:00+01:00' "$work/berlin.html" || fail "local times in the zone"
    ;;
  damage)
    "$quodex" report "$store" -o "$page" >"$work/out" || fail "a damaged card is reported"
    grep -q 'check damaged' "$work/out" || fail "summary names the damage"
    parses_as_html "$page"
    [ "$(count '<rect class="fragment damaged"')" -eq 1 ] || fail "the damaged fragment is marked"
    grep -q 'impossible payload size' "$page" || fail "the finding is listed"
    [ "$(count '<svg class="map"')" -eq 0 ] || fail "a map without any position"
    grep -q 'No position with a fix' "$page" || fail "the page says there is no track"
    ;;
  missing)
    # A data file the index names but the card lacks is listed as missing.
    "$quodex" report "$store" -o "$page" >/dev/null
    grep -q 'STV00002.DAT</td><td>data, channel 1</td><td class="number">0</td><td><span class="bad">missing' \
      "$page" || fail "the missing data file"
    ;;
  escaping)
    "$quodex" report "$store" -o "$page" >/dev/null
    parses_as_html "$page"
    if grep -q '<b>' "$page"; then fail "the folder name was written as markup"; fi
    grep -q 'card &lt;b&gt;&amp;&quot;x&quot;' "$page" || fail "the folder name is not on the page"
    grep -q "STV00009.DAT</td><td>data, not named by the index</td><td class=\"number\">$(stat -c %s "$store/STV00009.DAT")</td><td><code class=\"sha256\">$(sha256sum "$store/STV00009.DAT" | cut -d' ' -f1)<" \
      "$page" || fail "a data file the index does not name"
    ;;
  refusals)
    if "$quodex" report "$store" -o "$store/card.html" 2>"$work/err"; then fail "inside"; fi
    grep -q 'inside the store' "$work/err" || fail "the refusal names the store"
    touch "$page"
    if "$quodex" report "$store" -o "$page" 2>"$work/err"; then fail "overwrite"; fi
    grep -q -- '--force' "$work/err" || fail "the overwrite refusal offers --force"
    "$quodex" report "$store" -o "$page" --force >/dev/null || fail "--force"
    [ -s "$page" ] || fail "--force wrote nothing"
    if "$quodex" report "$store" -o "$work/x.html" --pdf "$store/x.pdf" 2>"$work/err"; then
      fail "PDF inside"
    fi
    if "$quodex" report "$store" -o "$work/x.html" --pdf "$work/x.html" 2>"$work/err"; then
      fail "one name for both"
    fi
    grep -q 'both the HTML and the PDF' "$work/err" || fail "names the clash"
    if "$quodex" report /no/such/card -o "$work/x.html" 2>"$work/err"; then fail "no card"; fi
    grep -q 'not a folder' "$work/err" || fail "no card: $(cat "$work/err")"
    # Without a browser on PATH --pdf says what to do, and writes nothing.
    mkdir -p "$work/empty-path"
    if PATH="$work/empty-path" "$quodex" report "$store" -o "$work/x.html" --pdf "$work/x.pdf" \
      2>"$work/err"; then fail "--pdf without Chromium"; fi
    grep -q 'apt install chromium' "$work/err" || fail "no advice: $(cat "$work/err")"
    # A browser that fails leaves neither output, nor any temporary file.
    mkdir -p "$work/failing-path"
    printf '#!/bin/sh\necho "cannot print" >&2\nexit 3\n' >"$work/failing-path/chromium"
    chmod +x "$work/failing-path/chromium"
    if PATH="$work/failing-path" "$quodex" report "$store" -o "$work/x.html" --pdf "$work/x.pdf" \
      2>"$work/err"; then fail "exit 0 when the browser fails"; fi
    grep -q 'did not print the PDF (exit 3): cannot print' "$work/err" || fail "$(cat "$work/err")"
    [ -z "$(ls -A "$work" | grep -E '^\.?x\.')" ] || fail "a refused report left a file"
    ;;
  pdf)
    [ -x /usr/bin/chromium ] || { echo "skip: no Chromium"; exit 0; }
    "$quodex" report "$store" -o "$page" --pdf "$work/card.pdf" >/dev/null || fail "--pdf"
    [ "$(head -c 5 "$work/card.pdf")" = "%PDF-" ] || fail "not a PDF"
    [ -z "$(ls -A "$work" | grep '^\.card')" ] || fail "temporary files left"
    pdf_pages_fit "$page" "$work/card.pdf"
    # A long finding in the last column wraps inside the page as well.
    "$damaged_tool" "$work/damaged"
    "$quodex" report "$work/damaged/impossible-payload" -o "$work/damaged.html" \
      --pdf "$work/damaged.pdf" >/dev/null || fail "--pdf of a damaged card"
    pdf_pages_fit "$work/damaged.html" "$work/damaged.pdf"
    ;;
  per_channel)
    # Both channels record the same 40 s a day: each keeps its own time.
    "$quodex" report "$store" -o "$page" >/dev/null
    summaries_agree_with_days "$store" "$page"
    [ "$(count 'recorded per channel: 1: 0:00:40, 2: 0:00:40\.')" -eq 2 ] || fail "40 s each"
    # In Berlin's summer the zone's offset is not the library's bias: the
    # fragment at 23:30 lies in a day folder of the next day, a day the
    # recorder's clock does not have.
    "$zone_tool" "$sample/sources/fragment-0.h264" "$work/stores"
    TZ=Europe/Berlin "$quodex" report "$work/stores/summer" -o "$work/summer.html" >/dev/null
    TZ=Europe/Berlin summaries_agree_with_days "$work/stores/summer" "$work/summer.html"
    ;;
  fragments)
    # The library hands out day 2's channel 2 first; the tables go by start,
    # then channel, and name fragments by the ids export takes.
    "$quodex" report "$store" -o "$page" >/dev/null
    tables_list_as_ls "$store" "$page"
    if grep -qE '[0-9]{8}\\[0-9]+\.dat' "$page"; then fail "a virtual path on the page"; fi
    "$quodex" export "$store" 20210126/090500 --channel 2 -o "$work/clip.h264" >/dev/null ||
      fail "export takes an id from the page"
    # A channel's second fragment in one second: "-2".
    "$zone_tool" "$sample/sources/fragment-0.h264" "$work/stores"
    "$quodex" report "$work/stores/same-second" -o "$work/same.html" >/dev/null
    tables_list_as_ls "$work/stores/same-second" "$work/same.html"
    grep -q '>20210125/080000-2</code>' "$work/same.html" || fail "the second fragment's id"
    ;;
  channel_rows)
    # Every day's timeline has a row for each of the card's channels, in
    # ascending order, channel 1's empty on the day it recorded nothing.
    "$quodex" report "$store" -o "$page" >/dev/null
    python3 - "$page" <<'PY' || fail "the timelines' rows"
import re, sys
timelines = dict(re.findall(r'<svg class="timeline" id="timeline-(\d+)"(.*?)</svg>',
                            open(sys.argv[1]).read()))
assert sorted(timelines) == ["20210125", "20210126"], sorted(timelines)
for day, svg in timelines.items():
    labels = re.findall(r'class="channel-label"[^>]*>channel (\d+)</text>', svg)
    assert labels == ["1", "2"], (day, labels)
    empty = re.findall(r'>channel (\d+)</text><text class="no-recording"', svg)
    assert empty == (["1"] if day == "20210125" else []), (day, empty)
PY
    summaries_agree_with_days "$store" "$page"
    tables_list_as_ls "$store" "$page"
    ;;
  screenshot)
    [ -x /usr/bin/chromium ] || { echo "skip: no Chromium"; exit 0; }
    "$quodex" report "$store" -o "$page" >/dev/null
    timeout 120 /usr/bin/chromium "${chromium_args[@]}" --window-size=1000,1400 \
      --screenshot="$work/shot.png" "file://$page" >/dev/null 2>&1 || fail "chromium"
    # The timelines' bars must be drawn: count pixels of their blue.
    write_png_reader
    python3 - "$work" "$work/shot.png" <<'PY' || fail "the screenshot shows no timeline"
import sys
sys.path.insert(0, sys.argv[1])
from png_reader import rows
_, _, pixels = rows(sys.argv[2])
sys.exit(0 if sum(row.count((58, 111, 196)) for row in pixels) > 2000 else 1)
PY
    ;;
  interrupted)
    # A signal while the browser prints: exit 128 + its number, neither
    # output, no temporary file and no browser profile left, and the browser
    # killed with the helpers it started. First a fake browser that starts a
    # helper and waits for it, then the real Chromium.
    mkdir "$work/out" "$work/tmp" "$work/fake-path"
    printf '#!/bin/sh\nsleep 300 &\necho "$$ $!" >"%s"\nwait\n' "$work/browser.pids" \
      >"$work/fake-path/chromium"
    chmod +x "$work/fake-path/chromium"
    alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
    interrupted_report() { # PATH SIGN SIGNAL CODE
      local rc left
      rc=$(PATH="$1" TMPDIR="$work/tmp" python3 "$(dirname "$0")/interrupt_run.py" "$work/err" "$2" \
        "$3" "$quodex" report "$store" -o "$work/out/card.html" --pdf "$work/out/card.pdf")
      [ "$rc" -eq "$4" ] || fail "$3 while printing: exit $rc"
      grep -q 'interrupted; nothing was written under the final names' "$work/err" ||
        fail "$3: says '$(cat "$work/err")'"
      [ -z "$(ls -A "$work/out")" ] || fail "$3: left $(ls -A "$work/out")"
      # The library's own diagnostic log may stand there.
      left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 ! -name debugQM_.txt)
      [ -z "$left" ] || fail "$3: left $left"
    }
    for signal in SIGINT:130 SIGTERM:143 SIGHUP:129; do
      rm -f "$work/browser.pids"
      interrupted_report "$work/fake-path:$PATH" "file:$work/browser.pids" "${signal%:*}" "${signal#*:}"
      read -r -a pids <"$work/browser.pids"
      for pid in "${pids[@]}"; do
        if alive "$pid"; then fail "${signal%:*}: the browser's process $pid still runs"; fi
      done
    done
    [ -x /usr/bin/chromium ] || { echo "skip: no Chromium for the real browser"; exit 0; }
    for signal in SIGINT:130 SIGTERM:143 SIGHUP:129; do
      interrupted_report "$PATH" "process:$work/tmp/quodex-chromium-" "${signal%:*}" "${signal#*:}"
      if pgrep -f "$work/tmp/quodex-chromium-" >/dev/null; then fail "${signal%:*}: Chromium still runs"; fi
    done
    ;;
  full_disk)
    # A full disk, for the page and for the PDF the browser writes (which it
    # leaves cut short with exit 0): said as such, naming the output, and
    # nothing left.
    small="$work/small"
    small_disk "$small" size=8k
    set +e; "$quodex" report "$store" -o "$small/card.html" >/dev/null 2>"$work/err"; rc=$?; set -e
    [ "$rc" -eq 1 ] || fail "no room for the page: exit $rc"
    grep -q "small/card.html: cannot be written: no space left on the device" "$work/err" ||
      fail "no room for the page: says '$(cat "$work/err")'"
    [ -z "$(ls -A "$small")" ] || fail "left $(ls -A "$small")"
    [ -x /usr/bin/chromium ] || { echo "skip: no Chromium for the PDF"; exit 0; }
    # Room for the page, not for the PDF.
    umount "$small" && mount -t tmpfs -o size=64k tmpfs "$small"
    set +e
    "$quodex" report "$store" -o "$small/card.html" --pdf "$small/card.pdf" >/dev/null 2>"$work/err"
    rc=$?
    set -e
    [ "$rc" -eq 1 ] || fail "no room for the PDF: exit $rc"
    grep -q "small/card.pdf: cannot be written: no space left on the device" "$work/err" ||
      fail "no room for the PDF: says '$(cat "$work/err")'"
    [ -z "$(ls -A "$small")" ] || fail "left $(ls -A "$small")"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
