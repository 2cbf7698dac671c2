#!/usr/bin/env bash
# The quodex tool through its command line on the sample store.
#   cli_test.sh CASE QUODEX SAMPLE WORK [DAMAGED_STORES]
# Every case also checks that the store's files are byte-identical and
# unmodified afterwards, and that none was added; the untouched case runs
# every command over a back-dated copy of the store.
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
damaged_tool=${5:-}
if [ "$case_name" = untouched ]; then
  # A copy of its own, back-dated, so that a write would show in the times too.
  cp -a "$store" "$work/store"
  store="$work/store"
  find "$store" -exec touch -d '-1 day' {} +
fi
store_ready

case "$case_name" in
  browse)
    output_has '"day": "2021-01-26"' "$quodex" days "$store" --json || fail "days --json"
    [ "$("$quodex" days "$store" | wc -l)" -eq 3 ] || fail "days table"
    output_has '0:04:40' "$quodex" ls "$store" 2021-01-26 || fail "ls shows the gap"
    [ "$("$quodex" ls "$store" --json | grep -c '"path"')" -eq 8 ] || fail "ls --json"
    "$quodex" info "$store" --channel 1 --at 2021-01-25T08:00:05Z --json >"$work/info.json"
    grep -q '"video": 500' "$work/info.json" || fail "info frame count"
    grep -q '"key": 20' "$work/info.json" || fail "info key frames"
    [ "$("$quodex" frames "$store" "${frag1[@]}" | grep -c '^video')" -eq 500 ] || fail "frames"
    if "$quodex" info "$store" --channel 9 --at 2021-01-25T08:00:05 2>"$work/err"; then fail "channel 9"; fi
    grep -q 'no fragment of channel 9' "$work/err" || fail "error names the channel"
    output_has export "$quodex" --help || fail "--help"
    "$quodex" --trace days "$store" >/dev/null 2>"$work/trace"
    grep -q '^trace: ' "$work/trace" || fail "--trace"
    # Times are local unless they carry an offset; the recorder's clock is local time too.
    output_has '2021-01-25T08:00:20+01:00' env TZ=Europe/Berlin "$quodex" ls "$store" 2021-01-25 ||
      fail "ls in local time with its offset"
    for at in 2021-01-25T08:00:05 2021-01-25T07:00:05Z 2021-01-25T02:00:05-05:00; do
      output_has '+01:00' env TZ=Europe/Berlin "$quodex" info "$store" --channel 2 --at "$at" ||
        fail "--at $at"
    done
    ;;
  export_mkv | export_mp4 | export_mov | export_aac)
    ext=${case_name#export_} audio=auto audio_codec=pcm_s16le
    case "$ext" in
      mp4) audio=none audio_codec="" ;;
      aac) ext=mp4 audio=aac audio_codec=aac ;;
    esac
    "$quodex" export "$store" "${frag1[@]}" -o "$work/out.$ext" --audio "$audio" >/dev/null
    [ "$(stream_codec "$work/out.$ext" a)" = "$audio_codec" ] || fail "audio stream: not '$audio_codec'"
    [ "$(stream_codec "$work/out.$ext" v)" = h264 ] || fail "video stream"
    diff <(container_pts "$work/out.$ext") <(store_pts "${frag1[@]}") >/dev/null || fail "time stamps"
    diff <(decoded_hashes "$work/out.$ext") <(decoded_hashes "$sample/sources/fragment-0.h264") \
      >/dev/null || fail "decoded frames differ from the source's"
    grep -q '"sha256": "'"$(sha256sum "$store/STV00001.DAT" | cut -d' ' -f1)" "$work/out.$ext.json" ||
      fail "sidecar sha-256"
    if [ "$audio" = none ]; then
      if "$quodex" export "$store" "${frag1[@]}" -o "$work/pcm.mp4" 2>"$work/err"; then fail "PCM in MP4"; fi
      grep -q 'MP4 cannot carry' "$work/err" || fail "PCM refusal names the reason"
      grep -q -- '--audio aac' "$work/err" || fail "PCM refusal offers --audio aac"
      [ ! -e "$work/pcm.mp4" ] || fail "a refused export left a file"
    fi
    if [ "$audio" = aac ]; then
      seconds=$(probe "$work/out.$ext" a stream=duration)
      awk -v s="$seconds" 'BEGIN { exit !(s > 19.8 && s < 20.3) }' || fail "AAC lasts $seconds s"
    fi
    ;;
  export_range)
    "$quodex" export "$store" --from 2021-01-25T08:00:07.5Z --to 2021-01-25T08:00:33Z \
      -o "$work/r.mkv" --gps "$work/r.gpx" >"$work/out"
    grep -q 'channel 1: starts at 2021-01-25T08:00:07.000' "$work/out" || fail "reported start"
    for ch in 1 2; do
      n=$(video_packets "$work/r-ch$ch.mkv")
      [ "$n" -eq 650 ] || fail "channel $ch: $n frames over two fragments"
      origin=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["time_origin_pts"])' \
        "$work/r-ch$ch.mkv.json")
      [ "$origin" = 1611561607000000 ] || fail "channel $ch: time origin $origin"
      [ "$(container_pts "$work/r-ch$ch.mkv" | head -1)" = 0 ] || fail "channel $ch: first time stamp"
    done
    xmllint --noout "$work/r.gpx" || fail "GPX does not parse"
    [ "$(xmllint --xpath 'count(//*[local-name()="trkpt"])' "$work/r.gpx")" -eq 26 ] || fail "GPX points"
    [ "$(xmllint --xpath 'count(//*[local-name()="trkseg"])' "$work/r.gpx")" -eq 1 ] || fail "GPX segments"
    # A virtual path names the fragment of each channel recorded under it.
    "$quodex" export "$store" "$day1_ch1" -o "$work/both.mkv" >/dev/null
    for ch in 1 2; do
      [ "$(video_packets "$work/both-ch$ch.mkv")" -eq 500 ] || fail "fragment path: channel $ch"
    done
    "$quodex" export "$store" --channel 1 --from 2021-01-26T09:00:00Z --to 2021-01-26T09:05:20Z \
      -o "$work/gap.h264" --gps "$work/gap.gpx" 2>/dev/null
    [ "$(xmllint --xpath 'count(//*[local-name()="trkseg"])' "$work/gap.gpx")" -eq 2 ] || fail "gap segments"
    ;;
  export_raw)
    "$quodex" export "$store" "${frag1[@]}" -o "$work/v.h264" >/dev/null
    cmp -s "$work/v.h264" "$sample/sources/fragment-0.h264" || fail ".h264: not the stored frames"
    bytes=$("$quodex" frames "$store" "${frag1[@]}" | awk -F', ' '/^video/ { n += $3 } END { print n }')
    [ "$(stat -c %s "$work/v.h264")" -eq "$bytes" ] || fail ".h264: not the frames' size"
    [ "$(video_packets "$work/v.h264")" -eq 500 ] || fail ".h264: ffprobe's frame count"
    "$quodex" export "$store" "${frag1[@]}" -o "$work/a.wav" >/dev/null
    "$quodex" info "$store" "${frag1[@]}" --json >"$work/info.json"
    python3 "$checks" wav "$work/a.wav" "$work/info.json"
    [ "$(stream_codec "$work/a.wav" a)" = pcm_s16le ] || fail ".wav: ffprobe's codec"
    ;;
  progress)
    # Without a terminal and without --progress, stderr stays empty.
    for command in "frames $store $day1_ch1 --channel 1" "info $store $day1_ch1 --channel 1" \
      "check $store" "export $store $day1_ch1 -o $work/quiet.mkv --gps $work/quiet.gpx"; do
      read -ra args <<<"$command"
      "$quodex" "${args[@]}" >/dev/null 2>"$work/err"
      [ ! -s "$work/err" ] || fail "$command printed on stderr: $(head -2 "$work/err")"
    done
    "$quodex" --progress json export "$store" "${frag1[@]}" -o "$work/p.mkv" >/dev/null 2>"$work/events"
    python3 "$checks" progress-json "$work/events" "channel 1"
    "$quodex" --progress json check "$store" >/dev/null 2>"$work/events"
    python3 "$checks" progress-json "$work/events" checking
    if on_terminal "$work/bar" "$quodex" export "$store" "${frag1[@]}" -o "$work/bar.mkv"; then
      grep -q 'channel 1 \[#\{30\}\] 100%.*s/s ETA' "$work/bar" || fail "no bar: $(cat -v "$work/bar")"
    fi
    ;;
  refusals)
    if "$quodex" export "$store" "${frag1[@]}" -o "$store/../store/x.mkv" 2>"$work/err"; then fail "inside"; fi
    grep -q 'inside the store' "$work/err" || fail "refusal names the store"
    touch "$work/exists.mkv"
    if "$quodex" export "$store" "${frag1[@]}" -o "$work/exists.mkv" 2>"$work/err"; then fail "overwrite"; fi
    grep -q -- '--force' "$work/err" || fail "overwrite refusal"
    "$quodex" export "$store" "${frag1[@]}" -o "$work/exists.mkv" --force >/dev/null
    if "$quodex" export "$store" "${frag1[@]}" -o "$work/n.mkv" --gps "$store/t.gpx" 2>"$work/err"; then
      fail "GPS track inside the store"
    fi
    grep -q 'inside the store' "$work/err" || fail "GPS refusal names the store"
    touch "$work/side.mkv.json"
    if "$quodex" export "$store" "${frag1[@]}" -o "$work/side.mkv" 2>"$work/err"; then fail "sidecar"; fi
    grep -q 'side.mkv.json: already exists' "$work/err" || fail "sidecar overwrite refusal"
    [ ! -e "$work/side.mkv" ] && [ ! -e "$work/n.mkv" ] || fail "a refused export wrote its output"
    ;;
  errors)
    "$quodex" --help >"$work/help"
    for sub in days ls info frames export check; do
      grep -q "^  $sub " "$work/help" || fail "--help does not list $sub"
      "$quodex" "$sub" --help >"$work/help-$sub" || fail "$sub --help"
      grep -q 'ROOT' "$work/help-$sub" || fail "$sub --help does not explain ROOT"
      [ "$(grep -c . "$work/help-$sub")" -ge 5 ] || fail "$sub --help is too short"
    done
    grep -q -- '--audio' "$work/help-export" && grep -q -- '--from' "$work/help-export" ||
      fail "export --help"
    grep -q 'GPS track as GPX, KML, GeoJSON or CSV' "$work/help-export" || fail "export --help: KML"
    # A fragment two channels recorded, without --channel, is the request's fault.
    set +e; "$quodex" info "$store" "$day1_ch1" >/dev/null 2>&1; rc=$?; set -e
    [ "$rc" -eq 2 ] || fail "info on a two-channel fragment without --channel: exit $rc, not 2"
    # Each error names what is wrong, with a nonzero exit code: expected text, then arguments.
    while IFS='|' read -r text args; do
      args=${args//@day1/$day1_ch1 --channel 1}
      read -ra argv <<<"${args//@store/$store}"
      argv=("${argv[@]//@path/$day1_ch1}")
      argv=("${argv[@]//@work/$work}")
      if "$quodex" "${argv[@]}" >/dev/null 2>"$work/err"; then fail "exit 0: $args"; fi
      grep -q -- "$text" "$work/err" || fail "$args: says '$(cat "$work/err")', not '$text'"
    done <<'TABLE'
/no/such/store: not a readable store|days /no/such/store
nothing recorded on 2021-02-03|ls @store 2021-02-03
'25.01.2021' is not a day|ls @store 25.01.2021
'yesterday' is not an ISO 8601 time|info @store --channel 1 --at yesterday
nosuch: no such fragment|frames @store nosuch
recorded this fragment; choose one with --channel|frames @store @path
name a fragment by its virtual path|info @store --channel 1
not both|export @store @day1 --from 2021-01-25T08:00:00Z --to 2021-01-25T08:00:10Z -o @work/x.mkv
--to must lie after --from|export @store --from 2021-01-25T08:00:10Z --to 2021-01-25T08:00:00Z -o @work/x.mkv
nothing was recorded between|export @store --from 2020-01-01T00:00:00Z --to 2020-01-02T00:00:00Z -o @work/x.mkv
x.avi: the output's extension picks the format|export @store @day1 -o @work/x.avi
x.kmz: the GPS track is written as|export @store @day1 -o @work/x.mkv --gps @work/x.kmz
/no/dir/x.mkv: its folder|export @store @day1 -o /no/dir/x.mkv
--audio aac goes with .mp4 or .mov|export @store @day1 -o @work/x.wav --audio aac
x.mkv: --audio aac goes with .mp4 or .mov|export @store @day1 -o @work/x.mkv --audio aac
x.mkv.json: named for two outputs|export @store @day1 -o @work/x.mkv --gps @work/x.mkv.json
--audio:|export @store @day1 -o @work/x.mkv --audio mp3
'bogus' is not a command; the commands are days, ls|bogus
TABLE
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
  untouched)
    # Every command over one store, each export format once; the exit trap
    # then compares the whole store.
    "$quodex" days "$store" >/dev/null
    "$quodex" ls "$store" --json >/dev/null
    "$quodex" info "$store" "${frag1[@]}" --json >/dev/null
    "$quodex" frames "$store" "${frag1[@]}" >/dev/null
    for output in v.mkv v.mov v.h264 a.wav; do
      "$quodex" export "$store" "${frag1[@]}" -o "$work/$output" >/dev/null
    done
    "$quodex" export "$store" "${frag1[@]}" -o "$work/n.mp4" --audio none >/dev/null
    "$quodex" export "$store" "${frag1[@]}" -o "$work/aac.mp4" --audio aac >/dev/null
    for track in t.gpx t.geojson t.csv; do
      "$quodex" export "$store" --channel 1 --from 2021-01-25T08:00:00Z --to 2021-01-25T08:00:40Z \
        -o "$work/$track.h264" --gps "$work/$track" >/dev/null
    done
    "$quodex" check "$store" >/dev/null
    # The viewer: the page, the API, a media segment and an export from the page.
    "$quodex" view "$store" --export-dir "$work" >"$work/view-url" &
    viewer=$!
    for _ in $(seq 300); do [ -s "$work/view-url" ] && break; sleep 0.1; done
    url=$(cat "$work/view-url") origin=${url%%/\?*} token=${url##*token=}
    jar=(-s -f -b "$work/cookies" -c "$work/cookies")
    curl "${jar[@]}" -L "$url" >/dev/null
    for path in api/v1/days "api/v1/fragments?day=2021-01-25" "api/v1/gps?day=2021-01-25" \
      "api/v1/media/segment?frag=20210125/1611561600&ch=1&from=0&n=20"; do
      curl "${jar[@]}" "$origin/$path" >/dev/null || fail "view: $path"
    done
    curl "${jar[@]}" -H "X-Quodex-Token: $token" -H "Origin: $origin" \
      -H "Content-Type: application/json" -X POST "$origin/api/v1/exports" \
      --data '{"from_us":1611561600000000,"to_us":1611561610000000,"channels":[1]}' >/dev/null
    for _ in $(seq 50); do
      output_has running curl "${jar[@]}" "$origin/api/v1/exports" || break
      sleep 0.2
    done
    kill "$viewer" && wait "$viewer"
    [ "$(snapshot)" = "$before" ] || fail "the store changed"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
