#!/usr/bin/env bash
# The viewer's evidence stills, checked with curl, ffprobe, ffmpeg and
# sha256sum against the tool's own listing and export of the same frames.
#   snapshot_test.sh QUODEX STORE WORK
set -euo pipefail
quodex=$1 store=$2 work=$3
rm -rf "$work" && mkdir -p "$work/exports"
fail() { echo "FAIL: $*" >&2; exit 1; }
zone=Europe/Berlin
exports=$work/exports

"$quodex" --zone "$zone" view "$store" --export-dir "$exports" >"$work/url" 2>"$work/stderr" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 300); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(sed -n 1p "$work/url")
[[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{32})$ ]] || fail "printed URL: $url"
port=${BASH_REMATCH[1]} token=${BASH_REMATCH[2]}
base="http://127.0.0.1:$port"
cookie="quodex_view_$port=$token"

# post BODY [TOKEN ORIGIN SITE]: a snapshot request as the page sends it, or
# with the token header, Origin and Sec-Fetch-Site given; prints the status,
# the answer in $work/body.
post() {
  local body=$1 with_token=${2-$token} origin=${3-$base} site=${4-same-origin}
  curl -s -o "$work/body" -w '%{http_code}' --max-time 20 -b "$cookie" \
    -H "X-Quodex-Token: $with_token" -H "Origin: $origin" -H "Sec-Fetch-Site: $site" \
    -H "Content-Type: application/json" --data "$body" "$base/api/v1/snapshots"
}
expect() { # expected-status description body [TOKEN ORIGIN SITE]
  local want=$1 what=$2 got
  shift 2
  got=$(post "$@")
  [ "$got" = "$want" ] || fail "$what: status $got, expected $want ($(head -c 300 "$work/body"))"
}
api() { curl -sf --max-time 20 -b "$cookie" "$base$1"; }

# The first fragment of channel 1, as the page names it, and its frames as
# 'quodex frames' lists them.
frag=$(api "/api/v1/fragments?day=2021-01-25" |
  jq -r '[.fragments[] | select(.channel == 1)][0].id')
api "/api/v1/keyframes?frag=$frag&ch=1" >"$work/keys.json"
"$quodex" --zone "$zone" frames "$store" 20210125/080000 --channel 1 --json |
  jq '[.frames[] | select(.kind | startswith("video"))]' >"$work/video.json"
[ "$(jq '.[0].pts' "$work/video.json")" = "$(jq '.key_frames[0]' "$work/keys.json")" ] ||
  fail "the listing and the viewer disagree on the first key frame"
"$quodex" --zone "$zone" export "$store" 20210125/080000 --channel 1 -o "$work/clip.mkv" \
  2>/dev/null
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 \
  "$work/clip.mkv")

# rgb24 MD5 of a picture, by ffmpeg; with a frame number, of that frame of a video.
picture_md5() {
  local file=$1 select=()
  [ $# -gt 1 ] && select=(-vf "select=eq(n\,$2)")
  ffmpeg -v error -i "$file" -an "${select[@]}" -frames:v 1 -pix_fmt rgb24 -f framemd5 - |
    grep -v '^#' | awk -F', *' '{print $NF}'
}

# check_still INDEX PTS_US: a snapshot asked at PTS_US shows video frame
# INDEX of the listing; its files and answer agree with each other and with
# the export, the store's data file and the listing.
check_still() {
  local index=$1 pts_us=$2 png sidecar want_pts want_time
  want_pts=$(jq ".[$index].pts" "$work/video.json")
  want_time=$(jq -r ".[$index].time" "$work/video.json")
  expect 201 "a snapshot at $pts_us" "{\"frag\":\"$frag\",\"ch\":1,\"pts_us\":$pts_us}"
  png=$(jq -r .png "$work/body") sidecar=$(jq -r .sidecar "$work/body")
  [ -f "$exports/$png" ] && [ -f "$exports/$sidecar" ] || fail "files: $(ls "$exports")"
  [ "$sidecar" = "${png%.png}.json" ] || fail "sidecar name $sidecar for $png"
  [ "$(jq -r .time "$work/body")" = "$want_time" ] || fail "answer time: $(cat "$work/body")"
  [ "$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$exports/$png")" = \
    "$size" ] || fail "$png is not the video's full size $size"
  [ "$(jq -r '"\(.width),\(.height)"' "$work/body")" = "$size" ] || fail "answer size"
  local sha
  sha=$(sha256sum "$exports/$png" | cut -d' ' -f1)
  [ "$(jq -r .sha256 "$work/body")" = "$sha" ] || fail "answer sha256"
  jq -e --arg sha "$sha" --arg time "$want_time" --arg zone "$zone" --arg frag "$frag" \
    --argjson pts "$want_pts" --argjson bytes "$(stat -c %s "$exports/$png")" \
    '.outputs[0].sha256 == $sha and .outputs[0].bytes == $bytes and .time == $time and
     .pts == $pts and .zone == $zone and .fragment == $frag and .channel == 1 and
     (.time_utc | endswith("Z")) and (.tool.version | length > 0) and (.store | length > 0)' \
    "$exports/$sidecar" >/dev/null || fail "sidecar of $png: $(cat "$exports/$sidecar")"
  local source
  source=$(jq -r '.sources[0].file' "$exports/$sidecar")
  [ "$(jq -r '.sources[0].sha256' "$exports/$sidecar")" = \
    "$(sha256sum "$source" | cut -d' ' -f1)" ] || fail "the data file's sha256 in $sidecar"
  [ "$(picture_md5 "$exports/$png")" = "$(picture_md5 "$work/clip.mkv" "$index")" ] ||
    fail "$png is not frame $index of the export"
}

# Between two frames the earlier one is shown; a key frame is its own.
middle=$(($(jq length "$work/video.json") / 2 + 3))
[ "$(jq -r ".[$middle].kind" "$work/video.json")" = video ] || fail "frame $middle is a key frame"
check_still "$middle" $(($(jq ".[$middle].pts" "$work/video.json") + 10000))
first_name=$(jq -r .png "$work/body")
key_pts=$(jq '.key_frames[5]' "$work/keys.json")
key_index=$(jq "map(.pts) | index($key_pts)" "$work/video.json")
[ "$(jq -r ".[$key_index].kind" "$work/video.json")" = video-key ] || fail "key frame listing"
check_still "$key_index" "$key_pts"
# The last frame, up to the fragment's end.
last=$(($(jq length "$work/video.json") - 1))
check_still "$last" $(($(jq .end_pts "$work/keys.json") - 1))

# The same frame again: a new name, the first files kept.
check_still "$middle" $(($(jq ".[$middle].pts" "$work/video.json") + 10000))
second_name=$(jq -r .png "$work/body")
[ "$second_name" != "$first_name" ] && [ -f "$exports/$first_name" ] ||
  fail "a second snapshot of a frame: $first_name, then $second_name"

# Only whole files under their final names, stills and their sidecars.
leftover=$(find "$exports" -mindepth 1 ! -name 'still-*-ch1.png' ! -name 'still-*-ch1.json')
[ -z "$leftover" ] || fail "left in the export folder: $leftover"
[ "$(find "$exports" -name '*.png' | wc -l)" = 4 ] || fail "stills: $(ls "$exports")"

# A paused seek's segment, asked for by time, ends with the picture a still
# of that time shows, whatever it leaves out before it; a time before the
# first key frame gets the first picture.
seek_md5() { # PTS_US: the last picture of the init segment and that segment
  api "/api/v1/media/init?frag=$frag&ch=1" >"$work/seek.mp4"
  api "/api/v1/media/segment?frag=$frag&ch=1&at=$1" >>"$work/seek.mp4"
  ffmpeg -nostdin -v error -i "$work/seek.mp4" -an -fps_mode passthrough -pix_fmt rgb24 \
    -f framemd5 - |
    grep -v '^#' | tail -n 1 | awk -F', *' '{print $NF}'
}
# ffmpeg is kept off the table on stdin.
while read -r index pts_us; do
  [ "$(seek_md5 "$pts_us")" = "$(picture_md5 "$work/clip.mkv" "$index" </dev/null)" ] ||
    fail "the seek's segment at $pts_us does not end with frame $index"
done <<TABLE
$middle $(($(jq ".[$middle].pts" "$work/video.json") + 10000))
$((middle + 7)) $(jq ".[$((middle + 7))].pts" "$work/video.json")
$key_index $key_pts
$last $(($(jq .end_pts "$work/keys.json") - 1))
0 $(($(jq '.key_frames[0]' "$work/keys.json") - 1))
TABLE

# Bodies in one form only; fragments and times the card has.
end_pts=$(jq .end_pts "$work/keys.json")
while IFS='|' read -r want what body; do
  expect "$want" "$what" "$body"
done <<TABLE
400|not JSON|{"frag":
400|an array|["$frag",1,$key_pts]
400|no pts_us|{"frag":"$frag","ch":1}
400|a key more|{"frag":"$frag","ch":1,"pts_us":$key_pts,"x":1}
400|a key twice|{"frag":"$frag","ch":1,"pts_us":$key_pts,"ch":2}
400|a channel as text|{"frag":"$frag","ch":"1","pts_us":$key_pts}
400|a channel past 255|{"frag":"$frag","ch":4294967297,"pts_us":$key_pts}
400|a negative channel|{"frag":"$frag","ch":-1,"pts_us":$key_pts}
400|a fractional time|{"frag":"$frag","ch":1,"pts_us":$key_pts.5}
400|a negative time|{"frag":"$frag","ch":1,"pts_us":-1}
400|a time as text|{"frag":"$frag","ch":1,"pts_us":"$key_pts"}
400|a time past 64 bits|{"frag":"$frag","ch":1,"pts_us":18446744073709551616}
400|a fragment by number|{"frag":1611561600,"ch":1,"pts_us":$key_pts}
404|an unknown fragment|{"frag":"20210125/1611561601","ch":1,"pts_us":$key_pts}
404|a path for a fragment|{"frag":"../../etc/passwd","ch":1,"pts_us":$key_pts}
404|a channel the fragment is not on|{"frag":"$frag","ch":7,"pts_us":$key_pts}
422|a time before the fragment|{"frag":"$frag","ch":1,"pts_us":$(($(jq '.key_frames[0]' "$work/keys.json") - 1))}
422|the fragment's end|{"frag":"$frag","ch":1,"pts_us":$end_pts}
TABLE

# A still that cannot be written is a failure said in JSON, and leaves nothing.
mv "$exports" "$exports.away"
expect 500 "no export folder" "{\"frag\":\"$frag\",\"ch\":1,\"pts_us\":$key_pts}"
jq -e '.error | length > 0' "$work/body" >/dev/null || fail "the failure: $(cat "$work/body")"
[ ! -e "$exports" ] || fail "the failed still made $exports"
mv "$exports.away" "$exports"

# The POST rules hold here as well.
good="{\"frag\":\"$frag\",\"ch\":1,\"pts_us\":$key_pts}"
expect 403 "no token" "$good" ""
expect 403 "a wrong token" "$good" 00000000000000000000000000000000
expect 403 "a foreign Origin" "$good" "$token" http://evil.example
expect 403 "cross-site" "$good" "$token" "$base" cross-site
[ "$(find "$exports" -name '*.png' | wc -l)" = 4 ] || fail "a refused request wrote a still"
kill "$server" && wait "$server" || fail "the server ends cleanly on SIGTERM"
echo "ok: snapshots"
