#!/usr/bin/env bash
# export --mosaic: every channel's picture side by side in one re-encoded
# video, read back by ffprobe and ffmpeg, never by quodex.
#   mosaic_test.sh CASE QUODEX SAMPLE WORK SAMPLE-STORE-GENERATOR MOSAIC-STORE-GENERATOR
# Every case also checks that the store is untouched (cli_common.sh).
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
generator=$5 grid_generator=$6
store_ready

range=(--from 2021-01-25T08:00:05Z --to 2021-01-25T08:00:08Z)
video_of() { # FILE: "codec,width,height,packets" of its video streams
  probe "$1" v stream=codec_name,width,height,nb_read_packets
}
duration_of() { probe "$1" "" format=duration; }
refused() { # TEXT ARGS...: a usage error that writes nothing
  expect_usage_error "$@"
  shift
  [ -z "$(ls -A "$work/out")" ] || fail "$*: left $(ls -A "$work/out")"
}
# Mean luma of a region of the picture at a time.
luma_at() { # FILE SECONDS CROP
  ffmpeg -nostdin -v info -ss "$2" -i "$1" -frames:v 1 \
    -vf "crop=$3,signalstats,metadata=print:key=lavfi.signalstats.YAVG" -f null - 2>&1 |
    awk -F= '/YAVG/ && !seen++ { printf "%d\n", $2 }'
}

case "$case_name" in
  sample)
    # Both channels for three seconds: twice the width, the channels' timeline and frame count.
    "$quodex" export "$store" --channels all --mosaic "${range[@]}" -o "$work/m.mkv" >"$work/said"
    [ "$(video_of "$work/m.mkv")" = h264,640,240,75 ] || fail "video: $(video_of "$work/m.mkv")"
    [ "$(duration_of "$work/m.mkv")" = 3.000000 ] || fail "duration $(duration_of "$work/m.mkv")"
    [ "$(stream_codec "$work/m.mkv" a)" = pcm_s16le ] || fail "the first channel's audio"
    grep -q 'hstack of channels 1, 2), 75 frames re-encoded with libx264' "$work/said" || fail "said"
    # Each half is its channel, frame for frame: the re-encoded left half
    # against channel 1 copied.
    "$quodex" export "$store" --channel 1 "${range[@]}" -o "$work/ch1.mkv" >/dev/null
    psnr=$(ffmpeg -v info -i "$work/m.mkv" -i "$work/ch1.mkv" \
      -filter_complex '[0:v]crop=320:240:0:0[l];[l][1:v]psnr' -f null - 2>&1 |
      sed -n 's/.* average:\([0-9.]*\).*/\1/p')
    awk -v p="$psnr" 'BEGIN { exit !(p > 30) }' || fail "left half vs channel 1: PSNR $psnr"
    python3 - "$work/m.mkv.json" <<'PY' || fail "sidecar"
import json, sys
m = json.load(open(sys.argv[1]))["mosaic"]
sys.exit(not (m["re_encoded"] and m["encoder"] == "libx264" and m["channels"] == [1, 2]
              and m["layout"] == "hstack" and m["audio_channel"] == 1 and m["frames"] == 75))
PY
    "$quodex" export "$store" --mosaic "${range[@]}" -o "$work/again.mkv" >/dev/null
    cmp "$work/m.mkv" "$work/again.mkv" || fail "two runs differ"
    # Closed gaps: the 4:40 both channels share goes; MP4 leaves the PCM out and says so.
    "$quodex" export "$store" --mosaic --from 2021-01-26T09:00:18Z --to 2021-01-26T09:05:02Z \
      --gaps close -o "$work/c.mp4" >"$work/said"
    [ "$(duration_of "$work/c.mp4")" = 4.000000 ] || fail "closed: $(duration_of "$work/c.mp4")"
    [ -z "$(stream_codec "$work/c.mp4" a)" ] && grep -q 'no audio: MP4' "$work/said" ||
      fail "mp4 audio"
    # Standard output; one channel alone is simply re-encoded.
    "$quodex" export "$store" --mosaic "${range[@]}" -o - 2>/dev/null >"$work/piped.mkv"
    [ "$(video_of "$work/piped.mkv")" = h264,640,240,75 ] || fail "piped"
    "$quodex" export "$store" --channel 1 --mosaic "${range[@]}" -o "$work/one.mkv" >/dev/null
    [ "$(video_of "$work/one.mkv")" = h264,320,240,75 ] || fail "one channel"
    ;;
  sizes)
    # Channel 1 320x240 for 2 s, channel 2 160x90 for 1 s, per fragment:
    # channel 2 scaled to 426x240, black while only channel 1 recorded.
    mkdir "$work/sources" "$work/store"
    for k in 0 1 2 3 4 5 6 7; do
      if [ $((k / 2 % 2)) -eq 0 ]; then size=320x240 seconds=2; else size=160x90 seconds=1; fi
      ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=$size:rate=25:duration=$seconds" \
        -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
        -x264-params keyint=25:bframes=0:aud=1 -f h264 "$work/sources/fragment-$k.h264"
    done
    ffmpeg -nostdin -v error -f lavfi -i "sine=sample_rate=8000:duration=2" -ac 1 -f s16le \
      "$work/sources/tone.s16"
    "$generator" "$work/sources" "$work/store"
    store="$work/store"
    before=$(snapshot)
    "$quodex" export "$store" --mosaic --day 2021-01-25 -o "$work/s.mkv" >/dev/null
    # 2 + 2 s of pictures; the 18 s gap kept, as in each channel's own file.
    [ "$(video_of "$work/s.mkv")" = h264,746,240,100 ] || fail "video: $(video_of "$work/s.mkv")"
    [ "$(duration_of "$work/s.mkv")" = 22.000000 ] || fail "duration $(duration_of "$work/s.mkv")"
    [ "$(luma_at "$work/s.mkv" 0.5 426:240:320:0)" -gt 40 ] || fail "channel 2 missing at 0.5 s"
    [ "$(luma_at "$work/s.mkv" 1.5 426:240:320:0)" -le 17 ] || fail "channel 2 not black at 1.5 s"
    [ "$(luma_at "$work/s.mkv" 1.5 320:240:0:0)" -gt 40 ] || fail "channel 1 missing at 1.5 s"
    ;;
  grid)
    # Four channels in two rows; channel 4, a second late, black until it starts.
    mkdir "$work/store"
    "$grid_generator" "$sample/sources/fragment-0.h264" "$work/store"
    store="$work/store"
    before=$(snapshot)
    "$quodex" export "$store" --mosaic --day 2021-01-25 -o "$work/g.mkv" >"$work/said"
    [ "$(video_of "$work/g.mkv")" = h264,640,480,50 ] || fail "grid: $(video_of "$work/g.mkv")"
    grep -q 'xstack of channels 1, 2, 3, 4' "$work/said" || fail "said: $(cat "$work/said")"
    [ "$(luma_at "$work/g.mkv" 0.5 320:240:320:240)" -le 17 ] || fail "channel 4 before its start"
    [ "$(luma_at "$work/g.mkv" 1.5 320:240:320:240)" -gt 40 ] || fail "channel 4 missing"
    [ "$(luma_at "$work/g.mkv" 0.5 320:240:0:240)" -gt 40 ] || fail "channel 3 missing"
    # Three side by side.
    "$quodex" export "$store" --channels 1,2,3 --mosaic --day 2021-01-25 -o "$work/h.mkv" >/dev/null
    [ "$(video_of "$work/h.mkv")" = h264,960,240,50 ] || fail "three: $(video_of "$work/h.mkv")"
    ;;
  refusals)
    mkdir "$work/out"
    refused '--mosaic writes .mkv, .mp4 or .mov' export "$store" --mosaic \
      20210125/080000 -o "$work/out/m.h264"
    refused '--mosaic writes .mkv, .mp4 or .mov' export "$store" --mosaic \
      20210125/080000 -o "$work/out/m.wav"
    refused 'excludes' export "$store" --mosaic --one-file 20210125/080000 \
      -o "$work/out/m.mkv"
    # A write that fails while the mosaic is encoded: said, nothing left.
    rc=0
    (ulimit -f 100 && timeout 60 "$quodex" export "$store" --mosaic --day 2021-01-25 \
      -o "$work/out/f.mkv") >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q 'f.mkv: .*File too large' "$work/err" ||
      fail "full disk: exit $rc: $(cat "$work/err")"
    [ -z "$(ls -A "$work/out")" ] || fail "full disk left $(ls -A "$work/out")"
    ;;
  *) fail "unknown case $case_name" ;;
esac
