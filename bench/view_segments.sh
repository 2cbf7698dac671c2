#!/usr/bin/env bash
# The viewer's media segment endpoint against real time: every segment of one
# channel's fragments of a day, fetched with curl over one connection, AAC
# encoding included, compared with how long the footage plays.
#   bench/view_segments.sh QUODEX STORE DAY CHANNEL [KEY_FRAMES_PER_SEGMENT]
set -euo pipefail
quodex=$1 store=$2 day=$3 channel=$4 per_segment=${5:-4}
work=$(mktemp -d)
"$quodex" view "$store" --export-dir "$work" >"$work/url" &
server=$!
trap 'kill "$server"; wait "$server" || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -1 "$work/url") origin=${url%%/\?*}
curl -s -c "$work/jar" -o /dev/null "$url"
get() { curl -s -f -b "$work/jar" "$origin/$1"; }

# The segment URLs and the footage's length, from the API.
get "api/v1/fragments?day=$day" >"$work/day.json"
footage_s=0
: >"$work/urls"
for id in $(/usr/bin/python3 -c '
import json, sys
for f in json.load(open(sys.argv[1]))["fragments"]:
    if f["channel"] == int(sys.argv[2]):
        print(f["id"])' "$work/day.json" "$channel"); do
  get "api/v1/keyframes?frag=$id&ch=$channel" >"$work/keys.json"
  read -r keys seconds < <(/usr/bin/python3 -c '
import json, sys
k = json.load(open(sys.argv[1]))
print(len(k["key_frames"]), (k["end_pts"] - k["key_frames"][0]) / 1e6)' "$work/keys.json")
  footage_s=$(awk -v a="$footage_s" -v b="$seconds" 'BEGIN { print a + b }')
  for ((k = 0; k < keys; k += per_segment)); do
    echo "url = \"$origin/api/v1/media/segment?frag=$id&ch=$channel&from=$k&n=$per_segment\"" \
      >>"$work/urls"
    echo "output = \"/dev/null\"" >>"$work/urls"
  done
done
segments=$(grep -c '^url' "$work/urls")
start=$(date +%s.%N)
curl -s -f -b "$work/jar" -K "$work/urls" -w '%{size_download}\n' >"$work/sizes"
end=$(date +%s.%N)
bytes=$(awk '{ s += $1 } END { print s }' "$work/sizes")
awk -v f="$footage_s" -v a="$start" -v b="$end" -v n="$segments" -v bytes="$bytes" 'BEGIN {
  w = b - a
  printf "%d segments, %.1f s of footage, %.0f bytes in %.3f s: %.0fx real time\n", n, f, bytes, w, f / w
}'
