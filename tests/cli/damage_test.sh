#!/usr/bin/env bash
# The quodex tool on copies of the sample store with one fault each, made by
# byte edits here; every case also checks that the damaged copy is unchanged.
#   damage_test.sh CASE QUODEX SAMPLE WORK
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
store="$work/store"
[ "$case_name" != non_utf8 ] || store="$work/st"$'\xff'"ore"
cp -r "$sample/store" "$store"
chmod u+w "$store"/*
data1="$store/STV00001.DAT"

# Frames of a data file's fragment (the first unless a number follows):
# header offset, frame type, seconds.
frames_of() {
  python3 - "$1" "${2:-0}" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
record = len(data) - 0x100000 + 20 + 36 * int(sys.argv[2])
start, end, offset, data_end = struct.unpack_from("<4I", data, record)
while offset < data_end:
    size, = struct.unpack_from("<i", data, offset + 4)
    seconds, = struct.unpack_from("<I", data, offset + 16)
    print(offset, data[offset + 13], seconds)
    offset += 32 + size
EOF
}
# Writes bytes given in hex at an offset.
poke() {
  python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2]));
f.write(bytes.fromhex(sys.argv[3]))' "$@"
}
# Writes count pseudo-random bytes at an offset, the same on every run.
junk() {
  python3 -c 'import random, sys; random.seed(7); f = open(sys.argv[1], "r+b");
f.seek(int(sys.argv[2])); f.write(random.randbytes(int(sys.argv[3])))' "$@"
}
nth_frame() { frames_of "$data1" | awk -v t="$1" -v n="$2" '$2 == t && ++k == n { print $1 }'; }

# The fault, made before the snapshot of the store is taken.
case "$case_name" in
  garbage_time)
    # A frame amid channel 1's first fragment, and channel 2's first frame.
    video_at=$(nth_frame 2 40)
    poke "$data1" $((video_at + 16)) ffffffffffffffff
    poke "$store/STV00002.DAT" 16 ffffffffffffffff
    # And every tenth frame of channel 1's second fragment.
    frames_of "$data1" 1 | awk 'NR % 10 == 5 { print $1 }' >"$work/strays"
    while read -r at; do poke "$data1" $((at + 16)) ffffffffffffffff; done <"$work/strays"
    ;;
  junk)
    frames_of "$data1" >"$work/frames"
    junk "$data1" 500000 4096
    ;;
  junk_late)
    # In the fragment's last second, after its last key frame.
    frames_of "$data1" >"$work/frames"
    nth_frame 2 470 >"$work/junk_at"
    junk "$data1" "$(cat "$work/junk_at")" 4096
    ;;
  junk_key)
    # Over the headers of a key frame and of the GPS frame after it, into
    # that frame's payload.
    frames_of "$data1" >"$work/frames"
    key_at=$(nth_frame 1 10)
    gps_at=$(awk -v k="$key_at" '$2 == 4 && $1 > k { print $1; exit }' "$work/frames")
    junk "$data1" $((key_at - 100)) $((gps_at + 40 - (key_at - 100)))
    ;;
  random_file)
    python3 -c 'import random, sys; random.seed(3); f = open(sys.argv[1], "r+b");
size = f.seek(0, 2); f.seek(0); f.write(random.randbytes(size))' "$store/STV00003.DAT"
    ;;
  unnamed) cp "$data1" "$store/STV00009.DAT" ;;
  index_cut) head -c 70 "$sample/store/index" >"$store/index" ;;
  index_folder) rm "$store/index" && mkdir "$store/index" ;;
  lower_case) for f in "$store"/STV*.DAT; do mv "$f" "$store/$(basename "$f" | tr A-Z a-z)"; done ;;
  fifo)
    rm "$store/STV00002.DAT" "$store/STV00004.DAT"
    mkfifo "$store/STV00002.DAT"
    ln -s /dev/zero "$store/STV00004.DAT"
    ;;
esac
store_ready

# Runs the tool with a time limit; rc and the outputs in $work/out, $work/err.
run() {
  set +e
  timeout 20 "$quodex" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  [ "$rc" -ne 124 ] || fail "$* hangs"
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "exit $rc, not $1: $(head -3 "$work/err")"; }
says() { grep -q -- "$2" "$work/$1" || fail "$1 does not say '$2': $(head -5 "$work/$1")"; }
# days and ls on a store that cannot be used: one line on stderr, exit nonzero.
refused_in_one_line() {
  for command in days ls; do
    run "$command" "$@"
    [ "$rc" -ne 0 ] || fail "$command exits 0 on an unusable store"
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$command: not one line: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "$command printed a table: $(head -2 "$work/out")"
  done
}
# Strictly ascending video and never-falling audio packet times.
monotonic() {
  for stream in v a; do
    probe "$1" "$stream" packet=pts_time |
      awk -v s="$stream" 'NR > 1 && ($1 < last || (s == "v" && $1 == last)) { bad = 1 }
        { last = $1; n++ } END { exit bad || n == 0 }' || fail "$1: $stream times not monotonic"
  done
}
gpx_points() { xmllint --xpath 'count(//*[local-name()="trkpt"])' "$1"; }
audio_packets() { probe "$1" a stream=nb_read_packets; }
# The damaged first fragment exported to NAME.mkv and NAME.gpx.
export_damaged() { # NAME
  run export "$store" "${frag1[@]}" -o "$work/$1.mkv" --gps "$work/$1.gpx"
  expect_rc 0
}
# What the sidecar of NAME.mkv counts as lost and dropped is, kind by kind,
# what the export lacks beside one of the intact fragment; the summary line
# says the same.
counts_what_is_missing() { # NAME
  [ -s "$work/intact.mkv" ] || "$quodex" export "$sample/store" \
    "$sample/store\\20210125\\1611561600.dat" --channel 1 -o "$work/intact.mkv" \
    --gps "$work/intact.gpx" >/dev/null 2>&1
  python3 - "$work/$1.mkv.json" "$work/out" \
    $(($(video_packets "$work/intact.mkv") - $(video_packets "$work/$1.mkv"))) \
    $(($(audio_packets "$work/intact.mkv") - $(audio_packets "$work/$1.mkv"))) \
    $(($(gpx_points "$work/intact.gpx") - $(gpx_points "$work/$1.gpx"))) <<'EOF' ||
import json, sys
damage = json.load(open(sys.argv[1]))["damage"]
missing = dict(zip(("video", "audio", "gps"), map(int, sys.argv[3:6])))
damaged = [s["damaged_frame"] for s in damage["lost"] if s["damaged_frame"]]
for frame in damaged:
    missing[frame["kind"]] -= 1
assert damage["lost_frames"] == missing, (damage["lost_frames"], missing)
assert damage["dropped_frames"] == len(damaged), damage["dropped_frames"]
for kind in missing:
    assert damage["lost_frames"][kind] == sum(s["frames"][kind] for s in damage["lost"])
summary = [line for line in open(sys.argv[2]) if ": damage: " in line]
assert len(summary) == 1, summary
for kind, count in missing.items():
    assert (f"{count} {kind.replace('gps', 'GPS')}" in summary[0]) == (count > 0), summary[0]
assert f"over {damage['lost_seconds']:.3f} s" in summary[0], summary[0]
EOF
    fail "$1: the counts of lost frames: $(cat "$work/out")"
}
# No picture a decoder finds broken.
decodes_clean() {
  ffmpeg -nostdin -v warning -i "$1" -f null - 2>&1 | grep -v 'Guessed Channel Layout' >"$work/decoded" || true
  [ ! -s "$work/decoded" ] || fail "$1: $(head -3 "$work/decoded")"
}
video_time() { probe "$1" v packet=pts_time; }

case "$case_name" in
  garbage_time)
    run check "$store"
    expect_rc 1
    says out "fragment 0: time stamp outside the fragment's time range at offset $video_at"
    # A stray frame anywhere, and the fragment's first frame, whose time the
    # export's start would otherwise be taken from.
    says out "STV00002.DAT: fragment 0: time stamp outside the fragment's time range at offset 0"
    for fault in "1|$video_at|2021-01-25T08:00:00.000|499|20" "2|0|2021-01-25T08:00:01.000|475|19"; do
      IFS="|" read -r channel at start video points <<<"$fault"
      run export "$store" "$day1_ch1" --channel "$channel" -o "$work/g$at.mkv" --gps "$work/g$at.gpx"
      expect_rc 0
      says err "(STV0000$channel.DAT fragment 0): dropped a video frame at offset $at whose time stamp"
      says out "starts at $start"
      [ "$(video_packets "$work/g$at.mkv")" -eq "$video" ] || fail "$at: not $video frames"
      [ "$(stream_codec "$work/g$at.mkv" a)" = pcm_s16le ] || fail "$at: no audio"
      monotonic "$work/g$at.mkv"
      [ "$(video_time "$work/g$at.mkv" | head -1)" = 0.000000 ] || fail "$at: does not start at 0"
      [ "$(gpx_points "$work/g$at.gpx")" -eq "$points" ] || fail "$at: GPS points"
    done
    # Many stray frames: the first few by their offsets, then a count.
    run export "$store" "$store\\20210125\\1611561620.dat" --channel 1 -o "$work/strays.mkv"
    expect_rc 0
    diff <(sed -n 's/.*fragment 1): dropped .* at offset \([0-9]*\) whose.*/\1/p' "$work/err") \
      <(head -5 "$work/strays") >/dev/null || fail "the stray frames' offsets: $(cat "$work/err")"
    says err "fragment 1): dropped $(($(wc -l <"$work/strays") - 5)) more frames"
    [ "$(wc -l <"$work/err")" -eq 6 ] || fail "a line for each stray frame"
    monotonic "$work/strays.mkv"
    ;;
  junk)
    run check "$store"
    expect_rc 1
    reported=$(sed -n 's/.*fragment 0: frame header with an impossible payload size -*[0-9]* at offset \([0-9]*\).*/\1/p' "$work/out")
    [ -n "$reported" ] && [ "$reported" -ge 500000 ] && [ "$reported" -lt 504096 ] ||
      fail "the junk is not reported at its offset: $(cat "$work/out")"
    # The next key frame after the junk, from the intact copy's frames.
    resume=$(awk '$2 == 1 && $1 >= 504096 { print $1; exit }' "$work/frames")
    says out "reading resumes at the key frame at offset $resume"
    if grep -q 'does not point at a video frame' "$work/out"; then fail "intact key frames reported"; fi
    export_damaged j
    says err "unreadable data at offset $reported after the frame of 2021-01-25T08:00:08.400"
    says err "reading resumes at the key frame of 2021-01-25T08:00:09.000+00:00 at offset $resume; 14 video and 8 audio frames lost over 0.640 s"
    # The junk starts inside the frame before it, which is left out.
    damaged=$(awk '$1 < 500000 { at = $1 } END { print at }' "$work/frames")
    says err "dropped a video frame at offset $damaged that runs up to the unreadable data"
    says out "channel 1: damage: 1 frame dropped; 14 video and 8 audio frames lost over 0.640 s in 1 unreadable stretch"
    # Only the frames from the junk up to that key frame are lost.
    kept=$(awk -v r="$resume" -v d="$damaged" '$2 <= 2 && (($1 < 500000 && $1 != d) || $1 >= r)' "$work/frames" | wc -l)
    [ "$(video_packets "$work/j.mkv")" -eq "$kept" ] || fail "not the $kept frames around the junk"
    counts_what_is_missing j
    decodes_clean "$work/j.mkv"
    python3 - "$work/j.mkv.json" "$reported" "$resume" "$damaged" <<'EOF' || fail "the sidecar's lost stretch"
import json, sys
[span] = json.load(open(sys.argv[1]))["damage"]["lost"]
assert span["from"] == "2021-01-25T08:00:08.360+00:00", span
assert span["to"] == "2021-01-25T08:00:09.000+00:00", span
assert span["seconds"] == 0.64 and span["to_pts"] - span["from_pts"] == 640000, span
assert span["fragment"] == "STV00001.DAT fragment 0", span
assert [span["unreadable_at"], span["resumes_at"]] == [int(sys.argv[2]), int(sys.argv[3])], span
assert span["damaged_frame"]["offset"] == int(sys.argv[4]), span
assert span["damaged_frame"]["time"] == "2021-01-25T08:00:08.400+00:00", span
EOF
    [ "$(video_time "$work/j.mkv" | grep -c '^9.000000$')" -eq 1 ] || fail "the key frame after the junk is not there"
    monotonic "$work/j.mkv"
    [ "$(gpx_points "$work/j.gpx")" -eq 20 ] || fail "GPS points"
    ;;
  junk_late)
    # Frames lost at the very end of a fragment are told, not taken for its end.
    at=$(cat "$work/junk_at")
    export_damaged j
    says err "unreadable data at offset $at after the frame of 2021-01-25T08:00:19.[0-9]*+00:00; no key frame follows it: the rest of the fragment is lost"
    grep -q 'the rest of the fragment is lost' "$work/j.mkv.json" || fail "the sidecar does not record the loss"
    # The junk starts at a frame's header: the audio frame before it, which
    # nothing tells from one whose end it overwrote, is left out all the same.
    damaged=$(awk -v a="$at" '$1 < a { at = $1 } END { print at }' "$work/frames")
    says err "dropped an audio frame at offset $damaged that runs up to the unreadable data"
    kept=$(awk -v a="$at" '$2 <= 2 && $1 < a' "$work/frames" | wc -l)
    [ "$(video_packets "$work/j.mkv")" -eq "$kept" ] || fail "not the $kept frames before the junk"
    counts_what_is_missing j
    json_field "$work/j.mkv.json" '["damage"]["lost"][0]["to"]' | grep -q '^2021-01-25T08:00:20.000' ||
      fail "the lost stretch does not run to the fragment's end"
    ;;
  junk_key)
    # A second without its key frame and GPS point: reading resumes a key
    # frame later; the two frames whose headers the junk holds are counted
    # from the time stamps around them.
    export_damaged k
    says err "reading resumes at the key frame of 2021-01-25T08:00:10.000+00:00"
    if grep -q "resumes at the key frame of 2021-01-25T08:00:09" "$work/err"; then
      fail "resumes at the key frame the junk overwrote"
    fi
    counts_what_is_missing k
    decodes_clean "$work/k.mkv"
    [ "$(json_field "$work/k.mkv.json" '["damage"]["lost_frames"]["gps"]')" -eq 1 ] ||
      fail "the GPS point is not counted"
    [ "$(json_field "$work/k.mkv.json" '["damage"]["lost"][0]["frames_from_times"]')" -eq 2 ] ||
      fail "the frames in the junk are not the key frame and the GPS point"
    ;;
  random_file)
    run check "$store"
    expect_rc 1
    says out 'STV00003.DAT: fragment 0: [0-9]* of [0-9]* fragments have times outside the range the index gives the file (2021-01-26T09:00:00+00:00 to 2021-01-26T09:05:20+00:00)'
    # Its table row, the finding, and at most a note that the random table
    # claims more records than its trailer holds: never a line per fragment.
    [ "$(grep -c 'STV00003' "$work/out")" -le 3 ] || fail "check: more than one finding for the file"
    run days "$store"
    expect_rc 0
    says err 'STV00003.DAT: [0-9]* fragments have times outside the range the index gives the file.*--all-fragments shows them'
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "days: more than one warning"
    diff "$work/out" - <<'EOF' || fail "days shows the random file's fragments"
day         fragments  channels  recorded per channel
2021-01-25          4       1,2  1: 0:00:40, 2: 0:00:40
2021-01-26          2         2  2: 0:00:40
EOF
    run ls "$store"
    [ "$(grep -c '\\2' "$work/out")" -eq 6 ] || fail "ls shows the random file's fragments"
    run --all-fragments days "$store"
    [ "$(wc -l <"$work/out")" -gt 100 ] || fail "--all-fragments does not show them"
    says err 'shown because of --all-fragments'
    run export "$store" --channel 1 --from 1970-01-02T00:00:00Z --to 2106-01-01T00:00:00Z \
      -o "$work/all.h264"
    expect_rc 0
    says err 'they are left out'
    [ "$(video_packets "$work/all.h264")" -eq 1000 ] || fail "export: not the two intact fragments"
    ;;
  unreadable)
    # Root reads every file; without its override capabilities it is refused
    # like anyone else.
    as_reader=()
    if [ "$(id -u)" -eq 0 ]; then
      as_reader=(setpriv --bounding-set=-dac_override,-dac_read_search
        --inh-caps=-dac_override,-dac_read_search)
    fi
    chmod 000 "$store/STV00002.DAT"
    if "${as_reader[@]}" cat "$store/STV00002.DAT" >/dev/null 2>&1; then
      chmod 444 "$store/STV00002.DAT"
      echo "skip: a file without read permission can be read here"
      echo "ok: $case_name"
      exit 0
    fi
    run_reader() {
      set +e
      timeout 20 "${as_reader[@]}" "$quodex" "$@" >"$work/out" 2>"$work/err"
      rc=$?
      set -e
    }
    run_reader check "$store"
    expect_rc 1
    says out "STV00002.DAT: data file cannot be read: Permission denied"
    run_reader days "$store"
    expect_rc 0
    says err "STV00002.DAT: cannot be read: Permission denied"
    says out '2021-01-25          2         1'
    chmod 000 "$store"/STV*.DAT
    run_reader check "$store"
    expect_rc 2
    head -1 "$work/out" | grep -q '^unreadable: no data file the index names can be read' ||
      fail "check: the verdict is not first: $(head -2 "$work/out")"
    for command in days ls; do
      run_reader "$command" "$store"
      [ "$rc" -ne 0 ] && [ "$(wc -l <"$work/err")" -eq 1 ] && [ ! -s "$work/out" ] ||
        fail "$command on unreadable data files: exit $rc, $(cat "$work/err")"
      says err 'no data file the index names can be read (STV00001.DAT: cannot be read: Permission denied; 3 more)'
    done
    chmod 444 "$store"/STV*.DAT
    ;;
  unnamed)
    run check "$store"
    expect_rc 1
    says out 'STV00009.DAT: a data file the index does not name'
    run days "$store"
    expect_rc 0
    says err 'STV00009.DAT: a data file the index does not name'
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "days: more than one warning"
    ;;
  index_cut)
    run check "$store"
    expect_rc 1
    says out 'index: index cut short mid-record: its last 10 bytes are ignored'
    says out 'STV00004.DAT: a data file the index does not name'
    run ls "$store"
    expect_rc 0
    says err 'index: cut short mid-record'
    # Cut before its first record: nothing of the data beside it is shown.
    head -c 10 "$sample/store/index" >"$store/index"
    before=$(snapshot)
    run check "$store"
    expect_rc 2
    head -1 "$work/out" | grep -q '^unreadable: the index names no data file' ||
      fail "check: the verdict is not first"
    refused_in_one_line "$store"
    says err 'the index names no data file, but STV00001.DAT is there'
    ;;
  index_folder)
    run check "$store"
    expect_rc 2
    [ "$(head -1 "$work/out")" = "unreadable: $store/index: a folder, not a file" ] ||
      fail "check: $(head -2 "$work/out")"
    refused_in_one_line "$store"
    says err 'index: a folder, not a file'
    ;;
  lower_case)
    run check "$store"
    expect_rc 2
    head -1 "$work/out" | grep -q '^unreadable: no data file the index names can be read' ||
      fail "check: the verdict is not first"
    says out 'STV00003.DAT: data file missing (the index names it); stv00003.dat is there'
    refused_in_one_line "$store"
    says err 'stv00001.dat is there: the card is mounted with lower-case names'
    ;;
  fifo)
    run check "$store"
    expect_rc 1
    says out 'STV00002.DAT: data file cannot be read: a FIFO, not a file'
    says out 'STV00004.DAT: data file cannot be read: a device, not a file'
    run days "$store"
    expect_rc 0
    says out '2021-01-25          2         1'
    run export "$store" --channel 1 --from 2021-01-25T08:00:00Z --to 2021-01-25T08:00:10Z \
      -o "$work/f.mkv"
    expect_rc 0
    rm "$store/index" && mkfifo "$store/index"
    before=$(snapshot)
    run check "$store"
    expect_rc 2
    says out 'index: a FIFO, not a file'
    refused_in_one_line "$store"
    ;;
  non_utf8)
    run check "$store" --json
    expect_rc 0
    python3 - "$work/out" "$store" <<'EOF' || fail "check --json does not keep the path"
import json, os, sys
report = json.load(open(sys.argv[1]))
exact = os.fsencode(sys.argv[2])
assert report["root"] == exact.decode("utf-8", "replace"), report["root"]
assert bytes.fromhex(report["root_bytes"]) == exact
assert bytes.fromhex(report["files"][0]["file_bytes"]) == exact + b"/STV00001.DAT"
EOF
    if grep -q 'json.exception' "$work/err"; then fail "a JSON library's text"; fi
    run days "$store"
    expect_rc 0
    # The listings keep the root and the fragments' virtual paths readable and
    # exact; the fragment is named by its virtual path, bytes and all.
    for command in days ls info frames; do
      fragment=()
      case $command in info | frames) fragment=("$day1_ch1" --channel 1) ;; esac
      run "$command" "$store" "${fragment[@]}" --json
      expect_rc 0
      if grep -q 'json.exception' "$work/err"; then fail "$command: a JSON library's text"; fi
      python3 - "$work/out" "$store" "$command" <<'EOF' || fail "$command --json loses the path"
import json, os, sys
out, exact, command = json.load(open(sys.argv[1])), os.fsencode(sys.argv[2]), sys.argv[3]
readable = lambda b: b.decode("utf-8", "replace")
if command in ("days", "ls"):
    assert out["root"] == readable(exact), out["root"]
    assert bytes.fromhex(out["root_bytes"]) == exact
    listed = out["days" if command == "days" else "fragments"]
    assert listed, "nothing listed"
    fragments = listed if command == "ls" else []
else:
    fragments = [out]
    assert command == "info" or out["frames"], "no frames"
for fragment in fragments:
    exact_path = bytes.fromhex(fragment["path_bytes"])
    assert exact_path.startswith(exact + b"\\"), exact_path
    assert fragment["path"] == readable(exact_path), fragment["path"]
EOF
    done
    # An export finishes, and its sidecar keeps the store's path both ways.
    run export "$store" "$day1_ch1" --channel 1 -o "$work/out.mkv"
    expect_rc 0
    if grep -q 'json.exception' "$work/err"; then fail "export: a JSON library's text"; fi
    [ "$(video_packets "$work/out.mkv")" -gt 0 ] || fail "export: no video"
    python3 - "$work/out.mkv.json" "$store" <<'EOF' || fail "export: the sidecar loses the path"
import json, os, sys
sidecar, exact = json.load(open(sys.argv[1])), os.fsencode(sys.argv[2])
assert bytes.fromhex(sidecar["store_bytes"]) == exact
assert sidecar["store"] == exact.decode("utf-8", "replace"), sidecar["store"]
EOF
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
