#!/usr/bin/env bash
# The quodex tool through its command line on the sample store.
#   cli_test.sh CASE QUODEX SAMPLE WORK [DAMAGED_STORES]
# Every case also checks that the store's files are byte-identical and
# unmodified afterwards.
set -euo pipefail
case_name=$1 quodex=$2 sample=$3 work=$4 damaged_tool=${5:-}
store="$sample/store"
export TZ=UTC
rm -rf "$work" && mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
snapshot() { (cd "$store" && sha256sum ./* && stat -c '%n %s %Y' ./*); }
before=$(snapshot)
trap '[ "$(snapshot)" = "$before" ] || { echo "FAIL: the store changed" >&2; exit 1; }' EXIT

day1_ch1="$store\\20210125\\1611561600.dat"

# Video packet time stamps of a container, in microseconds from its start.
container_pts() {
  ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$1" |
    awk '{ printf "%d\n", $1 * 1000000 + 0.5 }'
}
# The store's video time stamps of a fragment, from the same origin.
store_pts() {
  "$quodex" frames "$store" "$1" | awk -F', ' '/^video/ { print $2 }' |
    awk 'NR == 1 { origin = $1 } { print $1 - origin }'
}
decoded_hashes() { ffmpeg -v error -i "$1" -map 0:v -f framemd5 - | grep -v '^#' | awk -F, '{ print $6 }'; }

case "$case_name" in
  browse)
    "$quodex" days "$store" --json | grep -q '"day": "2021-01-26"' || fail "days --json"
    [ "$("$quodex" days "$store" | wc -l)" -eq 3 ] || fail "days table"
    "$quodex" ls "$store" 2021-01-26 | grep -q '0:04:40' || fail "ls shows the gap"
    [ "$("$quodex" ls "$store" --json | grep -c '"path"')" -eq 8 ] || fail "ls --json"
    "$quodex" info "$store" --channel 1 --at 2021-01-25T08:00:05Z --json >"$work/info.json"
    grep -q '"video": 500' "$work/info.json" || fail "info frame count"
    grep -q '"key": 20' "$work/info.json" || fail "info key frames"
    [ "$("$quodex" frames "$store" "$day1_ch1" | grep -c '^video')" -eq 500 ] || fail "frames"
    if "$quodex" info "$store" --channel 9 --at 2021-01-25T08:00:05 2>"$work/err"; then fail "channel 9"; fi
    grep -q 'no fragment of channel 9' "$work/err" || fail "error names the channel"
    "$quodex" --help | grep -q export || fail "--help"
    ;;
  export_mkv | export_mp4)
    ext=${case_name#export_}
    extra=()
    [ "$ext" = mp4 ] && extra=(--audio none)
    "$quodex" export "$store" "$day1_ch1" --channel 1 -o "$work/out.$ext" "${extra[@]}" 2>/dev/null
    diff <(container_pts "$work/out.$ext") <(store_pts "$day1_ch1") >/dev/null || fail "time stamps"
    diff <(decoded_hashes "$work/out.$ext") <(decoded_hashes "$sample/sources/fragment-0.h264") \
      >/dev/null || fail "decoded frames differ from the source's"
    grep -q '"sha256": "'"$(sha256sum "$store/STV00001.DAT" | cut -d' ' -f1)" "$work/out.$ext.json" ||
      fail "sidecar sha-256"
    if [ "$ext" = mp4 ]; then
      if "$quodex" export "$store" "$day1_ch1" -o "$work/pcm.mp4" 2>"$work/err"; then fail "PCM in MP4"; fi
      grep -q 'MP4 cannot carry' "$work/err" || fail "PCM refusal names the reason"
    fi
    ;;
  export_range)
    "$quodex" export "$store" --from 2021-01-25T08:00:07.5Z --to 2021-01-25T08:00:33Z \
      -o "$work/r.mkv" --gps "$work/r.gpx" 2>"$work/err"
    grep -q 'channel 1: starts at 2021-01-25T08:00:07.000' "$work/err" || fail "reported start"
    for ch in 1 2; do
      n=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
        -of csv=p=0 "$work/r-ch$ch.mkv")
      [ "$n" -eq 650 ] || fail "channel $ch: $n frames over two fragments"
    done
    xmllint --noout "$work/r.gpx" || fail "GPX does not parse"
    [ "$(xmllint --xpath 'count(//*[local-name()="trkpt"])' "$work/r.gpx")" -eq 26 ] || fail "GPX points"
    [ "$(xmllint --xpath 'count(//*[local-name()="trkseg"])' "$work/r.gpx")" -eq 1 ] || fail "GPX segments"
    "$quodex" export "$store" --channel 1 --from 2021-01-26T09:00:00Z --to 2021-01-26T09:05:20Z \
      -o "$work/gap.h264" --gps "$work/gap.gpx" 2>/dev/null
    [ "$(xmllint --xpath 'count(//*[local-name()="trkseg"])' "$work/gap.gpx")" -eq 2 ] || fail "gap segments"
    ;;
  refusals)
    if "$quodex" export "$store" "$day1_ch1" -o "$store/../store/x.mkv" 2>"$work/err"; then fail "inside"; fi
    grep -q 'inside the store' "$work/err" || fail "refusal names the store"
    touch "$work/exists.mkv"
    if "$quodex" export "$store" "$day1_ch1" -o "$work/exists.mkv" 2>"$work/err"; then fail "overwrite"; fi
    grep -q -- '--force' "$work/err" || fail "overwrite refusal"
    "$quodex" export "$store" "$day1_ch1" -o "$work/exists.mkv" --force 2>/dev/null
    ;;
  check)
    "$quodex" check "$store" >"$work/out" || fail "the sample store is not clean"
    "$damaged_tool" "$work/damaged"
    expect() { # store, exit code, text
      set +e; "$quodex" check "$work/damaged/$1" >"$work/$1.out"; rc=$?; set -e
      [ "$rc" -eq "$2" ] || fail "$1: exit $rc"
      grep -q "$3" "$work/$1.out" || fail "$1: does not name '$3'"
    }
    expect missing 1 'data file missing'
    expect shorter 2 'trailer region'
    expect table-cut-short 1 'fragment table cut short'
    expect impossible-payload 1 'impossible payload size'
    expect past-the-fragment 1 'past the'
    expect key-frame-not-video 1 'does not point at a video frame'
    expect key-frame-index-outside 1 'key-frame index outside the file'
    expect time-stamp-outside 1 'time stamp outside'
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
