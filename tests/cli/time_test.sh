#!/usr/bin/env bash
# How the quodex tool reads the recorder's clock, names fragments and takes
# times, through its command line on stores that zone_stores writes.
#   time_test.sh CASE QUODEX SAMPLE WORK ZONE_STORES
# Every case also checks that the stores are unchanged afterwards.
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
zone_stores=$5
"$zone_stores" "$sample/sources/fragment-0.h264" "$work/stores"
store="$work/stores"
summer="$store/summer" autumn="$store/autumn" spring="$store/spring" same="$store/same-second"
store_ready

# Starts the viewer on STORE with OPTIONS, its address in origin, a cookie
# jar in jar; stopped when the case ends.
start_viewer() { # STORE OPTION...
  "$quodex" view "$@" >"$work/view-url" &
  viewer=$!
  trap 'kill "$viewer" 2>/dev/null || true; store_unchanged' EXIT
  for _ in $(seq 300); do [ -s "$work/view-url" ] && break; sleep 0.1; done
  url=$(cat "$work/view-url") origin=${url%%/\?*} token=${url##*token=}
  jar=(-s -f -b "$work/cookies" -c "$work/cookies")
  curl "${jar[@]}" -L "$url" >/dev/null
}

# Runs the tool expecting exit code $1; stdout in $work/out, stderr in $work/err.
expect_exit() {
  local want=$1 rc=0
  shift
  "$quodex" "$@" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq "$want" ] || fail "exit $rc, not $want: $* ($(cat "$work/err"))"
}
says() { grep -q -- "$1" "$work/${2:-out}" || fail "'$1' not in $(cat "$work/${2:-out}")"; }

case "$case_name" in
  zones)
    # --zone before and after the subcommand; the heading names the zone.
    for argv in "--zone Europe/Berlin ls $summer" "ls $summer --zone Europe/Berlin"; do
      read -ra args <<<"$argv"
      expect_exit 0 "${args[@]}"
      says '^zone: Europe/Berlin'
      says '2021-07-15T08:00:00+02:00'
    done
    # A fixed offset, and the computer's zone when none is given.
    expect_exit 0 ls "$summer" --zone +05:30
    says '^zone: +05:30'
    says '2021-07-15T08:00:00+05:30'
    TZ=America/New_York expect_exit 0 info "$summer" 20210715/080000 --channel 2
    says '^zone: America/New_York'
    says 'start        2021-07-15T08:00:00-04:00 (2021-07-15T12:00:00.000Z)'
    # The recorder's day and time are the same in every zone.
    for zone in UTC Asia/Tokyo America/Los_Angeles -03:00; do
      expect_exit 0 ls "$summer" --zone "$zone" --json
      [ "$(grep -c '"id": "20210715/080000"' "$work/out")" -eq 2 ] || fail "ids in $zone"
      says "\"zone\": \"$zone\""
    done
    expect_exit 2 ls "$summer" --zone Mars/Olympus
    says "'Mars/Olympus' is not a zone" err
    says 'Usage: quodex ls' err
    expect_exit 2 ls "$summer" --zone +15:00
    says 'up to 14 hours' err
    ;;
  summer)
    # 08:00 on 15 July under Europe/Berlin: shown and selected as 08:00+02:00.
    z=(--zone Europe/Berlin)
    expect_exit 0 ls "$summer" "${z[@]}" 2021-07-15 --channel 1
    says '20210715/080000  *1  2021-07-15T08:00:00+02:00'
    says '20210715/233000  *1  2021-07-15T23:30:00+02:00'
    [ "$(awk 'NR > 2 { print $2 }' "$work/out" | sort -u)" = 1 ] ||
      fail "ls --channel 1 lists another channel"
    for from in 2021-07-15T08:00:00 2021-07-15T08:00 2021-07-15T06:00:00Z 2021-07-15T11:30:00+0530; do
      expect_exit 0 export "$summer" "${z[@]}" --channel 1 --from "$from" --to 2021-07-15T08:00:05 \
        -o "$work/range.mkv" --force
      says 'wrote .*125 video frames'
    done
    # The computer's zone when --zone is left out.
    TZ=Europe/Berlin expect_exit 0 export "$summer" --channel 1 --from 2021-07-15T08:00:00 \
      --to 2021-07-15T08:00:05 -o "$work/range.mkv" --force
    says 'starts at 2021-07-15T08:00:00.000+02:00'
    expect_exit 0 frames "$summer" 20210715/080000 --channel 1 "${z[@]}" --json
    says '"time": "2021-07-15T08:00:00.000+02:00"'
    says '"zone": "Europe/Berlin"'
    # The UTC instant follows daylight-saving time; the library's time does not.
    expect_exit 0 ls "$summer" "${z[@]}" --json
    says '"start_utc": "2021-07-15T06:00:00.000Z"'
    says '"start_unix": 1626328800'
    # The day on the recorder's clock, though the library files 23:30 under the next.
    expect_exit 0 days "$summer" "${z[@]}"
    says '^2021-07-15  *3  *1,2  1: 0:00:30, 2: 0:00:20'
    [ "$(grep -c '^2021' "$work/out")" -eq 1 ] || fail "days splits the recorder's day"
    # A whole recorded day, both fragments of channel 1.
    expect_exit 0 export "$summer" "${z[@]}" --day 2021-07-15 --channel 1 -o "$work/day.mkv"
    [ "$(video_packets "$work/day.mkv")" -eq 750 ] || fail "--day exports the whole day"
    for other in "--from 2021-07-15T08:00:00" "--at 2021-07-15T08:00:00" 20210715/080000; do
      read -ra args <<<"$other"
      expect_exit 2 export "$summer" --day 2021-07-15 "${args[@]}" -o "$work/x.mkv"
      says 'excludes' err
      says 'Usage: quodex export' err
    done
    expect_exit 1 export "$summer" --day 2021-07-16 -o "$work/x.mkv"
    says 'nothing was recorded' err
    ;;
  summer_view)
    # The viewer's days, their fragments and its exports' names follow the
    # recorder's clock as days and ls give them, though the library files
    # 23:30 on 15 July under the 16th.
    z=(--zone Europe/Berlin)
    expect_exit 0 days "$summer" "${z[@]}" --json
    mv "$work/out" "$work/days.json"
    mkdir "$work/exports"
    start_viewer "$summer" "${z[@]}" --export-dir "$work/exports"
    curl "${jar[@]}" "$origin/api/v1/days" >"$work/view-days.json"
    python3 - "$work/days.json" "$work/view-days.json" <<'PY' || fail "the viewer's days differ"
import json, sys
cli = [(d["day"], d["fragments"], d["recorded_s_by_channel"]) for d in json.load(open(sys.argv[1]))["days"]]
view = [(d["day"], d["fragments"], d["recorded_s_by_channel"]) for d in json.load(open(sys.argv[2]))["days"]]
assert cli == view == [("2021-07-15", 3, {"1": 30.0, "2": 20.0})], (cli, view)
PY
    curl "${jar[@]}" "$origin/api/v1/fragments?day=2021-07-15" >"$work/day.json"
    late=$(python3 -c 'import json, sys
f = [f for f in json.load(open(sys.argv[1]))["fragments"] if f["start"] == "2021-07-15T23:30:00+02:00"]
print(f[0]["start_us"])' "$work/day.json") || fail "the day lacks 23:30: $(cat "$work/day.json")"
    curl "${jar[@]}" -H "X-Quodex-Token: $token" -H "Origin: $origin" \
      -H "Content-Type: application/json" \
      --data "{\"from_us\":$((late + 2000000)),\"to_us\":$((late + 5000000)),\"channels\":[1]}" \
      "$origin/api/v1/exports" >/dev/null || fail "the export was refused"
    for _ in $(seq 100); do
      curl "${jar[@]}" "$origin/api/v1/exports" >"$work/exports.json"
      grep -q '"state":"running"' "$work/exports.json" || break
      sleep 0.2
    done
    [ -e "$work/exports/clip-20210715-233002.mkv" ] ||
      fail "export names: $(ls "$work/exports") $(cat "$work/exports.json")"
    ;;
  autumn)
    z=(--zone Europe/Berlin)
    # The repeated hour: the earlier offset, with a warning.
    expect_exit 0 ls "$autumn" "${z[@]}"
    says '2021-10-31T01:30:00+02:00'
    says '2021-10-31T02:30:00+02:00'
    says 'warning: in Europe/Berlin the readings 2021-10-31T02:00:00 to 02:59:59 occur twice' err
    says 'taken as the earlier, +02:00' err
    expect_exit 0 ls "$spring" "${z[@]}"
    says '2021-03-28T02:30:00+01:00'
    says 'do not occur (the clocks go forward)' err
    # Typed times in the repeated or skipped hour are refused unless an offset settles them.
    expect_exit 2 info "$autumn" "${z[@]}" --at 2021-10-31T02:30:05
    says 'occurs twice in Europe/Berlin' err
    says '+02:00 for the earlier or +01:00 for the later' err
    expect_exit 0 info "$autumn" "${z[@]}" --at 2021-10-31T02:30:05+02:00
    says '20211031/023000'
    expect_exit 2 info "$spring" "${z[@]}" --at 2021-03-28T02:45:00
    says 'does not occur in Europe/Berlin' err
    # Unless a fragment recorded at that reading tells which offset it had.
    expect_exit 0 info "$spring" "${z[@]}" --at 2021-03-28T02:30:05
    says '20210328/023000'
    # In a zone without the change the same readings are plain.
    expect_exit 0 info "$autumn" --zone +01:00 --at 2021-10-31T02:30:05
    [ ! -s "$work/err" ] || fail "warning without a clock change: $(cat "$work/err")"
    ;;
  clock_change)
    # Nights the clocks change in Berlin: each fragment's start read once,
    # everything after it the start plus the media time.
    z=(--zone Europe/Berlin)
    spring_night="$store/spring-night" autumn_night="$store/autumn-night"
    expect_exit 0 ls "$spring_night" "${z[@]}"
    says '^20210328/030005  *1  2021-03-28T03:00:05+01:00   *0:00:10  0:29:55'
    says 'the fragment starting at the reading 2021-03-28T03:00:05 would start before' err
    for night in "$spring_night" "$autumn_night"; do
      expect_exit 0 ls "$night" "${z[@]}" --json
      # Start, end, duration and gap agree, read as instants.
      python3 - "$work/out" <<'PY' || fail "ls of $night does not add up"
import datetime, json, sys
fragments = json.load(open(sys.argv[1]))["fragments"]
at = datetime.datetime.fromisoformat
previous = None
for f in fragments:
    assert (at(f["end"]) - at(f["start"])).total_seconds() == int(f["duration_s"]), f
    if previous:
        assert (at(f["start"]) - at(previous["end"])).total_seconds() == f["gap_before_s"], f
    previous = f
PY
      # Every start ls prints is taken back and names its fragment.
      python3 -c 'import json, sys
for f in json.load(open(sys.argv[1]))["fragments"]: print(f["id"], f["start"])' "$work/out" \
        >"$work/starts"
      while read -r id start; do
        expect_exit 0 info "$night" "${z[@]}" --channel 1 --at "$start"
        says "^id  *$id\$"
      done <"$work/starts"
    done
    expect_exit 0 info "$spring_night" "${z[@]}" --at 2021-03-28T02:30:00+01:00
    says '^id  *20210328/023000$'
    # The autumn night whole: the video's timeline, the track and the cues
    # run on one clock, gaps kept.
    expect_exit 0 export "$autumn_night" "${z[@]}" --day 2021-10-31 -o "$work/night.mkv" \
      --gps "$work/night.gpx" --telemetry-file "$work/night.srt"
    duration=$(probe "$work/night.mkv" "" format=duration)
    awk -v d="$duration" 'BEGIN { exit !(d > 7209.9 && d < 7210.1) }' || fail "MKV lasts $duration s"
    gpsbabel -t -i gpx -f "$work/night.gpx" -o unicsv -F "$work/night.csv"
    python3 - "$work/night.csv" "$work/night.srt" <<'PY' || fail "track and cues disagree"
import csv, datetime, sys
rows = list(csv.DictReader(open(sys.argv[1])))
times = [datetime.datetime.strptime(r["Date"] + " " + r["Time"], "%Y/%m/%d %H:%M:%S")
         .replace(tzinfo=datetime.timezone.utc) for r in rows]
assert len(times) == 30, len(times)
# A fix a second from 00:30:00Z to the last, 02:30:09Z: the MKV's 7210 s less its last second.
assert (times[-1] - times[0]).total_seconds() == 7209, times
cues = open(sys.argv[2], encoding="utf-8").read().strip().split("\n\n")
assert len(cues) == 30, len(cues)
for cue, time in zip(cues, times):
    shown = datetime.datetime.fromisoformat(cue.split("\n")[2].split(" ")[0])
    assert shown == time, (cue, time)
PY
    # A range given as instants takes what was recorded at those instants.
    expect_exit 1 export "$autumn_night" "${z[@]}" --from 2021-10-31T02:30:00+01:00 \
      --to 2021-10-31T02:30:05+01:00 -o "$work/none.mkv"
    says 'nothing was recorded' err
    expect_exit 0 export "$autumn_night" "${z[@]}" --from 2021-10-31T02:30:00+01:00 \
      --to 2021-10-31T03:30:05+01:00 -o "$work/after.mkv"
    says 'starts at 2021-10-31T03:30:00.000+01:00'
    [ "$(video_packets "$work/after.mkv")" -eq 125 ] || fail "the range after the change"
    ;;
  same_second)
    expect_exit 0 ls "$same"
    says '^20210125/080000  *1 '
    says '^20210125/080000-2  *1 '
    says '^20210125/080000  *2 '
    # Start, then channel.
    [ "$(awk 'NR > 2 { print $2 }' "$work/out" | tr '\n' ' ')" = "1 1 2 " ] || fail "ls order"
    expect_exit 0 info "$same" 20210125/080000 --channel 2
    says 'channel      2'
    # The second fragment of channel 1 in that second, which the library's
    # open does not reach, reads as itself: 20 s, not the first one's 10 s.
    expect_exit 0 info "$same" 20210125/080000 --channel 1
    says 'frames       250 video (10 key)'
    expect_exit 0 info "$same" 20210125/080000-2
    says 'duration     0:00:20'
    says 'frames       500 video (20 key)'
    expect_exit 0 frames "$same" 20210125/080000-2
    [ "$(grep -c '^video' "$work/out")" -eq 500 ] || fail "frames of the second fragment"
    says '^video, 1611561619960000, '
    expect_exit 0 export "$same" 20210125/080000-2 -o "$work/second.mkv"
    [ "$(video_packets "$work/second.mkv")" -eq 500 ] || fail "export of the second fragment"
    mkdir "$work/bin"
    printf '#!/bin/sh\n/bin/cat >"%s"\n' "$work/played.mkv" >"$work/bin/mpv"
    chmod +x "$work/bin/mpv"
    PATH="$work/bin" "$quodex" play "$same" 20210125/080000-2 2>"$work/err" ||
      fail "play: $(cat "$work/err")"
    [ "$(video_packets "$work/played.mkv")" -eq 500 ] || fail "play of the second fragment"
    # A day takes both, every frame: the second started while the first
    # still recorded, so it follows it, with a chapter and a warning saying so.
    expect_exit 0 export "$same" --day 2021-01-25 --channel 1 -o "$work/day.mkv"
    [ "$(video_packets "$work/day.mkv")" -eq 750 ] || fail "--day keeps both fragments"
    [ "$(probe "$work/day.mkv" v packet=pts_time | sed -n '$p')" = 29.960000 ] ||
      fail "--day ends before the second fragment's end"
    says '20210125/080000-2 (channel 1) starts at 2021-01-25T08:00:00+00:00, while the fragment before it still recorded: it follows that one in the output, 0:00:10 after' err
    ! grep -q 'dropped' "$work/err" || fail "frames dropped: $(cat "$work/err")"
    [ "$(json_field "$work/day.mkv.json" '["fragments"][1]["placed_after_recorded_s"]')" = 10.0 ] ||
      fail "the sidecar does not say the second fragment was moved"
    [ "$(json_field "$work/day.mkv.json" '["chapters"][1]["start_s"]')" = 10.0 ] ||
      fail "no chapter where the second fragment follows"
    # The viewer lists and plays it under its own id.
    start_viewer "$same"
    curl "${jar[@]}" "$origin/api/v1/fragments?day=2021-01-25" >"$work/listed.json"
    grep -q '"id":"20210125/1611561600-2"' "$work/listed.json" || fail "view: $(cat "$work/listed.json")"
    curl "${jar[@]}" "$origin/api/v1/keyframes?frag=20210125/1611561600-2&ch=1" >"$work/keys.json"
    [ "$(json_field "$work/keys.json" '["key_frames"]' | tr -cd , | wc -c)" -eq 19 ] ||
      fail "view: key frames $(cat "$work/keys.json")"
    curl "${jar[@]}" "$origin/api/v1/media/segment?frag=20210125/1611561600-2&ch=1&from=10&n=10" \
      >"$work/segment.mp4" || fail "view: no segment"
    kill "$viewer" && wait "$viewer" || true
    [ -s "$work/segment.mp4" ] || fail "view: empty segment"
    ;;
  fragment_ids)
    # Every id ls prints opens in info and export.
    "$quodex" ls "$sample/store" --json | grep '"id"' | sort -u | sed 's/.*"id": "\(.*\)".*/\1/' \
      >"$work/ids"
    [ "$(wc -l <"$work/ids")" -eq 4 ] || fail "ids: $(cat "$work/ids")"
    while read -r id; do
      expect_exit 0 info "$sample/store" "$id" --channel 2 --json
      says "\"id\": \"$id\""
      expect_exit 0 export "$sample/store" "$id" --channel 1 -o "$work/${id//\//-}.mkv"
      [ "$(video_packets "$work/${id//\//-}.mkv")" -eq 500 ] || fail "export $id"
    done <"$work/ids"
    # The virtual path with the root spelled any equivalent way.
    real=$(realpath "$sample/store")
    rel=$(realpath --relative-to=. "$sample/store")
    for path in "$real\\20210125\\1611561600.dat" "$real/20210125/1611561600.dat" \
      "$real/\\20210125\\1611561600.dat" "$rel\\20210125\\1611561600.dat" \
      "$real/./\\20210125/1611561600.dat"; do
      expect_exit 0 info "$sample/store" "$path" --channel 1
      says 'id           20210125/080000'
    done
    expect_exit 1 info "$sample/store" "/elsewhere\\20210125\\1611561600.dat" --channel 1
    says 'no such fragment' err
    # A virtual path copied from a listing in Berlin, given under UTC.
    expect_exit 0 ls "$sample/store" --zone Europe/Berlin
    berlin=$(awk '$1 == "20210125/080000" { print $NF; exit }' "$work/out")
    expect_exit 1 info "$sample/store" "$berlin" --channel 1
    says 'listed under a zone of +01:00 (not UTC) this one is the fragment 20210125/080000' err
    expect_exit 1 info "$sample/store" 20210125/080001
    says 'no such fragment' err
    # A channel the fragment lacks names the ones it has.
    expect_exit 1 info "$sample/store" 20210125/080000 --channel 3
    says 'it has channels 1, 2' err
    expect_exit 2 info "$sample/store" 20210125/080000 --at 2021-01-25T08:00:05
    says 'give a FRAGMENT or --at, not both' err
    says 'Usage: quodex info' err
    ;;
  time_parsing)
    # Accepted forms select the same fragment.
    for at in 2021-01-25T08:00:05 "2021-01-25 08:00:05" 2021-01-25T08:00 2021-01-25T08:00:05Z \
      2021-01-25T13:30:05+05:30 2021-01-25T13:30:05+0530 2021-01-25T03:00:05-05; do
      expect_exit 0 info "$sample/store" --channel 1 --at "$at"
      says 'id           20210125/080000'
    done
    while IFS='|' read -r text at; do
      expect_exit 2 info "$sample/store" --channel 1 --at "$at"
      says "'$at' is not an ISO 8601 time" err
      says 'Usage: quodex info' err
    done <<'TABLE'
month 13|2021-13-25T08:00:05
hour 25|2021-01-25T25:00:05
minute 60|2021-01-25T08:60:05
day 32|2021-01-32T08:00:05
31 February|2021-02-31T08:00:05
offset beyond 14 hours|2021-01-25T08:00:05+14:30
trailing junk|2021-01-25T08:00:05x
junk after the offset|2021-01-25T08:00:05+01:00:00
no time|2021-01-25T
words|yesterday
TABLE
    says 'or 2021-01-25T07:00:00Z' err
    expect_exit 0 info --help
    says 'occurs twice'
    ;;
  usage)
    expect_exit 2
    says 'Usage: quodex' err
    expect_exit 2 ls
    says 'ROOT is required' err
    says 'Usage: quodex ls' err
    while IFS='|' read -r usage argv; do
      read -ra args <<<"${argv//@store/$sample/store}"
      expect_exit 2 "${args[@]}"
      says "Usage: quodex $usage" err
    done <<'TABLE'
export|export @store --bogus
ls|ls @store 2021-01-25 extra
days|days @store --progress sometimes
frames|frames @store 20210125/080000 --channel 1 --channel 2
info|info @store --channel x
check|check
TABLE
    expect_exit 2 bogus
    # Global options after the subcommand.
    expect_exit 0 days "$sample/store" --trace
    says '^trace: ' err
    expect_exit 0 info "$sample/store" 20210125/080000 --channel 1 --progress json
    says '"event"' err
    ;;
  *) fail "no case $case_name" ;;
esac
