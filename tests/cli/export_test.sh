#!/usr/bin/env bash
# What export writes and how it puts it in place, through the tool and
# independent clients (ffprobe, mkvinfo, mkvmerge, sha256sum).
#   export_test.sh CASE QUODEX SAMPLE WORK
# Every case also checks that the store is untouched (cli_common.sh).
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
store_ready

# The sample's second day: channel 1 from 09:00:00 and from 09:05:00, a gap
# of 280 s between; the first day ends 25 hours before.
gap_range=(--channel 1 --from 2021-01-26T09:00:00Z --to 2021-01-26T09:05:20Z)
day_gap_range=(--channel 1 --from 2021-01-25T08:00:00Z --to 2021-01-26T09:05:20Z)

# The outputs' folder holds the named files and nothing else: no temporary.
out="$work/out"
mkdir "$out"
only_files() {
  local listed
  listed=$(cd "$out" && find . -maxdepth 1 -type f -printf '%f\n' | sort | paste -sd' ')
  [ "$listed" = "$*" ] || fail "files in the output folder: '$listed', not '$*'"
}
first_after() { # FILE STREAM SECONDS: the first packet time at or after SECONDS
  probe "$1" "$2" packet=pts_time | awk -v s="$3" '$1 >= s - 0.0005 { print $1 + 0; exit }'
}
# FILE's sidecar gives sha256sum's hash and the size of the file on disk,
# and mediainfo reads its (first) video.
hashed_as_written() { # FILE
  local side="$1.json" name info
  name=$(basename "$1")
  [ "$(json_field "$side" '["outputs"][0]["sha256"]')" = "$(sha256sum "$1" | cut -d' ' -f1)" ] ||
    fail "$name: the sidecar's hash is not the file's"
  [ "$(json_field "$side" '["outputs"][0]["bytes"]')" = "$(stat -c %s "$1")" ] || fail "$name: size"
  info=$(mediainfo --Inform='Video;%Format%/%Width%x%Height% ' "$1")
  [[ $info == "AVC/$(probe "$1" v:0 stream=width)x$(probe "$1" v:0 stream=height) "* ]] ||
    fail "$name: mediainfo: $info"
}
# An export to FILE under strace (the rest are its arguments): true when its
# hash was taken as it was written, the file never opened again to read it.
export_in_order() { # FILE ARGS...
  local file=$1
  shift
  command -v strace >/dev/null || fail "strace is not installed (scripts/install-deps)"
  # LeakSanitizer cannot run under ptrace.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq -e trace=open,openat \
    -o "$work/trace-in-order" "$quodex" export "$@" -o "$file"
  ! grep -q "/\.$(basename "$file")\.quodex-[^\"]*\", O_RDONLY" "$work/trace-in-order"
}
# ffmpeg decodes FRAMES pictures of FILE's first video without a word.
decodes_cleanly() { # FILE FRAMES
  local decoded
  decoded=$(ffmpeg -v error -i "$1" -map 0:v:0 -f framemd5 - 2>"$work/decode" | grep -vc '^#')
  [ "$decoded" -eq "$2" ] && [ ! -s "$work/decode" ] ||
    fail "$(basename "$1"): decoded $decoded of $2 frames: $(sed -n 1,3p "$work/decode")"
}
format_duration() { probe "$1" "" format=duration | awk '{ print $1 + 0 }'; }
chapter_titles() { probe "$1" "" chapter_tags=title; }
# Top-level boxes of an MP4/MOV file in order.
top_boxes() {
  python3 - "$1" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    data = f.read()
at, names = 0, []
while at + 8 <= len(data):
    size, name = struct.unpack(">I4s", data[at:at + 8])
    if size == 1:
        size = struct.unpack(">Q", data[at + 8:at + 16])[0]
    names.append(name.decode("latin-1"))
    at += size if size else len(data)
print(" ".join(names))
PY
}
# Runs the export and, while its first output is being written (stderr is a
# full pipe, so the tool waits at its first progress event), either sends it
# a signal or creates a file (=PATH); prints the exit code.
interrupted_export() { # SIGNAL|=PATH ARGS...
  python3 - "$out" "$quodex" "$@" <<'PY'
import fcntl, glob, os, signal, subprocess, sys, time
folder, quodex, name, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
read_end, write_end = os.pipe()
flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    while True:
        os.write(write_end, b"x" * 4096)
except BlockingIOError:
    pass
fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
tool = subprocess.Popen([quodex, "--progress", "json"] + args, stdout=subprocess.DEVNULL,
                        stderr=write_end)
os.close(write_end)
deadline = time.time() + 30
while not glob.glob(os.path.join(folder, ".*.quodex-*")) and time.time() < deadline:
    time.sleep(0.01)
if not glob.glob(os.path.join(folder, ".*.quodex-*")):
    sys.exit("no temporary output appeared")
time.sleep(0.1)
said = ""
if name == "SIGPIPE":  # the reader goes away
    os.close(read_end)
else:
    if name.startswith("="):
        open(name[1:], "w").close()
    else:
        tool.send_signal(getattr(signal, name))
    with os.fdopen(read_end, "rb") as pipe:
        said = pipe.read().decode(errors="replace")
print(tool.wait())
sys.stderr.write(said[said.find("quodex"):] if "quodex:" in said else "")
PY
}

case "$case_name" in
  atomic)
    # A finished export leaves the outputs under their names and nothing else.
    "$quodex" export "$store" "${frag1[@]}" -o "$out/a.mkv" --gps "$out/a.gpx" >/dev/null
    only_files a.gpx a.mkv a.mkv.json
    # Ctrl-C, SIGTERM, a closed terminal or a reader gone while writing:
    # nothing under the final names, the existing file kept even with
    # --force, no temporary left.
    echo "kept" >"$out/kept.mkv"
    for signal in SIGINT:130 SIGTERM:143 SIGHUP:129 SIGPIPE:141; do
      code=${signal#*:} signal=${signal%:*}
      rc=$(interrupted_export "$signal" export "$store" --day 2021-01-26 --channel 1 \
        -o "$out/kept.mkv" --gps "$out/kept.gpx" --force 2>"$work/err")
      [ "$rc" -eq "$code" ] || fail "$signal: exit $rc"
      [ "$signal" = SIGPIPE ] || grep -q 'interrupted' "$work/err" || fail "$signal: says '$(cat "$work/err")'"
      [ "$(cat "$out/kept.mkv")" = kept ] || fail "$signal: the existing file was replaced"
      only_files a.gpx a.mkv a.mkv.json kept.mkv
    done
    # A name taken while the export runs: no output is left half of a set.
    rc=$(interrupted_export "=$out/late.mkv.json" export "$store" "${frag1[@]}" -o "$out/late.mkv" \
      2>"$work/err")
    [ "$rc" -eq 1 ] || fail "a name taken meanwhile: exit $rc"
    grep -q 'late.mkv.json: already exists' "$work/err" || fail "taken name: says '$(cat "$work/err")'"
    only_files a.gpx a.mkv a.mkv.json kept.mkv late.mkv.json
    rm "$out/late.mkv.json"
    # A full disk (here a file-size limit), through libavformat and through
    # the tool's own writes: the error names the file and the system's
    # reason, and the existing file stays.
    echo "kept" >"$out/kept.h264"
    for output in kept.mkv kept.h264; do
      set +e
      (ulimit -f 200 && "$quodex" export "$store" "${frag1[@]}" -o "$out/$output" --force) \
        >/dev/null 2>"$work/err"
      rc=$?
      set -e
      [ "$rc" -eq 1 ] || fail "$output, full disk: exit $rc"
      grep -q "$output: .*File too large" "$work/err" || fail "full disk: says '$(cat "$work/err")'"
      [ "$(cat "$out/$output")" = kept ] || fail "$output, full disk: the existing file was replaced"
    done
    # The same when the disk fills after the first megabytes of a raw stream.
    set +e
    (ulimit -f 1200 && "$quodex" export "$store" --day 2021-01-25 --channel 1 -o "$out/kept.h264" \
      --force) >/dev/null 2>"$work/err"
    rc=$?
    set -e
    [ "$rc" -eq 1 ] || fail "kept.h264, disk full later: exit $rc"
    grep -q "kept.h264: .*File too large" "$work/err" || fail "disk full later: says '$(cat "$work/err")'"
    [ "$(cat "$out/kept.h264")" = kept ] || fail "kept.h264, disk full later: the existing file was replaced"
    rm "$out/kept.h264"
    only_files a.gpx a.mkv a.mkv.json kept.mkv
    # With --force a complete export does replace it.
    "$quodex" export "$store" "${frag1[@]}" -o "$out/kept.mkv" --force >/dev/null
    [ "$(video_packets "$out/kept.mkv")" -eq 500 ] || fail "--force did not replace the file"
    ;;
  guard)
    # A hard link to a store file, and the store reached through a link, are the store.
    ln "$store/STV00001.DAT" "$work/linked.mkv"
    ln "$store/index" "$work/linked.gpx"
    ln -s "$store" "$work/alias"
    trap 'rm -f "$work/linked.mkv" "$work/linked.gpx"; store_unchanged' EXIT
    for refusal in "linked.mkv|a file of the store" "alias/x.mkv|inside the store"; do
      output="$work/${refusal%|*}"
      if "$quodex" export "$store" "${frag1[@]}" -o "$output" --force 2>"$work/err"; then
        fail "$output: written"
      fi
      grep -q "${refusal#*|}" "$work/err" || fail "$output: says '$(cat "$work/err")'"
    done
    grep -q 'a file of the store' <("$quodex" export "$store" "${frag1[@]}" \
      -o "$work/x.mkv" --gps "$work/linked.gpx" --force 2>&1) || fail "GPS track onto a store file"
    cmp -s "$work/linked.mkv" "$store/STV00001.DAT" && cmp -s "$work/linked.gpx" "$store/index" ||
      fail "a linked store file changed"
    [ ! -e "$work/x.mkv" ] || fail "a refused export wrote its video"
    ;;
  gaps)
    # Kept: every stream keeps its real times, 300 s after the start.
    for ext in mkv mov; do
      "$quodex" export "$store" "${gap_range[@]}" -o "$work/keep.$ext" >"$work/said"
      grep -q '1 gap(s) kept' "$work/said" || fail "$ext: the summary does not name the gap"
      [ "$(first_after "$work/keep.$ext" v 20.1)" = 300 ] || fail "$ext: video after the gap"
      [ "$(first_after "$work/keep.$ext" a 299.99)" = 300 ] || fail "$ext: audio drifts across the gap"
      [ "$(format_duration "$work/keep.$ext")" = 320 ] || fail "$ext: duration"
    done
    [ "$(first_after "$work/keep.mkv" a 20.1)" = 300 ] || fail "mkv: audio within the gap"
    # MOV packs PCM end to end: silence keeps the audio with the video to the end.
    audio_end=$(probe "$work/keep.mov" a stream=duration)
    awk -v s="$audio_end" 'BEGIN { exit !(s > 319.9 && s < 320.1) }' || fail "MOV audio ends at $audio_end"
    # Closed: the stretches end to end, a chapter at each fragment.
    "$quodex" export "$store" "${gap_range[@]}" -o "$work/close.mkv" --gaps close >"$work/said"
    grep -q '1 gap(s) closed' "$work/said" || fail "close: summary"
    [ "$(first_after "$work/close.mkv" v 19.99)" = 20 ] || fail "close: video after the join"
    [ "$(first_after "$work/close.mkv" a 19.99)" = 20 ] || fail "close: audio after the join"
    [ "$(format_duration "$work/close.mkv")" = 40 ] || fail "close: duration"
    "$quodex" export "$store" "${gap_range[@]}" -o "$work/close.mov" --gaps close >/dev/null
    [ "$(first_after "$work/close.mov" a 19.99)" = 20 ] || fail "close: MOV audio after the join"
    [ "$(format_duration "$work/close.mov")" = 40 ] || fail "close: MOV duration"
    diff <(chapter_titles "$work/close.mkv") - <<<$'2021-01-26T09:00:00+00:00\n2021-01-26T09:05:00+00:00' ||
      fail "close: chapters"
    # A clip from 09:00:10 has its first chapter titled with the time it starts at.
    "$quodex" export "$store" --channel 1 --from 2021-01-26T09:00:10Z --to 2021-01-26T09:05:10Z \
      -o "$work/later.mkv" >/dev/null
    [ "$(chapter_titles "$work/later.mkv" | sed -n 1p)" = 2021-01-26T09:00:10+00:00 ] ||
      fail "the first chapter's title: $(chapter_titles "$work/later.mkv")"
    output_has ',300.000000,' ffprobe -v error -show_chapters -of csv=p=0 "$work/keep.mkv" ||
      fail "keep: the chapter does not start after the gap"
    # A raw stream has no times: joined, and the summary says so.
    "$quodex" export "$store" "${gap_range[@]}" -o "$work/joined.h264" >"$work/said"
    grep -q 'raw stream carries no times: 1 gap(s) joined' "$work/said" || fail "raw: summary"
    [ "$(video_packets "$work/joined.h264")" -eq 1000 ] || fail "raw: frames"
    # A day-long gap: MP4 refuses before writing, naming --gaps close; closed it is whole.
    if "$quodex" export "$store" "${day_gap_range[@]}" -o "$work/day.mp4" --audio none \
      2>"$work/err" >/dev/null; then fail "MP4 kept a day-long gap"; fi
    grep -q -- '--gaps close' "$work/err" || fail "MP4 refusal: says '$(cat "$work/err")'"
    [ ! -e "$work/day.mp4" ] && [ ! -e "$work/day.mp4.json" ] || fail "MP4 refusal wrote a file"
    "$quodex" export "$store" "${day_gap_range[@]}" -o "$work/day.mp4" --audio none --gaps close \
      >/dev/null
    [ "$(format_duration "$work/day.mp4")" = 80 ] || fail "closed MP4: duration"
    [ "$(chapter_titles "$work/day.mp4" | wc -l)" -eq 4 ] || fail "closed MP4: chapters"
    [ "$(video_packets "$work/day.mp4")" -eq 2000 ] || fail "closed MP4: frames"
    python3 -c 'import json, sys; g = json.load(open(sys.argv[1]))["gaps"]; sys.exit(
      [round(x["seconds"]) for x in g] != [89960, 280])' "$work/day.mp4.json" ||
      fail "sidecar gaps"
    ;;
  containers)
    "$quodex" export "$store" "${frag1[@]}" -o "$work/a.mkv" >/dev/null
    "$quodex" export "$store" "${frag1[@]}" -o "$work/b.mkv" >/dev/null
    cmp "$work/a.mkv" "$work/b.mkv" || fail "two runs give different MKV files"
    output_has 'Date: 2021-01-25 08:00:00 UTC' mkvinfo "$work/a.mkv" || fail "MKV DateUTC"
    # With --crc each cluster opens with its CRC-32 element; by default, as
    # with --no-crc, none does.
    "$quodex" export "$store" "${frag1[@]}" -o "$work/k.mkv" --crc >/dev/null
    "$quodex" export "$store" "${frag1[@]}" -o "$work/n.mkv" --no-crc >/dev/null
    [ "$(video_packets "$work/k.mkv")" -eq 500 ] || fail "--crc: frames"
    cmp "$work/a.mkv" "$work/n.mkv" || fail "--no-crc is not the default"
    expect_usage_error "excludes" export "$store" "${frag1[@]}" --crc --no-crc -o "$out/x.mkv"
    clusters_with_crc() {
      python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
cluster, found, at = b"\x1f\x43\xb6\x75", [], 0
while (at := data.find(cluster, at)) >= 0:
    size_at = at + 4
    width = 9 - data[size_at].bit_length()  # an EBML size's length from its first byte
    found.append(data[size_at + width] == 0xBF)
    at = size_at + width
print(f"{sum(found)} of {len(found)}")
PY
    }
    with=$(clusters_with_crc "$work/k.mkv") without=$(clusters_with_crc "$work/a.mkv")
    [ "${with% of *}" = "${with#* of }" ] && [ "${with% of *}" -gt 0 ] || fail "CRC-32 in clusters: $with"
    [ "${without% of *}" -eq 0 ] && [ "${without#* of }" -gt 0 ] || fail "default: CRC-32 in $without"
    mkvmerge -J "$work/a.mkv" | python3 -c 'import json, sys; t = json.load(sys.stdin)["tracks"];
sys.exit(len(t) != 2 or not all(x["properties"]["default_track"] for x in t))' ||
      fail "MKV tracks not flagged default"
    "$quodex" export "$store" "${frag1[@]}" -o "$work/c.mov" >/dev/null
    "$quodex" export "$store" "${frag1[@]}" -o "$work/c.mp4" --audio aac >/dev/null
    for file in c.mov c.mp4; do
      probe "$work/$file" "" format_tags=creation_time |
        grep -q '^2021-01-25T08:00:00' || fail "$file: creation_time"
      for stream in v a; do
        [ "$(probe "$work/$file" "$stream" stream_disposition=default)" = 1 ] ||
          fail "$file: $stream track not default"
      done
      top_boxes "$work/$file" | grep -q 'moov.*mdat' || fail "$file: index not at the front"
    done
    ;;
  statistics)
    # A kept gap: each track's statistics give the frames it has, where
    # mediainfo would count the gap's duration at the frame rate.
    "$quodex" export "$store" "${gap_range[@]}" -o "$work/a.mkv" --telemetry --crc >/dev/null
    "$quodex" export "$store" "${gap_range[@]}" -o "$work/b.mkv" --telemetry --crc >/dev/null
    cmp "$work/a.mkv" "$work/b.mkv" || fail "two runs give different MKV files"
    [ "$(mediainfo --Inform='Video;%FrameCount%' "$work/a.mkv")" = 1000 ] ||
      fail "mediainfo: frames of the video"
    output_has 'NUMBER_OF_FRAMES' mkvinfo "$work/a.mkv" || fail "mkvinfo: no statistics"
    # Frames and bytes as ffprobe reads the packets, the bit rate over DURATION.
    tag() { probe "$work/$1" "$2" "stream_tags=$3"; }
    for stream in v:0 a:0 s:0; do
      packets=$(probe "$work/a.mkv" "$stream" packet=size | awk '{ n++; b += $1 } END { print n "," b }')
      [ "$(tag a.mkv "$stream" NUMBER_OF_FRAMES),$(tag a.mkv "$stream" NUMBER_OF_BYTES)" = "$packets" ] ||
        fail "$stream: statistics are not the packets' $packets"
      awk -v bps="$(tag a.mkv "$stream" BPS)" -v bytes="${packets#*,}" \
        -v d="$(tag a.mkv "$stream" DURATION)" 'BEGIN { split(d, t, ":")
          s = t[1] * 3600 + t[2] * 60 + t[3]; exit !(s > 0 && (bps - bytes * 8 / s)^2 <= 1) }' ||
        fail "$stream: BPS over $(tag a.mkv "$stream" DURATION)"
      [ "$(tag a.mkv "$stream" _STATISTICS_WRITING_DATE_UTC)" = "2021-01-26 09:00:00" ] ||
        fail "$stream: the statistics' date is not the recording's"
    done
    # The tags were written over after the CRC-32s were taken: each still
    # matches its element's data, and the default writes none.
    crc_checked() {
      python3 - "$1" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
def vint(at, marker):
    length = 9 - data[at].bit_length()
    value = data[at] if marker else data[at] & (0xFF >> length)
    for byte in data[at + 1:at + length]:
        value = value << 8 | byte
    return value, at + length
def children(at, end):
    while at < end:
        element, at = vint(at, True)
        size, at = vint(at, False)
        yield element, at, at + size
        at += size
for segment, start, end in children(0, len(data)):
    for element, at, stop in children(start, end) if segment == 0x18538067 else ():
        if data[at:at + 2] == b"\xbf\x84":
            if zlib.crc32(data[at + 6:stop]) != struct.unpack("<I", data[at + 2:at + 6])[0]:
                sys.exit(f"CRC-32 of {element:x} at {at}")
            print(f"{element:x}")
PY
    }
    output_has '^1254c367$' crc_checked "$work/a.mkv" || fail "the tags' CRC-32"
    "$quodex" export "$store" "${gap_range[@]}" -o "$work/n.mkv" >/dev/null
    [ "$(mediainfo --Inform='Video;%FrameCount%' "$work/n.mkv")" = 1000 ] || fail "default: frames"
    [ -z "$(crc_checked "$work/n.mkv")" ] || fail "default: CRC-32 elements"
    for stream in v:0 a:0; do
      packets=$(probe "$work/n.mkv" "$stream" packet=size | awk '{ n++; b += $1 } END { print n "," b }')
      [ "$(probe "$work/n.mkv" "$stream" stream_tags=NUMBER_OF_FRAMES),$(probe "$work/n.mkv" "$stream" stream_tags=NUMBER_OF_BYTES)" = "$packets" ] ||
        fail "default: $stream statistics are not the packets' $packets"
    done
    # A pipe cannot be gone back to: no statistics rather than placeholders.
    "$quodex" export "$store" "${gap_range[@]}" -o - 2>/dev/null >"$work/p.mkv"
    [ -z "$(probe "$work/p.mkv" "" stream_tags)" ] || fail "pipe: tags $(probe "$work/p.mkv" "" stream_tags)"
    ;;
  sidecar)
    "$quodex" export "$store" --day 2021-01-25 -o "$work/d.mkv" --gps "$work/d.gpx" >/dev/null
    for ch in 1 2; do
      side="$work/d-ch$ch.mkv.json"
      [ "$(json_field "$side" '["zone"]')" = UTC ] || fail "ch$ch: zone"
      [ "$(json_field "$side" '["index"]["sha256"]')" = "$(sha256sum "$store/index" | cut -d' ' -f1)" ] ||
        fail "ch$ch: index hash"
      for i in 0 1; do
        file=$(json_field "$side" "[\"outputs\"][$i][\"file\"]")
        [ "$(json_field "$side" "[\"outputs\"][$i][\"sha256\"]")" = "$(sha256sum "$file" | cut -d' ' -f1)" ] ||
          fail "ch$ch: hash of $file"
        [ "$(json_field "$side" "[\"outputs\"][$i][\"bytes\"]")" = "$(stat -c %s "$file")" ] ||
          fail "ch$ch: size of $file"
      done
      [ "$(json_field "$side" '["gaps"]')" = '[]' ] || fail "ch$ch: gaps in a day without"
    done
    # Raw streams of several megabytes: hashed as written, as sha256sum sees them.
    "$quodex" export "$store" --day 2021-01-25 -o "$work/r.h264" >/dev/null
    for ch in 1 2; do
      side="$work/r-ch$ch.h264.json"
      [ "$(json_field "$side" '["outputs"][0]["sha256"]')" = "$(sha256sum "$work/r-ch$ch.h264" | cut -d' ' -f1)" ] ||
        fail "ch$ch: hash of the raw stream"
      [ "$(json_field "$side" '["outputs"][0]["bytes"]')" = "$(stat -c %s "$work/r-ch$ch.h264")" ] ||
        fail "ch$ch: size of the raw stream"
      for i in $(seq 0 $(($(json_field "$side" '["sources"].__len__()') - 1))); do
        file=$(json_field "$side" "[\"sources\"][$i][\"file\"]")
        [ "$(json_field "$side" "[\"sources\"][$i][\"sha256\"]")" = "$(sha256sum "$file" | cut -d' ' -f1)" ] ||
          fail "ch$ch: hash of $file"
      done
    done
    # Two channels in one data file: hashed once in the run.
    "$quodex" --progress json export "$store" "$day1_ch1" -o "$work/p.mkv" >/dev/null 2>"$work/events"
    [ "$(grep -c '"event":"start".*"task":"sha-256 STV00001.DAT"' "$work/events")" -eq 1 ] || fail "the data file was hashed more than once"
    # --no-sidecar: the same videos, no sidecar and nothing hashed.
    "$quodex" --progress json export "$store" "$day1_ch1" --no-sidecar -o "$out/p.mkv" >/dev/null 2>"$work/events"
    only_files p-ch1.mkv p-ch2.mkv
    for ch in 1 2; do
      cmp -s "$out/p-ch$ch.mkv" "$work/p-ch$ch.mkv" || fail "--no-sidecar changed channel $ch's video"
    done
    ! grep -q 'sha-256' "$work/events" || fail "--no-sidecar still hashed"
    expect_usage_error "exclude each other" export "$store" "$day1_ch1" --no-sidecar --sidecar "$out/s.json" -o "$out/q.mkv"
    only_files p-ch1.mkv p-ch2.mkv
    ;;
  hashes)
    # Every container, written in order with its sidecar (the muxer's
    # completed beginning learnt first: MKV's sizes and index, MP4's index
    # moved to the front) and so never read back, but for MKV with CRC-32
    # elements: each sidecar's hash is sha256sum's of the file on
    # disk, the file is byte for byte the one written without a sidecar,
    # where the muxer goes back over it, and the same again on a second run;
    # other readers decode the stream stored with NAL lengths and an avcC
    # record.
    for file in m.mkv c.mkv t.mkv a.mp4 n.mp4 v.mov; do
      options=()
      case $file in
        c.mkv) options=(--crc) ;;
        t.mkv) options=(--telemetry) ;;
        a.mp4) options=(--audio aac --telemetry) ;;
        n.mp4) options=(--audio none) ;;
      esac
      # With CRC-32 elements the file is hashed once finished.
      if export_in_order "$out/$file" "$store" "${gap_range[@]}" "${options[@]}" >/dev/null; then
        [ "$file" != c.mkv ] || fail "c.mkv: not read back for its hash"
      else
        [ "$file" = c.mkv ] || fail "$file: read back for its hash"
      fi
      hashed_as_written "$out/$file"
      [ "$(video_packets "$out/$file")" -eq 1000 ] || fail "$file: frames"
      decodes_cleanly "$out/$file" 1000
      "$quodex" export "$store" "${gap_range[@]}" "${options[@]}" --no-sidecar \
        -o "$work/bare-$file" >/dev/null
      cmp "$work/bare-$file" "$out/$file" || fail "$file: not the file written without a sidecar"
      "$quodex" export "$store" "${gap_range[@]}" "${options[@]}" -o "$work/again-$file" >/dev/null
      cmp "$work/again-$file" "$out/$file" || fail "$file: two runs give different files"
    done
    for file in m.mkv c.mkv t.mkv; do
      mkvinfo "$out/$file" >"$work/info" 2>&1 || fail "mkvinfo rejects $file: $(tail -2 "$work/info")"
      grep -q 'Codec ID: V_MPEG4/ISO/AVC' "$work/info" || fail "$file: mkvinfo: no AVC track"
    done
    ;;
  hashes_damaged)
    # The same on a copy of the store with junk amid channel 1's first
    # fragment, with every channel in one file, and over gaps: the warnings
    # said once, as without a sidecar, and the file the same.
    damaged="$work/damaged"
    cp -r "$sample/store" "$damaged"
    chmod u+w "$damaged"/*
    python3 -c 'import random, sys; random.seed(7); f = open(sys.argv[1], "r+b");
f.seek(500000); f.write(random.randbytes(4096))' "$damaged/STV00001.DAT"
    fragment=("$damaged\\20210125\\1611561600.dat" --channel 1)
    for file in d.mkv d.mp4 o.mkv og.mkv g.mov; do
      options=("${fragment[@]}")
      case $file in
        d.mp4) options+=(--audio none) ;;
        o.mkv) options=(--channels all --one-file --day 2021-01-25) ;;
        og.mkv) options=(--channels all --one-file --day 2021-01-26) ;;
        g.mov) options=("${gap_range[@]}") ;;
      esac
      export_in_order "$out/$file" "$damaged" "${options[@]}" >/dev/null 2>"$work/said-$file" ||
        fail "$file: read back for its hash"
      hashed_as_written "$out/$file"
      decodes_cleanly "$out/$file" "$(video_packets "$out/$file" | sed -n 1p)"
      "$quodex" export "$damaged" "${options[@]}" --no-sidecar -o "$work/bare-$file" \
        >/dev/null 2>"$work/said-bare"
      cmp "$work/bare-$file" "$out/$file" || fail "$file: not the file written without a sidecar"
      diff "$work/said-bare" "$work/said-$file" ||
        fail "$file: the warnings differ from those said without a sidecar"
    done
    [ "$(grep -c 'reading resumes at the key frame' "$work/said-d.mkv")" -eq 1 ] ||
      fail "the damage not said once: $(cat "$work/said-d.mkv")"
    mkvinfo "$out/d.mkv" >"$work/info" 2>&1 || fail "mkvinfo rejects d.mkv: $(tail -2 "$work/info")"
    ;;
  audio)
    # --audio none: a .wav is refused as a usage error, nothing written.
    set +e
    "$quodex" export "$store" "${frag1[@]}" -o "$out/a.wav" --audio none >/dev/null 2>"$work/err"
    rc=$?
    set -e
    [ "$rc" -eq 2 ] || fail ".wav with --audio none: exit $rc"
    grep -q -- '--audio none' "$work/err" || fail ".wav with --audio none: says '$(cat "$work/err")'"
    only_files
    # The summary counts what was written: no audio left in, none counted.
    "$quodex" export "$store" "${frag1[@]}" -o "$out/v.mkv" --audio none >"$work/said"
    grep -q 'wrote .*v.mkv: 500 video frames (20 key), 0 audio' "$work/said" || fail "summary: $(cat "$work/said")"
    [ -z "$(stream_codec "$out/v.mkv" a)" ] || fail "--audio none left audio in"
    # From the middle of a fragment: as many audio frames counted as the file holds.
    "$quodex" export "$store" --channel 1 --from 2021-01-25T08:00:07.5Z --to 2021-01-25T08:00:33Z \
      -o "$work/r.mkv" >"$work/said"
    held=$(probe "$work/r.mkv" a stream=nb_read_packets)
    grep -q ", $held audio\$" "$work/said" || fail "summary: $(cat "$work/said"), the file has $held"
    "$quodex" export "$store" "${frag1[@]}" -o "$out/a.wav" >"$work/said"
    grep -q 'wrote .*a.wav: 0 video frames (0 key), 250 audio' "$work/said" || fail "wav summary: $(cat "$work/said")"
    ;;
  progress)
    # Hashing reports the file's real size; on a terminal each bar is cleared
    # when done, so one bar shows at a time, with data rates in KB/s, MB/s.
    "$quodex" --progress json export "$store" "${frag1[@]}" -o "$work/j.mkv" >/dev/null 2>"$work/events"
    total=$(python3 -c 'import json, sys; print([int(e["total"]) for e in map(json.loads, open(sys.argv[1]))
      if e["task"] == "sha-256 STV00001.DAT" and e["event"] == "done"][0])' "$work/events")
    [ "$total" -eq "$(stat -c %s "$store/STV00001.DAT")" ] || fail "hashing total $total"
    if on_terminal "$work/bar" "$quodex" export "$store" "${frag1[@]}" -o "$work/t.mkv"; then
      grep -q 'sha-256 STV00001.DAT \[#\{30\}\] 100% of 3.4 MB [0-9.]* [KMG]B/s' "$work/bar" ||
        fail "hashing bar: $(cat -v "$work/bar")"
      [ "$(grep -c . "$work/bar")" -eq 1 ] || fail "bars on more than one line: $(cat -v "$work/bar")"
      [ "$(tail -c 4 "$work/bar" | od -An -c | tr -d ' ')" = '\r033[K' ] || fail "the last bar stays"
    fi
    ;;
  reads)
    # The store is read once: the index opened by the library's load and the
    # tool's own read, each data file by those two, and an exported channel's
    # file once more for each of its fragments played, the hashes included.
    # A hashed MKV plays them twice: its dry run first, to be written in order,
    # so that it is hashed as it is written, never read back.
    command -v strace >/dev/null || fail "strace is not installed (scripts/install-deps)"
    # LeakSanitizer cannot run under ptrace.
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -qq -e trace=open,openat -o "$work/trace" \
      "$quodex" export "$store" "${day_gap_range[@]}" -o "$out/d.mkv" --gps "$out/d.gpx" >/dev/null
    "$quodex" check "$store" --json >"$work/check.json"
    "$quodex" ls "$store" --channel 1 --json >"$work/ls.json"
    python3 - "$work/trace" "$work/check.json" "$work/ls.json" "$store" <<'PY' || fail "the store was read more than once, or the output read back"
import collections, json, os, re, sys
trace, check, listing, store = sys.argv[1:]
opened = collections.Counter()
for line in open(trace):
    match = re.search(r'open(?:at)?\(.*?"([^"]+)"', line)
    if match and "ENOENT" not in line and os.path.dirname(os.path.abspath(match[1])) == os.path.abspath(store):
        opened[os.path.basename(match[1])] += 1
played = len([f for f in json.load(open(listing))["fragments"] if f["channel"] == 1])
files = {os.path.basename(f["file"]): f for f in json.load(open(check))["files"]}
wrong = []
if opened["index"] > 2:
    wrong.append(f"index opened {opened['index']} times")
for name, f in files.items():
    limit = 2 + (2 * f["fragments"] if f["channel"] == 1 else 0)
    if opened[name] > limit:
        wrong.append(f"{name} (channel {f['channel']}) opened {opened[name]} times, at most {limit}")
read_back = [line for line in open(trace) if re.search(r'open(?:at)?\(.*"[^"]*/\.d\.mkv\.quodex-[^"]*", O_RDONLY', line)]
if read_back:
    wrong.append(f"the MKV output read back {len(read_back)} times")
print("; ".join(wrong), file=sys.stderr)
sys.exit(1 if wrong or played != sum(f["fragments"] for f in files.values() if f["channel"] == 1) else 0)
PY
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
