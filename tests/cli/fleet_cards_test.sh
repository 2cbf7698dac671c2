#!/usr/bin/env bash
# The benchmarks' fleet generator: every card it writes reads clean, its video
# decodes, its GPS tracks (read back by gpsbabel) hold what the manifest says
# and drive like vehicles, and its known junction passes are in the tracks.
#   fleet_cards_test.sh CASE QUODEX SAMPLE WORK FLEET_STORES
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
fleet_stores=$5
zone=(--zone Europe/Berlin)

# cards: three vehicles over two days, half an hour a day.
fleet=$work/fleet
"$fleet_stores" fleet "$fleet" 3 2 0.5 7 >"$work/summary"
grep -qx 'vehicles=3 cards=3 fixes=10800 bytes=[0-9]*' "$work/summary" ||
  fail "summary: $(cat "$work/summary")"
# The same seed writes the same bytes; another seed other routes.
"$fleet_stores" fleet "$work/again" 3 2 0.5 7 >/dev/null
diff -r "$fleet" "$work/again" >/dev/null || fail "seed 7 wrote two different fleets"
"$fleet_stores" fleet "$work/other" 1 1 0.5 8 >/dev/null
cmp -s "$fleet/V001/card-1/STV00001.DAT" "$work/other/V001/card-1/STV00001.DAT" &&
  fail "seeds 7 and 8 drove the same route"
"$fleet_stores" fleet "$work/none" 0 2 >/dev/null 2>&1 && fail "a fleet of no vehicles"

# Video padded to a real card's 800 kbit/s still reads clean and decodes.
heavy=$work/heavy/V001/card-1
"$fleet_stores" fleet "$work/heavy" 1 1 0.02 7 800 >/dev/null
"$quodex" check "$heavy" >/dev/null || fail "padded card: check"
"$quodex" export "$heavy" "${zone[@]}" --day 2021-03-01 -o "$work/heavy.mkv" >/dev/null 2>&1
ffmpeg -v error -xerror -i "$work/heavy.mkv" -f null - || fail "padded card: decoding"
rate=$(probe "$work/heavy.mkv" "" format=bit_rate)
((rate > 790000 && rate < 810000)) || fail "padded card: $rate bit/s"
# No audio recorded, none to refuse: MP4 takes the video as it is.
"$quodex" export "$heavy" "${zone[@]}" --day 2021-03-01 --channel 1 -o "$work/heavy.mp4" \
  >/dev/null 2>"$work/err" || fail "audio-less card to MP4: $(cat "$work/err")"
[ "$(probe "$work/heavy.mp4" v stream=codec_name)" = h264 ] || fail "audio-less MP4: video"
[ -z "$(probe "$work/heavy.mp4" a stream=codec_name)" ] || fail "audio-less MP4: audio"

manifest=$fleet/manifest.json
# CARD DAY FIXES FIRST LAST CHANNELS, a line a recorded day.
python3 - "$manifest" >"$work/days" <<'EOF'
import json, sys
for v in json.load(open(sys.argv[1]))["vehicles"]:
    for c in v["cards"]:
        for d in c["days"]:
            print(c["path"], d["day"], d["fixes"], d["first"], d["last"], c["channels"])
EOF
[ "$(wc -l <"$work/days")" -eq 6 ] || fail "manifest days: $(cat "$work/days")"

while read -r card day fixes first last channels <&3; do
  root=$fleet/$card
  if [ "$day" = 2021-03-01 ]; then
    "$quodex" check "$root" >"$work/check" || fail "$card: check: $(cat "$work/check")"
    "$quodex" ls "$root" "${zone[@]}" --json >"$work/ls.json"
    python3 - "$work/ls.json" "$channels" <<'EOF' || fail "$card: ls"
import json, sys
fragments = json.load(open(sys.argv[1]))["fragments"]
channels = sorted({f["channel"] for f in fragments})
# Two days of half an hour in fragments of a minute, on each channel.
assert channels == list(range(1, int(sys.argv[2]) + 1)), channels
assert all(f["duration_s"] == 60 for f in fragments), fragments
assert len(fragments) == 60 * len(channels), len(fragments)
EOF
  fi
  track=$work/${card//\//-}-$day
  "$quodex" export "$root" "${zone[@]}" --day "$day" --channel 1 -o "$track.mkv" \
    --gps "$track.gpx" >/dev/null 2>&1 || fail "$card $day: export"
  # Real H.264: two frames a second, decoded without an error.
  ffmpeg -v error -xerror -i "$track.mkv" -f null - 2>"$work/decode" ||
    fail "$card $day: decoding: $(cat "$work/decode")"
  [ "$(video_packets "$track.mkv")" -eq $((2 * fixes)) ] || fail "$card $day: video frames"
  gpsbabel -t -i gpx -f "$track.gpx" -o unicsv -F "$track.csv"
  python3 - "$track.csv" "$fixes" "$first" "$last" <<'EOF' || fail "$card $day: track"
import csv, math, sys
rows = list(csv.DictReader(open(sys.argv[1])))
fixes, first, last = int(sys.argv[2]), sys.argv[3], sys.argv[4]
time = lambda r: r["Date"].replace("/", "-") + "T" + r["Time"][:8] + "Z"
assert len(rows) == fixes, len(rows)
assert (time(rows[0]), time(rows[-1])) == (first, last), (time(rows[0]), time(rows[-1]))
speeds = [float(r["Speed"]) * 3.6 for r in rows]
assert min(speeds) == 0 and 30 < max(speeds) <= 50.01, (min(speeds), max(speeds))
for a, b in zip(rows, rows[1:]):
    north = (float(b["Latitude"]) - float(a["Latitude"])) * 111195
    east = (float(b["Longitude"]) - float(a["Longitude"])) * 111195 * math.cos(math.radians(52.52))
    # At most 50 km/h and a metre or two of receiver noise in a second.
    assert math.hypot(north, east) < 50 / 3.6 + 4, (a, b)
    # Within the streets' 5 km by 5 km around the centre.
    assert abs(float(b["Latitude"]) - 52.52) < 0.0235 and abs(float(b["Longitude"]) - 13.405) < 0.038
EOF
done 3<"$work/days"

# The crossing at the centre, where the fleet sets off, has every vehicle;
# each pass the manifest lists is a fix of that vehicle's track.
python3 - "$manifest" "$work" <<'EOF' || fail "crossings"
import csv, glob, json, sys
m = json.load(open(sys.argv[1]))
centre = m["crossings"][0]
assert (centre["lat"], centre["lon"]) == (52.52, 13.405), centre
assert centre["vehicles"] == ["V001", "V002", "V003"], centre["vehicles"]
for crossing in m["crossings"]:
    for p in crossing["passes"]:
        assert crossing["from"] <= p["time"] < crossing["to"] and p["distance_m"] <= 40, p
        track = f"{sys.argv[2]}/{p['vehicle']}-card-1-{p['recorder_time'][:10]}.csv"
        fixes = {(r["Date"].replace("/", "-") + "T" + r["Time"][:8] + "Z",
                  f'{float(r["Latitude"]):.6f}', f'{float(r["Longitude"]):.6f}')
                 for r in csv.DictReader(open(track))}
        assert (p["time"], f'{p["lat"]:.6f}', f'{p["lon"]:.6f}') in fixes, p
EOF
