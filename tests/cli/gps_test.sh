#!/usr/bin/env bash
# The GPS track of an export in every format, each read back by a client of
# its own (xmllint, gpsbabel, GDAL's ogrinfo and ogr2ogr, jq), never by quodex.
#   gps_test.sh CASE QUODEX SAMPLE WORK GPS_STORES
# Every case also checks that the store is unchanged afterwards.
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
gps_stores=$5
if [ "$case_name" = odd_fixes ]; then
  # A folder name XML cannot carry as it is: U+FFFE and a control character
  # (both fine in JSON), and XML's special characters.
  store="$work/"$'store \xef\xbf\xbe\x01 <&> "q"'
  mkdir "$store" && "$gps_stores" "$store"
elif [ "$case_name" = summer ]; then
  store="$work/summer" && mkdir "$store" && "$gps_stores" "$store" summer
fi
store_ready

drive=(--channel 1 --from 2021-01-25T08:00:00Z --to 2021-01-25T08:00:40Z)
gap=(--channel 1 --from 2021-01-26T09:00:00Z --to 2021-01-26T09:05:20Z)

# export_track RANGE_NAME TRACK: the range's track, with the video beside it.
export_track() {
  local -n range=$1
  "$quodex" export "$store" "${range[@]}" -o "$work/$2.h264" --gps "$work/$2" >/dev/null
}
# CSV columns: time_utc,time_local,pts_us,latitude_deg,longitude_deg,speed_kmh
csv_rows() { tail -n +2 "$work/$1"; }
xpath_count() { xmllint --xpath "count($1)" "$work/$2"; }
# ogr2ogr's CSV of a layer (GeoJSON has one, named after the file), header
# dropped.
ogr_rows() { ogr2ogr -f CSV /vsistdout/ "$work/$1" $2 -lco GEOMETRY="${3:-AS_XY}" | tail -n +2; }
# Features of a layer, or of every layer: ogr_count [OPTIONS] FILE [LAYER].
ogr_count() {
  ogrinfo -ro -so -al "$@" | awk -F': ' '/^Feature Count/ { n += $2 } END { print n + 0 }'
}
# Points a reader sees, a line each: "lat,lon,YYYY-MM-DDTHH:MM:SS".
csv_points() { csv_rows "$1" | awk -F, '{ printf "%.6f,%.6f,%s\n", $4, $5, substr($1, 1, 19) }'; }
gpsbabel_points() { # MODE FORMAT FILE
  gpsbabel "$1" -i "$2" -f "$work/$3" -o unicsv -F - | tr -d '\r' | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
    { day = $column["Date"]; gsub("/", "-", day)
      printf "%.6f,%.6f,%sT%s\n", $column["Latitude"], $column["Longitude"], day, $column["Time"] }'
}
# The speeds gpsbabel reads from a GPX track, in m/s, a line each.
gpsbabel_speeds() {
  gpsbabel -t -i gpx -f "$work/$1" -o unicsv -F - | tr -d '\r' | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next } { print $column["Speed"] }'
}
# A layer's FIELD as GDAL reads it, a line a feature that has it; nothing
# unless GDAL takes it for a number.
ogr_numbers() { # FILE LAYER FIELD
  output_has "^$3: Real " ogrinfo -ro -so "$work/$1" "$2" || return 0
  ogr2ogr -f CSV /vsistdout/ "$work/$1" "$2" -select "$3" -where "$3 IS NOT NULL" | tail -n +2 |
    tr -d '"'
}
same_speeds() { # DIVISOR A B: B's speeds are A's km/h divided by DIVISOR, to 6 mm/s
  paste -d, "$2" "$3" | awk -F, -v d="$1" 'NF != 2 || ($1 / d - $2)^2 > 3.6e-5 { bad = 1 }
    END { exit bad || NR == 0 }'
}
# The CSV's speeds in km/h of the fixes a map can place.
csv_map_speeds() {
  csv_rows "$1" | awk -F, '$4 ~ /^-?[0-9.]+$/ && $4 >= -90 && $4 <= 90 { print $6 }'
}
# KML placemarks as ogr2ogr reads them, with the speed: "lat,lon,time,km/h".
kml_placemarks() {
  ogr_rows "$1" Points | tr -d '"' | awk -F, '{ time = $5; gsub("/", "-", time); sub(" ", "T", time)
    printf "%.6f,%.6f,%s,%.2f\n", $2, $1, substr(time, 1, 19), $NF }'
}
csv_placemarks() { csv_rows "$1" | awk -F, '{ printf "%.6f,%.6f,%s,%s\n", $4, $5, substr($1, 1, 19), $6 }'; }
# "lon,lat" a line: of the points in ogr2ogr's WKT of a file's features of
# one geometry type, of a CSV's rows.
wkt_lon_lat() { # FILE TYPE
  ogr_rows "$1" "" AS_WKT | cut -d'"' -f2 | { grep "^$2 " || true; } |
    grep -o '[-0-9.]\+ [-0-9.]\+' | tr ' ' ,
}
csv_lon_lat() { csv_rows "$1" | cut -d, -f4-5 | awk -F, '{ print $2 "," $1 }'; }
same_points() { # A B: the same "lon,lat" lines, to a millionth of a degree
  paste -d, "$1" "$2" | awk -F, 'NF != 4 || ($1 - $3)^2 + ($2 - $4)^2 > 1e-12 { bad = 1 }
    END { exit bad || NR == 0 }'
}
# Coordinate pairs in ogr2ogr's WKT of a layer.
wkt_points() { ogr_rows "$1" "$2" AS_WKT | cut -d'"' -f2 | grep -o '[-0-9.]\+ [-0-9.]\+' | wc -l; }

case "$case_name" in
  gpx)
    export_track drive t.gpx && export_track drive t.csv
    xmllint --noout "$work/t.gpx" || fail "GPX is not well-formed"
    [ "$(csv_rows t.csv | wc -l)" -eq 40 ] || fail "CSV: 40 points expected"
    diff <(gpsbabel_points -t gpx t.gpx) <(csv_points t.csv) >/dev/null ||
      fail "gpsbabel's GPX points and times are not the CSV's"
    # The recorder's clock is on UTC here: each time is its frame's second.
    diff <(csv_rows t.csv | cut -c1-19) <(csv_rows t.csv | while IFS=, read -r _ _ pts _; do
      date -u -d @$((pts / 1000000)) +%FT%T; done) >/dev/null || fail "UTC times are not the frames'"
    # The speed in m/s, where gpsbabel and GDAL both read it, a number.
    [ "$(gpsbabel_speeds t.gpx | wc -l)" -eq 40 ] || fail "gpsbabel: a speed a point"
    same_speeds 3.6 <(csv_rows t.csv | cut -d, -f6) <(gpsbabel_speeds t.gpx) ||
      fail "gpsbabel's GPX speeds are not the CSV's km/h in m/s"
    [ "$(ogr_count "$work/t.gpx" track_points)" -eq 40 ] || fail "ogrinfo: GPX track points"
    same_speeds 3.6 <(csv_rows t.csv | cut -d, -f6) <(ogr_numbers t.gpx track_points speed) ||
      fail "GDAL's GPX speeds are not the CSV's km/h in m/s"
    # A recorder on Berlin's clock: the same wall-clock reading is an hour
    # earlier in UTC, and the CSV's local time keeps the reading and its offset.
    berlin=(--channel 1 --from 2021-01-25T08:00:00 --to 2021-01-25T08:00:40)
    TZ=Europe/Berlin "$quodex" export "$store" "${berlin[@]}" -o "$work/b.h264" \
      --gps "$work/b.gpx" >/dev/null
    TZ=Europe/Berlin "$quodex" export "$store" "${berlin[@]}" -o "$work/c.h264" \
      --gps "$work/b.csv" >/dev/null
    [ "$(xmllint --xpath 'string(//*[local-name()="time"])' "$work/b.gpx")" = \
      2021-01-25T07:00:00.000Z ] || fail "GPX time in Berlin is not UTC"
    [ "$(csv_rows b.csv | head -1 | cut -d, -f1-2)" = \
      2021-01-25T07:00:00.000Z,2021-01-25T08:00:00.000+01:00 ] || fail "CSV times in Berlin"
    ;;
  kml)
    export_track drive t.kml && export_track drive t.csv
    xmllint --noout "$work/t.kml" || fail "KML is not well-formed"
    [ "$(xmllint --xpath 'string(//*[local-name()="Data"][@name="zone"]/*)' "$work/t.kml")" = UTC ] ||
      fail "KML: the zone"
    diff <(kml_placemarks t.kml) <(csv_placemarks t.csv) >/dev/null ||
      fail "ogr2ogr's KML placemarks (position, time, speed) are not the CSV's"
    [ "$(ogr_count "$work/t.kml" Track)" -eq 1 ] || fail "ogrinfo: one KML line"
    [ "$(wkt_points t.kml Track)" -eq 40 ] || fail "ogr2ogr: the KML line lacks points"
    diff <(gpsbabel_points -w kml t.kml) <(csv_points t.csv) >/dev/null ||
      fail "gpsbabel's KML placemarks are not the CSV's"
    [ "$(gpsbabel -t -i kml -f "$work/t.kml" -o gpx -F - | grep -c '<trk>')" -eq 1 ] ||
      fail "gpsbabel: one KML track"
    ;;
  geojson_csv)
    export_track drive t.geojson && export_track drive t.csv
    [ "$(head -1 "$work/t.csv")" = time_utc,time_local,pts_us,latitude_deg,longitude_deg,speed_kmh ] ||
      fail "CSV header"
    stored=$(for f in 1611561600 1611561620; do
      "$quodex" frames "$store" "$store\\20210125\\$f.dat" --channel 1; done | grep -c '^gps')
    [ "$(csv_rows t.csv | wc -l)" -eq "$stored" ] || fail "CSV: not a row per stored GPS frame"
    [ "$(ogr_count -oo X_POSSIBLE_NAMES=longitude_deg -oo Y_POSSIBLE_NAMES=latitude_deg \
      "$work/t.csv")" -eq "$stored" ] || fail "ogrinfo: the CSV's points"
    # The drive's line, then a point a fix.
    [ "$(ogr_count "$work/t.geojson")" -eq $((stored + 1)) ] ||
      fail "ogrinfo: not one GeoJSON line and a point a fix"
    same_points <(wkt_lon_lat t.geojson LINESTRING) <(csv_lon_lat t.csv) ||
      fail "GeoJSON line points are not the CSV's"
    same_points <(wkt_lon_lat t.geojson POINT) <(csv_lon_lat t.csv) ||
      fail "GeoJSON fix points are not the CSV's"
    [ "$(jq -r '.features[0].geometry.type' "$work/t.geojson")" = LineString ] ||
      fail "GeoJSON: the stretch is not a LineString"
    diff <(jq -r '.features[0].properties.times[]' "$work/t.geojson") <(csv_rows t.csv | cut -d, -f1) \
      >/dev/null || fail "GeoJSON line times are not the CSV's UTC times"
    diff <(jq -r '.features[].properties.time // empty' "$work/t.geojson") \
      <(csv_rows t.csv | cut -d, -f1) >/dev/null || fail "GeoJSON fix times are not the CSV's"
    [ "$(jq -r '.features[0].properties.zone' "$work/t.geojson")" = UTC ] || fail "GeoJSON zone"
    ;;
  split)
    # The second day's drive has a gap: two stretches in every map format.
    for ext in gpx kml geojson csv; do export_track gap "gap.$ext"; done
    n=$(csv_rows gap.csv | wc -l)
    [ "$(xpath_count '//*[local-name()="trkseg"]' gap.gpx)" -eq 2 ] || fail "GPX: two trksegs"
    [ "$(ogr_rows gap.gpx tracks AS_WKT | grep -o '),(' | wc -l)" -eq 1 ] ||
      fail "GDAL: not two GPX segments"
    [ "$(gpsbabel_points -t gpx gap.gpx | wc -l)" -eq "$n" ] || fail "gpsbabel: GPX points"
    [ "$(ogr_count "$work/gap.kml" Track)" -eq 2 ] || fail "ogrinfo: two KML lines"
    [ "$(ogr_count "$work/gap.kml" Points)" -eq "$n" ] || fail "ogrinfo: KML placemarks"
    [ "$(gpsbabel -t -i kml -f "$work/gap.kml" -o gpx -F - | grep -c '<trk>')" -eq 2 ] ||
      fail "gpsbabel: two KML tracks"
    [ "$(ogr_count "$work/gap.geojson")" -eq $((n + 2)) ] ||
      fail "ogrinfo: not two GeoJSON lines and a point a fix"
    same_points <(wkt_lon_lat gap.geojson LINESTRING) <(csv_lon_lat gap.csv) ||
      fail "GeoJSON stretches are not the CSV's points"
    # Each stretch's line comes before its fixes.
    [ "$(jq -r '.features[].geometry.type' "$work/gap.geojson" | uniq | paste -sd' ')" = \
      "LineString Point LineString Point" ] || fail "GeoJSON: not each line followed by its fixes"
    ;;
  odd_fixes)
    # Eight fixes: one not a number, one out of range; 0-4 s, 20 s alone, 40-41 s.
    whole=(--channel 1 --from 2021-01-25T08:00:00Z --to 2021-01-25T08:00:42Z)
    for ext in gpx kml geojson csv; do export_track whole "t.$ext"; done
    [ "$(csv_rows t.csv | wc -l)" -eq 8 ] || fail "CSV: every fix, usable or not"
    for ext in gpx kml; do xmllint --noout "$work/t.$ext" || fail "$ext: not well-formed"; done
    # XML gets U+FFFD for U+FFFE and loses the control character.
    readable="quodex export of $work/store "$'\xef\xbf\xbd'
    [ "$(xmllint --xpath 'string(//*[local-name()="trk"]/*[local-name()="name"])' \
      "$work/t.gpx")" = "$readable"' <&> "q"' ] || fail "GPX track name"
    [ "$(xmllint --xpath 'string(/*/*/*[local-name()="name"])' "$work/t.kml")" = \
      "$readable"' <&> "q"' ] || fail "KML document name"
    [ "$(jq -r '.features[0].properties.name' "$work/t.geojson")" = \
      "quodex export of $work/store "$'\xef\xbf\xbe\x01 <&> "q"' ] || fail "GeoJSON track name"
    for seg in 1:3 2:1 3:2; do
      [ "$(xpath_count "//*[local-name()='trkseg'][${seg%:*}]/*" t.gpx)" -eq "${seg#*:}" ] ||
        fail "GPX segment ${seg%:*}: not ${seg#*:} points"
    done
    [ "$(gpsbabel_points -t gpx t.gpx | wc -l)" -eq 6 ] || fail "gpsbabel: six usable GPX points"
    [ "$(ogr_count "$work/t.kml" Track)" -eq 2 ] || fail "KML: a line per stretch of two points"
    [ "$(ogr_count "$work/t.kml" Points)" -eq 6 ] || fail "KML: a placemark per usable point"
    [ "$(jq -r '[.features[] | select(.properties.times) | .geometry.type] | join(" ")' \
      "$work/t.geojson")" = "LineString Point LineString" ] || fail "GeoJSON: a lone point is not a Point"
    # Every usable fix's speed, as a number to gpsbabel and to GDAL in each
    # map format: m/s in GPX and GeoJSON, km/h in KML.
    csv_map_speeds t.csv >"$work/kmh"
    [ "$(wc -l <"$work/kmh")" -eq 6 ] || fail "CSV: six usable fixes"
    same_speeds 3.6 "$work/kmh" <(gpsbabel_speeds t.gpx) || fail "gpsbabel: GPX speeds"
    for reading in "3.6 t.gpx track_points speed" "1 t.kml Points speed_kmh" "3.6 t.geojson t speed"; do
      read -r divisor file layer field <<<"$reading"
      same_speeds "$divisor" "$work/kmh" <(ogr_numbers "$file" "$layer" "$field") ||
        fail "GDAL: $file speeds"
    done
    ;;
  summer)
    # 08:00 on a recorder set to Berlin's summer time is 06:00 UTC.
    july=(--channel 1 --from 2021-07-15T08:00:00 --to 2021-07-15T08:00:05)
    for ext in gpx kml geojson csv; do TZ=Europe/Berlin export_track july "t.$ext"; done
    utc=2021-07-15T06:00:00.000Z
    [ "$(xmllint --xpath 'string(//*[local-name()="time"])' "$work/t.gpx")" = $utc ] ||
      fail "GPX: the summer time's UTC instant"
    [ "$(xmllint --xpath 'string(//*[local-name()="when"])' "$work/t.kml")" = $utc ] ||
      fail "KML: the summer time's UTC instant"
    [ "$(jq -r '.features[0].properties.times[0]' "$work/t.geojson")" = $utc ] ||
      fail "GeoJSON: the summer time's UTC instant"
    [ "$(jq -r '.features[0].properties.zone' "$work/t.geojson")" = Europe/Berlin ] ||
      fail "GeoJSON: the zone"
    [ "$(csv_rows t.csv | head -1 | cut -d, -f1-2)" = $utc,2021-07-15T08:00:00.000+02:00 ] ||
      fail "CSV: the summer time's instant and reading"
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
