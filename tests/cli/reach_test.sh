#!/usr/bin/env bash
# Export's reach beyond one file per channel: telemetry as subtitles, the
# container on standard output and play, every channel in one file; read
# back by ffprobe and ffmpeg, never by quodex.
#   reach_test.sh CASE QUODEX SAMPLE WORK
# Every case also checks that the store is untouched (cli_common.sh).
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
store_ready

# Channel 1 from 09:00:00 and from 09:05:00, 280 s apart.
gap_range=(--channel 1 --from 2021-01-26T09:00:00Z --to 2021-01-26T09:05:20Z)

# Start times of a file's subtitle cues in milliseconds.
cue_starts() { probe "$1" s packet=pts_time | awk '{ printf "%d\n", $1 * 1000 + 0.5 }'; }
# The store's GPS frame times in milliseconds from the first video frame,
# less SHIFT ms from AFTER ms on (a closed gap).
gps_times() { # SHIFT AFTER QUODEX-FRAMES-ARGS...
  local shift=$1 after=$2
  shift 2
  "$quodex" frames "$store" "$@" | awk -F', ' '/^video/ && !o { o = $2 } /^gps/ { print ($2 - o) / 1000 }' |
    awk -v s="$shift" -v a="$after" '{ print ($1 >= a ? $1 - s : $1) }'
}
range_gps_times() { # SHIFT AFTER: over both fragments of gap_range
  { gps_times 0 0 20210126/090000 --channel 1; gps_times 0 0 20210126/090500 --channel 1 |
    awk '{ print $1 + 300000 }'; } | awk -v s="$1" -v a="$2" '{ print ($1 >= a ? $1 - s : $1) }'
}
stream_counts() { # FILE: "codec,packets" a stream
  probe "$1" "" stream=codec_name,nb_read_packets
}
# A fake player: records its arguments and what it read.
fake_player() { # NAME [READ-COMMAND]
  cat >"$work/bin/$1" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$work/$1.argv"
${2:-/bin/cat >"$work/$1.in"}
SH
  chmod +x "$work/bin/$1"
}

case "$case_name" in
  telemetry)
    "$quodex" export "$store" "${frag1[@]}" -o "$work/t.mkv" --telemetry \
      --telemetry-file "$work/t.srt" >/dev/null
    # One cue per GPS frame at its time; the track plays back as the file beside it.
    diff <(cue_starts "$work/t.mkv") <(gps_times 0 0 "${frag1[@]}") || fail "mkv cue times"
    [ "$(stream_counts "$work/t.mkv" | grep subrip)" = subrip,20 ] || fail "no SubRip track"
    diff <(ffmpeg -v error -i "$work/t.mkv" -map 0:s -f srt - | tr -d "\r") "$work/t.srt" ||
      fail "the track and the .srt differ"
    grep -qx '2021-01-25T08:00:07+00:00 UTC' "$work/t.srt" || fail "local time with zone"
    grep -q '^52 km/h  N 48\.77[0-9]*° E 9\.19[0-9]*°$' "$work/t.srt" || fail "speed, position"
    # MP4 timed text, miles per hour, the zone named; WebVTT beside it.
    "$quodex" --zone Europe/Berlin export "$store" 20210125/080000 --channel 1 -o "$work/t.mp4" --audio aac \
      --telemetry --units imperial --telemetry-file "$work/t.vtt" >/dev/null
    [ "$(stream_counts "$work/t.mp4" | grep mov_text)" = mov_text,20 ] || fail "no mov_text track"
    ffmpeg -v error -i "$work/t.mp4" -map 0:s -f srt "$work/mp4.srt"
    grep -q '32 mph' "$work/mp4.srt" || fail "mph"
    [ "$(head -1 "$work/t.vtt")" = WEBVTT ] || fail "vtt header"
    grep -q '^00:00:19.000 --> 00:00:20.000$' "$work/t.vtt" || fail "vtt cue times"
    grep -qx '2021-01-25T08:00:00+01:00 Europe/Berlin' "$work/t.vtt" || fail "vtt: zone"
    [ "$(probe "$work/t.vtt" "" stream=nb_read_packets -f webvtt)" -eq 20 ] || fail "ffprobe reads the .vtt"
    # Refused before anything is written.
    expect_usage_error 'telemetry-file' export "$store" "${frag1[@]}" -o "$work/r.h264" --telemetry
    expect_usage_error '.srt or .vtt' export "$store" "${frag1[@]}" -o "$work/r.mkv" \
      --telemetry-file "$work/r.txt"
    expect_usage_error 'telemetry' export "$store" "${frag1[@]}" -o - --format ts --telemetry
    [ -z "$(ls "$work" | grep '^r\.')" ] || fail "a refused export wrote a file"
    ;;
  telemetry_gaps)
    # Kept gaps: the cues after the gap at their real distance; closed: moved with the video.
    "$quodex" export "$store" "${gap_range[@]}" -o "$work/keep.mkv" --telemetry >/dev/null
    diff <(cue_starts "$work/keep.mkv") <(range_gps_times 0 0) || fail "kept gap: cue times"
    "$quodex" export "$store" "${gap_range[@]}" -o "$work/close.mov" --telemetry --gaps close \
      --telemetry-file "$work/close.srt" >/dev/null
    diff <(ffmpeg -v error -i "$work/close.mov" -map 0:s -f srt - | grep -- '-->' | cut -c1-12 |
      awk -F'[:,]' '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }') \
      <(range_gps_times 280000 300000) || fail "closed gap: cue times"
    grep -q '^00:00:20,000 --> 00:00:21,000$' "$work/close.srt" || fail "closed gap: .srt"
    # The cue before the gap does not last through it.
    grep -q '^00:00:19,000 --> 00:00:20,000$' "$work/close.srt" || fail "the last cue before the gap"
    ;;
  pipe)
    cd "$work"
    # Only the container on stdout, the messages on stderr, no file left.
    "$quodex" --progress json export "$store" "${frag1[@]}" -o - 2>"$work/said" >"$work/stream"
    # Without a sidecar nothing needs the hashes.
    ! grep -q 'sha-256' "$work/said" || fail "hashed with no sidecar to write"
    [ "$(stream_counts "$work/stream" | paste -sd' ')" = 'h264,500 pcm_s16le,250' ] ||
      fail "mkv stream: $(stream_counts "$work/stream")"
    grep -q 'wrote standard output: 500 video frames' "$work/said" || fail "said: $(cat "$work/said")"
    "$quodex" export "$store" "${frag1[@]}" -o - | video_packets - >"$work/n"
    [ "$(cat "$work/n")" -eq 500 ] || fail "ffprobe - counts $(cat "$work/n")"
    rm "$work/stream"
    [ -z "$(ls -A "$work" | grep -v -e '^said$' -e '^n$')" ] || fail "files left: $(ls -A "$work")"
    # MPEG-TS, the audio as AAC.
    "$quodex" export "$store" "${frag1[@]}" -o - --format ts 2>/dev/null >"$work/ts"
    [ "$(probe "$work/ts" "" format=format_name)" = mpegts ] || fail "not MPEG-TS"
    [ "$(stream_counts "$work/ts" | paste -sd' ' | cut -d' ' -f1)" = h264,500 ] || fail "ts video"
    output_has '^aac,' stream_counts "$work/ts" || fail "ts audio"
    # A reader that goes away: 141, without a word and without hanging; one that reads all: 0.
    set +e
    timeout 60 "$quodex" export "$store" --day 2021-01-26 --channel 1 -o - 2>"$work/err" |
      head -c 1000 >/dev/null
    rc=${PIPESTATUS[0]}
    set -e
    [ "$rc" -eq 141 ] || fail "reader gone: exit $rc"
    ! grep -qv -e '^channel 1: starts at' "$work/err" || fail "reader gone: says '$(cat "$work/err")'"
    "$quodex" export "$store" --day 2021-01-26 --channel 1 -o - 2>/dev/null | cat >/dev/null ||
      fail "a reader that reads everything: exit ${PIPESTATUS[0]}"
    # The sidecar on request, naming the stream's size and hash.
    "$quodex" export "$store" "${frag1[@]}" -o - --sidecar "$work/s.json" 2>/dev/null >"$work/stream"
    python3 - "$work/s.json" "$work/stream" <<'PY' || fail "sidecar of the stream"
import hashlib, json, os, sys
out = json.load(open(sys.argv[1]))["outputs"][0]
data = open(sys.argv[2], "rb").read()
sys.exit(out["bytes"] != len(data) or out["sha256"] != hashlib.sha256(data).hexdigest())
PY
    expect_usage_error '--channel, or give --one-file' export "$store" 20210125/080000 -o -
    # Not onto a terminal.
    python3 - "$quodex" "$store" <<'PY' || fail "-o - onto a terminal"
import pty, subprocess, sys
_, tty = pty.openpty()
run = subprocess.run([sys.argv[1], "export", sys.argv[2], "20210125/080000", "--channel", "1", "-o", "-"],
                     stdout=tty, stderr=subprocess.PIPE)
sys.exit(run.returncode != 2 or b"standard output is a terminal" not in run.stderr)
PY
    expect_usage_error '--format goes with -o -' export "$store" "${frag1[@]}" -o "$work/x.mkv" --format ts
    ;;
  play)
    mkdir "$work/bin"
    fake_player mpv
    fake_player ffplay
    PATH="$work/bin" "$quodex" play "$store" 20210125/080000 --telemetry 2>"$work/err" ||
      fail "play: $(cat "$work/err")"
    [ "$(cat "$work/mpv.argv")" = - ] || fail "mpv's arguments: $(cat "$work/mpv.argv")"
    [ "$(stream_counts "$work/mpv.in" | paste -sd' ')" = 'h264,500 pcm_s16le,250 subrip,20' ] ||
      fail "mpv read: $(stream_counts "$work/mpv.in")"
    grep -q 'playing channel 1' "$work/err" || fail "the channel chosen is not said"
    # The next player when mpv is missing; a time range on channel 2.
    rm "$work/bin/mpv"
    PATH="$work/bin" "$quodex" play "$store" --channel 2 --from 2021-01-26T09:05:00Z 2>/dev/null ||
      fail "play with ffplay"
    [ "$(paste -sd' ' "$work/ffplay.argv")" = '-autoexit -loglevel warning pipe:0' ] ||
      fail "ffplay's arguments: $(cat "$work/ffplay.argv")"
    [ "$(stream_counts "$work/ffplay.in" | head -1)" = h264,500 ] || fail "ffplay read"
    # A viewer who closes the player early: no error. A player that fails: said, exit 1.
    fake_player ffplay '/usr/bin/head -c 100 >/dev/null'
    timeout 60 env PATH="$work/bin" "$quodex" play "$store" --day 2021-01-26 2>"$work/err" ||
      fail "player closed early: $(cat "$work/err")"
    fake_player ffplay 'exit 3'
    rc=0
    PATH="$work/bin" "$quodex" play "$store" 20210125/080000 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q 'ffplay ended with exit status 3' "$work/err" || fail "failed player: $rc"
    # No player at all.
    rc=0
    PATH= "$quodex" play "$store" 20210125/080000 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q 'no player found on PATH: install mpv, ffplay' "$work/err" ||
      fail "without a player: exit $rc, says '$(cat "$work/err")'"
    # A real player, headless: it reads the stream to its end without complaint.
    if real=$(command -v ffplay); then
      mkdir "$work/real" && ln -s "$real" "$work/real/ffplay"
      SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 env PATH="$work/real" \
        "$quodex" play "$store" --channel 1 --from 2021-01-25T08:00:00Z --to 2021-01-25T08:00:02Z \
        --telemetry </dev/null >/dev/null 2>"$work/err" || fail "ffplay: $(cat "$work/err")"
      ! grep -i -e 'invalid' -e 'error' "$work/err" || fail "ffplay complained"
    else
      echo "skip: ffplay is not installed; played by fake players only"
    fi
    ;;
  one_file)
    "$quodex" export "$store" --channels all --one-file --day 2021-01-25 -o "$work/drive.mkv" \
      >/dev/null
    probe "$work/drive.mkv" "" stream=codec_name,nb_read_packets:stream_tags=title >"$work/streams"
    diff "$work/streams" - <<<$'h264,1000,channel 1\npcm_s16le,500,channel 1\nh264,1000,channel 2\npcm_s16le,500,channel 2' ||
      fail "tracks"
    # The per-channel files' timeline; written in time order, not channel after channel.
    "$quodex" export "$store" --day 2021-01-25 -o "$work/per.mkv" >/dev/null
    for ch in 1 2; do
      diff <(probe "$work/drive.mkv" "v:$((ch - 1))" packet=pts_time) \
        <(probe "$work/per-ch$ch.mkv" v packet=pts_time) >/dev/null ||
        fail "channel $ch: times differ from its own file"
    done
    probe "$work/drive.mkv" "" packet=pts_time |
      awk '$1 + 0 < max - 1 { bad++ } $1 > max { max = $1 } END { exit bad > 0 }' ||
      fail "packets out of time order"
    # The same without --channels; two runs alike; the sidecar describes each track.
    "$quodex" export "$store" --one-file --day 2021-01-25 -o "$work/again.mkv" >/dev/null
    cmp "$work/drive.mkv" "$work/again.mkv" || fail "two runs differ"
    python3 - "$work/drive.mkv.json" "$work/drive.mkv" <<'PY' || fail "sidecar"
import hashlib, json, sys
side = json.load(open(sys.argv[1]))
tracks = [t["channel"] for t in side["tracks"]]
out = side["outputs"][0]
sys.exit(tracks != [1, 2] or out["sha256"] != hashlib.sha256(open(sys.argv[2], "rb").read()).hexdigest())
PY
    # Closing gaps closes the ones every channel has: two days end to end.
    "$quodex" export "$store" --one-file --from 2021-01-25T08:00:00Z --to 2021-01-26T09:05:20Z \
      --gaps close -o "$work/closed.mkv" >/dev/null
    [ "$(probe "$work/closed.mkv" "" format=duration)" = 80.000000 ] || fail "closed: duration"
    # To standard output; refused for MP4.
    "$quodex" export "$store" --one-file "$day1_ch1" -o - 2>/dev/null | stream_counts - >"$work/piped"
    [ "$(paste -sd' ' "$work/piped")" = 'h264,500 pcm_s16le,250 h264,500 pcm_s16le,250' ] ||
      fail "piped: $(cat "$work/piped")"
    expect_usage_error '--one-file writes .mkv' export "$store" --one-file --day 2021-01-25 \
      -o "$work/x.mp4" --audio none
    # A write that fails while both channels are read: said, nothing left, no hang.
    mkdir "$work/full"
    rc=0
    (ulimit -f 200 && timeout 60 "$quodex" export "$store" --one-file --day 2021-01-25 \
      -o "$work/full/f.mkv" --telemetry-file "$work/full/f.srt") >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q 'f.mkv: .*File too large' "$work/err" || fail "full disk: exit $rc"
    [ -z "$(ls -A "$work/full")" ] || fail "full disk left $(ls -A "$work/full")"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
