#!/usr/bin/env bash
# A fleet's archive: ingest copies cards into it and records them in its
# catalogue, find searches it by place and time or by vehicle. Every case
# runs against the embedded SQLite catalogue (CASE_sqlite) and against a
# private PostgreSQL cluster with PostGIS (CASE_pg), started for the case and
# stopped when it ends.
#   fleet_test.sh CASE QUODEX SAMPLE WORK GPS_STORES FLEET_STORES
# Every case also checks that the card is untouched (cli_common.sh).
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
# shellcheck source=../support/pg_cluster.sh
source "$(dirname "$0")/../support/pg_cluster.sh"
gps_stores=$5 fleet_stores=$6
kind=${case_name%_*} db=${case_name##*_}
# A space and a quote in the archive's path: the printed commands must quote it.
archive="$work/fleet 'archive'"
db_args=()
trap pg_cluster_stop EXIT
if [ "$db" = pg ]; then
  pg_cluster_start
  db_args=(--db "$pg_db")
fi

ingest() { "$quodex" ingest "$@" --archive "$archive" "${db_args[@]}"; }
find_in() { "$quodex" find --archive "$archive" "${db_args[@]}" "$@"; }
# A query of the catalogue through the database's own client.
sql() {
  if [ "$db" = pg ]; then
    PGOPTIONS="-c search_path=quodex,public" "$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 \
      "${pg_conn:-$pg_db}" -c "$1"
  else
    sqlite3 "$archive/catalogue.sqlite" "$1"
  fi
}
# Cards, fragments, fixes and files recorded: "1 8 80 5" for the sample card.
counts() {
  sql "SELECT (SELECT count(*) FROM cards) || ' ' || (SELECT count(*) FROM fragments) || ' ' ||
       (SELECT count(*) FROM fixes) || ' ' || (SELECT count(*) FROM card_files)"
}
sample_counts="1 8 80 5"
# The card's folder in the archive, from ingest's last line.
card_folder() { tail -n 1 "$1"; }
# Each copy holds the card's bytes, and no temporary file is left beside them.
copies_match() { # FOLDER
  local name
  for name in index STV00001.DAT STV00002.DAT STV00003.DAT STV00004.DAT; do
    cmp -s "$store/$name" "$1/$name" || fail "$1/$name is not the card's"
  done
  [ -z "$(find "$1" -name '.*.quodex-*')" ] || fail "temporary files left in $1"
}
# "vehicle channel from to" of each match of find --json, a line each.
matches() { python3 -c 'import json, sys
for m in json.load(sys.stdin)["matches"]:
    print(m["vehicle"], m["channel"], m["from"], m["to"])'; }
# Copies of the sample card that are other cards: the index of one changed
# as a power cut leaves it (the trailer counts one fragment less and the
# footage after it is unlisted), or other stores altogether.
uncounted_card() { # DIR
  cp -a "$sample/store" "$1" && chmod -R u+w "$1"
  power_cut_after_first "$1/STV00001.DAT" "$1/index"
}
# strace with a system call's fault injected; LeakSanitizer cannot run
# under ptrace.
traced() { ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -f -o /dev/null "$@"; }
# Runs QUODEX ARGS under strace, killed with SIGKILL at the Nth call of a
# system call (on PATH's file only, when given): exit 137.
killed_at() { # SYSCALL N PATH|"" ARGS...
  local call=$1 n=$2 path=$3 rc=0 only=()
  shift 3
  [ -z "$path" ] || only=(-P "$path")
  traced "${only[@]}" -e trace="$call" -e inject="$call:signal=SIGKILL:when=$n" \
    "$quodex" "$@" >"$work/killed" 2>&1 || rc=$?
  [ "$rc" -eq 137 ] || fail "not killed at $call $n (exit $rc): $(cat "$work/killed")"
}

if [ "$kind" = damage ]; then
  store="$work/card"
  uncounted_card "$store"
  # Junk in the middle of the second day's first fragment.
  python3 -c 'import random, sys; random.seed(7); f = open(sys.argv[1], "r+b"); f.seek(500000)
f.write(random.randbytes(4096))' "$store/STV00003.DAT"
fi
store_ready
trap 'pg_cluster_stop; store_unchanged' EXIT

case "$kind" in
  ingest)
    ingest "$store" --vehicle V1 >"$work/first" || fail "ingest: $(cat "$work/first")"
    grep -q '^ingested: vehicle V1, card [0-9a-f]\{16\} (clean): 8 fragments, 80 GPS fixes, 0 findings$' \
      "$work/first" || fail "ingest says: $(cat "$work/first")"
    folder=$(card_folder "$work/first")
    card=$(basename "$folder")
    [ "$folder" = "$archive/vehicles/V1/$card" ] || fail "the card's folder is $folder"
    copies_match "$folder"
    [ "$(counts)" = "$sample_counts" ] || fail "recorded: $(counts)"
    # The digests recorded are the card's files' own.
    diff <(sql "SELECT sha256 || '  ' || name FROM card_files ORDER BY name") \
      <(cd "$store" && sha256sum index STV0000?.DAT | sort -k 2) >/dev/null ||
      fail "recorded digests: $(sql "SELECT name, sha256 FROM card_files")"
    [ "$(sql "SELECT vehicle || ' ' || card || ' ' || zone || ' ' || verdict FROM cards")" = \
      "V1 $card UTC clean" ] || fail "card row: $(sql "SELECT * FROM cards")"
    [ "$(sql "SELECT start_reading || ' ' || end_reading FROM fragments WHERE channel = 2
        AND fragment = '20210126/090500'")" = "2021-01-26T09:05:00 2021-01-26T09:05:20" ] ||
      fail "fragment readings: $(sql "SELECT * FROM fragments")"
    # The same card again: recognised, nothing duplicated; under another
    # vehicle it is refused.
    ingest "$store" --vehicle V1 >"$work/again" || fail "again: $(cat "$work/again")"
    grep -q "^already in the archive: vehicle V1, card $card, ingested 20" "$work/again" ||
      fail "again says: $(cat "$work/again")"
    [ "$(counts)" = "$sample_counts" ] || fail "after the second ingest: $(counts)"
    rc=0 && ingest "$store" --vehicle V2 >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "already as vehicle V1's card $card" "$work/err" ||
      fail "another vehicle: exit $rc, $(cat "$work/err")"
    # A vehicle id is a name, never a path.
    for id in ../x / '' .. a/b .hidden $'tab\there'; do
      expect_usage_error "--vehicle" ingest "$store" --archive "$archive" "${db_args[@]}" --vehicle "$id"
    done
    # Nor is the archive ever in the card.
    expect_usage_error "is in the card" ingest "$store" --archive "$store/archive" "${db_args[@]}" --vehicle V1
    [ "$(ls -A "$archive/vehicles")" = V1 ] || fail "vehicles: $(ls -A "$archive/vehicles")"
    [ ! -e "$work/x" ] || fail "a path outside the archive was made"
    [ "$(counts)" = "$sample_counts" ] || fail "after the refusals: $(counts)"
    ;;
  find)
    ingest "$store" --vehicle V1 >"$work/ingest"
    window=(--from 2021-01-25T07:00:00Z --to 2021-01-25T09:00:00Z)
    find_in --near 48.777,9.191 --within 30m "${window[@]}" --json -o "$work/found.geojson" \
      >"$work/near.json"
    # The span expected: the fixes within 30 m by the track export's own
    # positions, to a second past the last one.
    "$quodex" export "$store" --channel 1 --day 2021-01-25 -o "$work/day.h264" \
      --gps "$work/day.csv" >/dev/null 2>&1
    span=$(python3 - "$work/day.csv" <<'PY'
import csv, math, sys, datetime
near = []
for row in csv.DictReader(open(sys.argv[1])):
    lat, lon = math.radians(float(row["latitude_deg"])), math.radians(float(row["longitude_deg"]))
    la, lo = math.radians(48.777), math.radians(9.191)
    a = math.sin((lat - la) / 2) ** 2 + math.cos(la) * math.cos(lat) * math.sin((lon - lo) / 2) ** 2
    if 2 * 6371008.8 * math.asin(math.sqrt(a)) <= 30:
        near.append(datetime.datetime.fromisoformat(row["time_utc"].replace("Z", "+00:00")))
end = max(near) + datetime.timedelta(seconds=1)
print(min(near).strftime("%Y-%m-%dT%H:%M:%S.000Z"), end.strftime("%Y-%m-%dT%H:%M:%S.000Z"))
PY
    )
    [ "$(matches <"$work/near.json")" = "V1 1 $span
V1 2 $span" ] || fail "near: $(cat "$work/near.json")"
    # The export command, run as printed (quodex being the one under test),
    # exports that span.
    command=$(json_field "$work/near.json" '["matches"][0]["export"]')
    [[ $command == "quodex export --archive '"*"/fleet '\\''archive'\\''' --vehicle V1 "* ]] || fail "command: $command"
    (cd "$work" && eval "\"\$quodex\" ${command#quodex }") >/dev/null 2>&1 || fail "ran: $command"
    output=$work/${command##* -o }
    length=$(python3 -c 'import sys, datetime as d; a, b = (d.datetime.fromisoformat(t.replace("Z", "+00:00")) for t in sys.argv[1:]); print((b - a).total_seconds())' "${span% *}" "${span#* }")
    duration=$(probe "$output" "" format=duration)
    python3 -c 'import sys; sys.exit(abs(float(sys.argv[1]) - float(sys.argv[2])) > 0.081)' \
      "$duration" "$length" || fail "exported $duration s of a $length s span"
    # The same as a table, and as GeoJSON that GDAL reads: one line a match.
    find_in --near 48.777,9.191 --within 30m "${window[@]}" >"$work/near.txt"
    [ "$(grep -c "^V1 .* quodex export " "$work/near.txt")" -eq 2 ] || fail "table: $(cat "$work/near.txt")"
    ogrinfo -ro -al "$work/found.geojson" >"$work/ogr" || fail "ogrinfo cannot read the GeoJSON"
    grep -q "Geometry: Line String" "$work/ogr" && grep -q "Feature Count: 2" "$work/ogr" &&
      grep -q "vehicle (String) = V1" "$work/ogr" || fail "GeoJSON: $(cat "$work/ogr")"
    # Far away, or there outside the window: nothing.
    find_in --near 48.9,9.5 "${window[@]}" >"$work/far" && grep -q "^no vehicle was within 50m" "$work/far" ||
      fail "far: $(cat "$work/far")"
    find_in --near 48.777,9.191 --within 30m --from 2021-01-25T08:01:00Z --to 2021-01-25T09:00:00Z \
      --json | matches >"$work/later"
    [ ! -s "$work/later" ] || fail "outside the window: $(cat "$work/later")"
    # A vehicle's footage in a window: its fragments and the gaps around them.
    find_in --vehicle V1 --from 2021-01-26T08:59:00Z --to 2021-01-26T09:06:00Z --json >"$work/footage.json"
    python3 - "$work/footage.json" <<'PY' || fail "footage: $(cat "$work/footage.json")"
import json, sys
rows = [(r["channel"], r["kind"], r.get("fragment"), r["from"][11:19], r["to"][11:19])
        for r in json.load(open(sys.argv[1]))["footage"]]
expected = []
for channel in (1, 2):
    expected += [(channel, "gap", None, "08:59:00", "09:00:00"),
                 (channel, "fragment", "20210126/090000", "09:00:00", "09:00:20"),
                 (channel, "gap", None, "09:00:20", "09:05:00"),
                 (channel, "fragment", "20210126/090500", "09:05:00", "09:05:20"),
                 (channel, "gap", None, "09:05:20", "09:06:00")]
assert rows == expected, rows
PY
    find_in --vehicle V1 --from 2021-01-26T08:59:00Z --to 2021-01-26T09:06:00Z -o "$work/track.geojson" \
      >"$work/footage.txt"
    [ "$(grep -c ' gap ' "$work/footage.txt")" -eq 6 ] || fail "footage table: $(cat "$work/footage.txt")"
    output_has "Feature Count: 1" ogrinfo -ro -so -al "$work/track.geojson" || fail "track GeoJSON"
    find_in --vehicle V9 --from 2021-01-26T08:59:00Z --to 2021-01-26T09:06:00Z >"$work/none"
    grep -q "^vehicle V9 has no footage" "$work/none" || fail "unknown vehicle: $(cat "$work/none")"
    expect_usage_error "--near" find --archive "$archive" "${db_args[@]}" --near 91,0 "${window[@]}"
    expect_usage_error "--within" find --archive "$archive" "${db_args[@]}" --near 1,2 --within 5mi "${window[@]}"
    expect_usage_error "needs --near" find --archive "$archive" "${db_args[@]}" "${window[@]}"
    ;;
  damage)
    # A card with damage and unlisted footage: ingested, the check's
    # findings recorded as they are.
    ingest "$store" --vehicle V1 >"$work/ingest" || fail "ingest: $(cat "$work/ingest")"
    grep -q '^ingested: vehicle V1, card [0-9a-f]* (damaged): ' "$work/ingest" ||
      fail "ingest says: $(cat "$work/ingest")"
    rc=0 && "$quodex" check "$store" --json >"$work/check.json" || rc=$?
    [ "$rc" -eq 1 ] || fail "check exit $rc"
    checked=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["problems"]))' \
      "$work/check.json")
    [ "$(sql "SELECT count(*) FROM findings")" -eq "$checked" ] ||
      fail "findings: $(sql "SELECT * FROM findings") of $checked"
    sql "SELECT kind || ' ' || file FROM findings WHERE kind = 'unlisted footage'" | grep -qx 'unlisted footage STV00001.DAT' ||
      fail "no unlisted footage: $(sql "SELECT * FROM findings")"
    [ "$(sql "SELECT count(*) FROM findings WHERE kind = 'damage' AND file = 'STV00003.DAT' AND fragment = 0")" -ge 1 ] ||
      fail "no damage: $(sql "SELECT * FROM findings")"
    [ "$(sql "SELECT verdict FROM cards")" = damaged ] || fail "verdict: $(sql "SELECT verdict FROM cards")"
    ;;
  concurrent)
    # Two ingests of one card at once: the first to record it wins, the
    # other says it is there (the first is held at its first rename, and the
    # second starts once the first copies, so that both find the card
    # missing before either records it).
    traced -e trace=renameat2 -e inject=renameat2:delay_exit=1500000:when=1 \
      "$quodex" ingest "$store" --vehicle V1 --archive "$archive" "${db_args[@]}" >"$work/a" 2>&1 &
    first=$!
    for _ in $(seq 100); do
      [ -z "$(find "$archive/vehicles" -name '.*.quodex-*' 2>/dev/null)" ] || break
      sleep 0.1
    done
    ingest "$store" --vehicle V1 >"$work/b" 2>&1 || fail "second ingest: $(cat "$work/b")"
    wait "$first" || fail "first ingest: $(cat "$work/a")"
    [ "$(cat "$work/a" "$work/b" | grep -c '^ingested: ')" -eq 1 ] &&
      [ "$(cat "$work/a" "$work/b" | grep -c '^already in the archive: vehicle V1')" -eq 1 ] ||
      fail "both said: $(cat "$work/a" "$work/b")"
    [ "$(counts)" = "$sample_counts" ] || fail "recorded: $(counts)"
    # Different cards at once, into a fresh catalogue: all recorded.
    archive="$work/second archive"
    [ "$db" = sqlite ] || { pg_conn=$(pg_cluster_db second) && db_args=(--db "$pg_conn"); }
    uncounted_card "$work/uncounted"
    mkdir "$work/gps" "$work/summer" && "$gps_stores" "$work/gps" && "$gps_stores" "$work/summer" summer
    pids=()
    for card in "$store" "$work/uncounted" "$work/gps" "$work/summer"; do
      ingest "$card" --vehicle "van $(basename "$card")" >"$work/out-$(basename "$card")" 2>&1 &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "an ingest failed: $(cat "$work"/out-*)"; done
    [ "$(cat "$work"/out-* | grep -c '^ingested: ')" -eq 4 ] || fail "said: $(cat "$work"/out-*)"
    [ "$(sql "SELECT count(DISTINCT vehicle) FROM cards")" -eq 4 ] || fail "cards: $(sql "SELECT * FROM cards")"
    ;;
  killed)
    # Killed at many points: while the copying threads write (the first
    # write-back one starts), at each of the five renames into place
    # (before the first, between copies, before the last), inside the
    # catalogue's transaction. Queries then see nothing of the card, and a
    # new run completes it.
    # Into a fresh catalogue, the 45th write to SQLite's WAL is within the
    # card's transaction, as are PostgreSQL's 28th message (the fragments'
    # inserts) and its 35th (the COMMIT).
    points=("sync_file_range 1")
    for n in 1 2 3 4 5; do points+=("renameat2 $n"); done
    if [ "$db" = sqlite ]; then
      points+=("pwrite64 45 wal")
    else
      points+=("sendto 28" "sendto 35")
    fi
    n=0
    for point in "${points[@]}"; do
      read -r call when file <<<"$point"
      n=$((n + 1))
      archive="$work/archive $n"
      if [ "$db" = pg ]; then pg_conn=$(pg_cluster_db "killed$n") && db_args=(--db "$pg_conn"); fi
      path=""
      [ -z "$file" ] || path="$archive/catalogue.sqlite-$file"
      killed_at "$call" "$when" "$path" ingest "$store" --vehicle V1 --archive "$archive" "${db_args[@]}"
      if [ -e "$archive/catalogue.sqlite" ] || [ "$db" = pg ]; then
        [ "$(counts)" = "0 0 0 0" ] || fail "$point: a killed ingest left $(counts)"
        find_in --vehicle V1 --from 2021-01-25 --to 2021-01-27 >"$work/seen"
        grep -q "^vehicle V1 has no footage" "$work/seen" || fail "$point: find saw $(cat "$work/seen")"
      fi
      ingest "$store" --vehicle V1 >"$work/rerun" || fail "$point: rerun: $(cat "$work/rerun")"
      grep -q '^ingested: vehicle V1' "$work/rerun" || fail "$point: rerun says $(cat "$work/rerun")"
      [ "$(counts)" = "$sample_counts" ] || fail "$point: after the rerun: $(counts)"
      copies_match "$(card_folder "$work/rerun")"
    done
    ;;
  zones)
    # Times typed without an offset are readings of the vehicle's recorder
    # clock, in the zone its cards were ingested in, as export --archive reads
    # them; --zone or an offset says otherwise.
    "$quodex" --zone Europe/Berlin ingest "$store" --vehicle V1 --archive "$archive" \
      "${db_args[@]}" >/dev/null || fail "ingest in Berlin"
    # "kind channel from to" of each footage row, and of each near match.
    rows() { python3 -c 'import json, sys
j = json.load(sys.stdin)
for r in j.get("footage", []): print(r["kind"], r["channel"], r["from"][11:19], r["to"][11:19])
for m in j.get("matches", []): print("near", m["channel"], m["from"][11:19], m["to"][11:19])'; }
    fragments="fragment 1 08:00:00 08:00:20
fragment 1 08:05:00 08:05:20"
    for zone_args in "" "--zone Europe/Berlin"; do
      # shellcheck disable=SC2086  # no option or one
      out=$("$quodex" $zone_args find --archive "$archive" "${db_args[@]}" --vehicle V1 --json \
        --from 2021-01-26T09:00:00 --to 2021-01-26T09:06:00 | rows)
      [ "$(grep '^fragment 1' <<<"$out")" = "$fragments" ] || fail "readings ($zone_args): $out"
    done
    for window in "--from 2021-01-26T08:00:00Z --to 2021-01-26T08:06:00Z" \
      "--from 2021-01-26T09:00:00+01:00 --to 2021-01-26T09:06:00+01:00"; do
      # shellcheck disable=SC2086
      out=$(find_in --vehicle V1 --json $window | rows)
      [ "$(grep '^fragment 1' <<<"$out")" = "$fragments" ] || fail "$window: $out"
    done
    # Another zone named: the same readings are other instants. In UTC
    # these hold the fragments, in the card's own zone nothing.
    out=$("$quodex" --zone UTC find --archive "$archive" "${db_args[@]}" --vehicle V1 --json \
      --from 2021-01-26T08:00:00 --to 2021-01-26T08:06:00 | rows)
    [ "$(grep '^fragment 1' <<<"$out")" = "$fragments" ] || fail "--zone UTC: $out"
    find_in --vehicle V1 --from 2021-01-26T08:00:00 --to 2021-01-26T08:06:00 >"$work/none"
    grep -q "^vehicle V1 has no footage" "$work/none" || fail "Berlin readings: $(cat "$work/none")"
    # --near with --vehicle reads the window so too; without, in the run's zone.
    near=(--near 48.777,9.191 --within 30m --json)
    [ "$(find_in "${near[@]}" --vehicle V1 --from 2021-01-25T08:00 --to 2021-01-25T10:00 | rows | wc -l)" -eq 2 ] ||
      fail "near in Berlin readings"
    [ -z "$(find_in "${near[@]}" --from 2021-01-25T08:00 --to 2021-01-25T10:00 | rows)" ] ||
      fail "near in UTC readings"
    # Cards of one vehicle ingested in two zones: a reading is refused as
    # unclear, an instant is not.
    uncounted_card "$work/second"
    "$quodex" --zone UTC ingest "$work/second" --vehicle V1 --archive "$archive" "${db_args[@]}" \
      >/dev/null || fail "ingest in UTC"
    expect_usage_error "ingested in different zones" find --archive "$archive" "${db_args[@]}" \
      --vehicle V1 --from 2021-01-26T09:00:00 --to 2021-01-26T09:06:00
    find_in --vehicle V1 --from 2021-01-26T08:00:00Z --to 2021-01-26T08:06:00Z >/dev/null ||
      fail "an instant with two zones"
    ;;
  upgrade)
    # A catalogue of the first schema, as the first quodex wrote it (a box
    # a fix, no bound on fragments' lengths), is upgraded by the next find,
    # its data kept: the answers are those of a catalogue made new.
    ingest "$store" --vehicle V1 >/dev/null
    near=(--near 48.777,9.191 --within 30m --from 2021-01-25T07:00:00Z --to 2021-01-25T09:00:00Z --json)
    # From within the first fragment: found only through its card's longest.
    footage=(--vehicle V1 --from 2021-01-26T09:00:10Z --to 2021-01-26T09:05:10Z --json)
    find_in "${near[@]}" >"$work/near.new"
    find_in "${footage[@]}" >"$work/footage.new"
    [ "$(matches <"$work/near.new" | wc -l)" -eq 2 ] || fail "near: $(cat "$work/near.new")"
    if [ "$db" = pg ]; then
      sql "DROP TABLE fix_pieces; DROP INDEX fragments_card; DROP INDEX fixes_card;
        ALTER TABLE cards DROP COLUMN longest_fragment_us;
        CREATE INDEX fixes_position ON fixes USING gist (position);
        CREATE INDEX fixes_time ON fixes (utc_us);
        ALTER TABLE fixes ADD FOREIGN KEY (card_id) REFERENCES cards (id);
        UPDATE schema_version SET version = 1"
    else
      sql "DROP TABLE fix_pieces; DROP INDEX fragments_card;
        ALTER TABLE cards DROP COLUMN longest_fragment_us;
        CREATE VIRTUAL TABLE fix_boxes USING rtree (id, min_lat, max_lat, min_lon, max_lon, min_t, max_t);
        INSERT INTO fix_boxes SELECT id, latitude, latitude, longitude, longitude, utc_us / 1e6,
          utc_us / 1e6 FROM fixes;
        UPDATE schema_version SET version = 1"
    fi
    find_in "${near[@]}" >"$work/near.old" || fail "find on the first schema: $(cat "$work/near.old")"
    [ "$(sql "SELECT version FROM schema_version")" = 2 ] ||
      fail "version after the find: $(sql "SELECT version FROM schema_version")"
    diff "$work/near.new" "$work/near.old" >&2 || fail "near differs after the upgrade"
    find_in "${footage[@]}" >"$work/footage.old"
    diff "$work/footage.new" "$work/footage.old" >&2 || fail "footage differs after the upgrade"
    [ "$(counts)" = "$sample_counts" ] || fail "after the upgrade: $(counts)"
    # Another card goes in as into a new catalogue.
    uncounted_card "$work/second"
    ingest "$work/second" --vehicle V2 >"$work/second.out" || fail "ingest: $(cat "$work/second.out")"
    [ "$(sql "SELECT count(*) FROM cards")" = 2 ] || fail "cards: $(sql "SELECT * FROM cards")"
    [ "$(find_in "${near[@]}" | matches | grep -c '^V1 ')" -eq 2 ] || fail "near after a second card"
    ;;
  schema)
    # A catalogue written by a newer quodex is refused, not changed.
    ingest "$store" --vehicle V1 >/dev/null
    sql "UPDATE schema_version SET version = 99"
    refused() { # COMMAND ARGS...
      rc=0 && "$quodex" "$@" --archive "$archive" "${db_args[@]}" >/dev/null 2>"$work/err" || rc=$?
      [ "$rc" -eq 1 ] && grep -q "schema is version 99, newer than this quodex knows (2)" "$work/err" ||
        fail "$1: exit $rc, $(cat "$work/err")"
    }
    refused ingest "$store" --vehicle V1
    refused find --vehicle V1 --from 2021-01-25 --to 2021-01-26
    [ "$(sql "SELECT version FROM schema_version")" = 99 ] || fail "the version was changed"
    ;;
  server_stopped)
    # The server goes away while the card is copied: a clear error, nothing
    # recorded, and a new run once it is back completes the card.
    traced -e trace=renameat2 -e inject=renameat2:delay_exit=3000000:when=2 \
      "$quodex" ingest "$store" --vehicle V1 --archive "$archive" "${db_args[@]}" >"$work/out" 2>"$work/err" &
    ingesting=$!
    # Once the first copy is in place, whichever it is, the second rename
    # is being held.
    for _ in $(seq 100); do
      [ -z "$(find "$archive/vehicles" -type f ! -name '.*' 2>/dev/null)" ] || break
      sleep 0.1
    done
    pg_cluster_halt
    rc=0 && wait "$ingesting" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "^quodex: the PostgreSQL catalogue cannot be used: .*server closed the connection" "$work/err" ||
      fail "exit $rc: $(cat "$work/err")"
    # Not there at all: said as plainly.
    rc=0 && ingest "$store" --vehicle V1 >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "^quodex: the PostgreSQL catalogue cannot be reached: " "$work/err" ||
      fail "server down: exit $rc: $(cat "$work/err")"
    pg_cluster_restart
    [ "$(counts)" = "0 0 0 0" ] || fail "recorded: $(counts)"
    ingest "$store" --vehicle V1 >"$work/rerun" || fail "rerun: $(cat "$work/rerun")"
    [ "$(counts)" = "$sample_counts" ] || fail "after the rerun: $(counts)"
    copies_match "$(card_folder "$work/rerun")"
    ;;
  secrets)
    # The password (PGPASSWORD) is never shown, neither when all goes well
    # nor when it is wrong; one given on the command line is refused unread.
    {
      ingest "$store" --vehicle V1
      find_in --near 48.777,9.191 --from 2021-01-25 --to 2021-01-26 --json
      PGPASSWORD="$PGPASSWORD-wrong" ingest "$store" --vehicle V1 || true
      "$quodex" ingest "$store" --vehicle V1 --archive "$archive" --db "$pg_db password=$PGPASSWORD" || true
      "$quodex" --trace find --archive "$archive" --db "$pg_db password=$PGPASSWORD" --vehicle V1 \
        --from 2021-01-25 --to 2021-01-26 || true
    } >"$work/all" 2>&1
    grep -q "password authentication failed" "$work/all" || fail "wrong password: $(cat "$work/all")"
    grep -q "a password is not taken on the command line" "$work/all" || fail "$(cat "$work/all")"
    ! grep -qF -- "$PGPASSWORD" "$work/all" || fail "the password was shown: $(cat "$work/all")"
    ;;
  full_disk)
    # The archive's disk fills up during the copy: said plainly, nothing
    # recorded, no temporary file left; with room again a new run completes.
    small_disk "$work/small" size=6m
    archive="$work/small/archive"
    # The files are copied side by side: whichever meets the full disk first,
    # the small index included, is the one named.
    rc=0 && ingest "$store" --vehicle V1 >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] &&
      grep -Eq "/(index|STV0000[1-4].DAT): cannot be written: no space left on the device" "$work/err" ||
      fail "exit $rc: $(cat "$work/err")"
    [ "$(counts)" = "0 0 0 0" ] || fail "recorded: $(counts)"
    [ -z "$(find "$archive" -name '.*.quodex-*')" ] || fail "temporary files left: $(find "$archive")"
    mount -o remount,size=64m "$work/small"
    ingest "$store" --vehicle V1 >"$work/rerun" || fail "rerun: $(cat "$work/rerun")"
    [ "$(counts)" = "$sample_counts" ] || fail "after the rerun: $(counts)"
    copies_match "$(card_folder "$work/rerun")"
    ;;
  changed)
    # The card changes between its reading and its copy (the ingest held at
    # the card folder's lock): the copy read back is not the card's, said
    # plainly, nothing recorded, nothing left under the name nor beside it.
    card="$work/card"
    cp -a "$sample/store" "$card" && chmod -R u+w "$card"
    traced -e trace=flock -e inject=flock:delay_exit=1500000:when=1 \
      "$quodex" ingest "$card" --vehicle V1 --archive "$archive" >/dev/null 2>"$work/err" &
    ingesting=$!
    for _ in $(seq 100); do
      [ -z "$(find "$archive/vehicles" -name .ingest.lock 2>/dev/null)" ] || break
      sleep 0.1
    done
    python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(100000); b = f.read(1); f.seek(100000)
f.write(bytes([b[0] ^ 1]))' "$card/STV00003.DAT"
    rc=0 && wait "$ingesting" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "STV00003.DAT: the copy's SHA-256 ([0-9a-f]\{64\}) is not the card's ([0-9a-f]\{64\}); the card changed" "$work/err" ||
      fail "exit $rc: $(cat "$work/err")"
    [ "$(counts)" = "0 0 0 0" ] || fail "recorded: $(counts)"
    [ -z "$(find "$archive" -name '.*.quodex-*' -o -name STV00003.DAT)" ] || fail "left: $(find "$archive")"
    ;;
  export)
    # A vehicle's window exported from the archive: the card that recorded
    # it read in the zone it was ingested in, the same bytes as exporting its
    # folder, every file read checked against the digests of the ingest.
    ingest "$store" --vehicle V1 >"$work/ingest" || fail "ingest: $(cat "$work/ingest")"
    folder=$(card_folder "$work/ingest")
    card=$(basename "$folder")
    zone=$(sql "SELECT zone FROM cards")
    export_from() { "$quodex" export --archive "$archive" "${db_args[@]}" "$@"; }
    window=(--from 2021-01-26T08:59:00Z --to 2021-01-26T09:06:00Z)
    export_from --vehicle V1 "${window[@]}" -o "$work/a.mkv" --gps "$work/a.gpx" >"$work/said" ||
      fail "export: $(cat "$work/said")"
    "$quodex" --zone "$zone" export "$folder" "${window[@]}" -o "$work/d.mkv" --gps "$work/d.gpx" \
      >/dev/null 2>&1 || fail "the direct export"
    for name in a-ch1.mkv a-ch2.mkv a.gpx; do
      cmp -s "$work/$name" "$work/d${name#a}" || fail "$name differs from the card folder's export"
    done
    # Both fragments of the day, the gap between them kept.
    [ "$(video_packets "$work/a-ch1.mkv")" -eq 1000 ] || fail "frames: $(video_packets "$work/a-ch1.mkv")"
    duration=$(probe "$work/a-ch1.mkv" "" format=duration)
    python3 -c 'import sys; sys.exit(abs(float(sys.argv[1]) - 320) > 0.1)' "$duration" ||
      fail "duration $duration"
    mkvinfo "$work/a-ch2.mkv" >/dev/null || fail "mkvinfo cannot read it"
    gpsbabel -i gpx -f "$work/a.gpx" -o csv -F - >/dev/null || fail "gpsbabel cannot read the track"
    # The sidecar names the card, and its digests are the archived files'
    # and the output's.
    python3 - "$work/a-ch1.mkv.json" "$folder" "$card" <<'PY' || fail "sidecar: $(cat "$work/a-ch1.mkv.json")"
import hashlib, json, sys
sidecar, folder, card = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
digest = lambda path: hashlib.sha256(open(path, "rb").read()).hexdigest()
assert sidecar["archive"]["vehicle"] == "V1"
assert [(c["card"], c["folder"]) for c in sidecar["archive"]["cards"]] == [(card, folder)]
assert [s["file"] for s in sidecar["sources"]] == [folder + "/STV00003.DAT"]
for f in sidecar["sources"] + [sidecar["index"]] + sidecar["outputs"]:
    assert f["sha256"] == digest(f["file"]), f
assert all(s["card"] == card and s["vehicle"] == "V1" for s in sidecar["sources"])
PY
    # Nothing there, or no such vehicle: said, exit 1.
    rc=0 && export_from --vehicle V1 --from 2020-01-01T00:00Z --to 2020-01-02T00:00Z -o "$work/e.mkv" \
      2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "vehicle V1 recorded nothing between" "$work/err" || fail "none: exit $rc, $(cat "$work/err")"
    rc=0 && export_from --vehicle V9 "${window[@]}" -o "$work/e.mkv" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "vehicle V9: no card of it is in the archive" "$work/err" ||
      fail "unknown vehicle: exit $rc, $(cat "$work/err")"
    if [ "$db" = sqlite ]; then
      rc=0 && "$quodex" export --archive "$work" --vehicle V1 "${window[@]}" -o "$work/e.mkv" \
        2>"$work/err" || rc=$?
      [ "$rc" -eq 1 ] && grep -q "no catalogue here" "$work/err" || fail "no catalogue: exit $rc, $(cat "$work/err")"
    fi
    expect_usage_error "needs --vehicle" export --archive "$archive" "${db_args[@]}" "${window[@]}" -o "$work/e.mkv"
    expect_usage_error "not both" export "$folder" --archive "$archive" "${db_args[@]}" --vehicle V1 \
      "${window[@]}" -o "$work/e.mkv"
    expect_usage_error "go with --archive" export "$folder" --vehicle V1 "${window[@]}" -o "$work/e.mkv"
    expect_usage_error "not a FRAGMENT" export --archive "$archive" "${db_args[@]}" --vehicle V1 \
      20210126/090000 -o "$work/e.mkv"
    # A byte of the archived data changed since the ingest: refused, with
    # or without a sidecar, and nothing left.
    python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(400000); b = f.read(1); f.seek(400000)
f.write(bytes([b[0] ^ 1]))' "$folder/STV00001.DAT"
    for sidecar in "" --no-sidecar; do
      rc=0 && export_from --vehicle V1 --day 2021-01-25 --channel 1 -o "$work/t.mkv" $sidecar \
        >/dev/null 2>"$work/err" || rc=$?
      [ "$rc" -eq 1 ] && grep -q "STV00001.DAT: changed since it was ingested" "$work/err" ||
        fail "changed file ($sidecar): exit $rc, $(cat "$work/err")"
      [ -z "$(find "$work" -maxdepth 1 -name 't.*' -o -maxdepth 1 -name '.t.*')" ] ||
        fail "left: $(ls -A "$work")"
    done
    # The same footage on another card of the vehicle: refused, never
    # exported twice.
    uncounted_card "$work/copy"
    ingest "$work/copy" --vehicle V1 >/dev/null || fail "the second card"
    rc=0 && export_from --vehicle V1 "${window[@]}" -o "$work/e.mkv" 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "spans 2 of its cards that recorded the same time (.*$card from 2021-01-26T09:00:00.000Z" "$work/err" ||
      fail "two cards: exit $rc, $(cat "$work/err")"
    ;;
  export_cards)
    # A vehicle's two weekly cards, the range across the change of card:
    # one file, its timeline over both in time order with the gap between
    # them kept, every source of both cards in the sidecar with its card.
    "$fleet_stores" fleet "$work/fleet" 2 8 1 7 >/dev/null || fail "the fleet generator"
    for n in 1 2; do
      "$quodex" --zone Europe/Berlin ingest "$work/fleet/V001/card-$n" --archive "$archive" \
        "${db_args[@]}" --vehicle V001 >"$work/ingest-$n" || fail "ingest: $(cat "$work/ingest-$n")"
      folders[n]=$(card_folder "$work/ingest-$n")
    done
    window=(--from 2021-03-07T07:45:00Z --to 2021-03-08T06:08:00Z)
    "$quodex" export --archive "$archive" "${db_args[@]}" --vehicle V001 "${window[@]}" \
      -o "$work/both.mkv" --gps "$work/both.gpx" >"$work/said" || fail "export: $(cat "$work/said")"
    # Each card's part exported from its own folder: the joined file holds
    # their packets, in order, and their length with the gap between.
    "$quodex" --zone Europe/Berlin export "${folders[1]}" --from 2021-03-07T07:45:00Z \
      --to 2021-03-08T00:00:00Z -o "$work/first.mkv" >/dev/null 2>&1 || fail "the first part"
    "$quodex" --zone Europe/Berlin export "${folders[2]}" --from 2021-03-08T00:00:00Z \
      --to 2021-03-08T06:08:00Z -o "$work/second.mkv" >/dev/null 2>&1 || fail "the second part"
    packets() { ffmpeg -v error -i "$1" -map 0:v -c copy -f framemd5 - | grep -v '^#' | awk -F, '{ print $6 }'; }
    [ "$(video_packets "$work/both.mkv")" -gt 0 ] &&
      [ "$(packets "$work/both.mkv")" = "$(packets "$work/first.mkv"; packets "$work/second.mkv")" ] ||
      fail "the joined packets are not the parts' ($(video_packets "$work/both.mkv") packets)"
    python3 - "$work/both.mkv.json" "$(probe "$work/both.mkv" "" format=duration)" \
      "$(probe "$work/first.mkv" "" format=duration)" "$(probe "$work/second.mkv" "" format=duration)" \
      "${folders[1]}" "${folders[2]}" <<'PY' || fail "sidecar: $(cat "$work/both.mkv.json")"
import hashlib, json, os, sys
sidecar = json.load(open(sys.argv[1]))
both, first, second = (float(x) for x in sys.argv[2:5])
folders = sys.argv[5:7]
[gap] = sidecar["gaps"]
assert abs(both - (first + second + gap["seconds"])) < 0.6, (both, first, second, gap)
assert gap["from"].startswith("2021-03-07T08:49") and gap["to"].startswith("2021-03-08T07:03"), gap
digest = lambda path: hashlib.sha256(open(path, "rb").read()).hexdigest()
cards = sidecar["archive"]["cards"]
assert [c["folder"] for c in cards] == folders, cards
for c in cards:
    assert c["index"]["sha256"] == digest(c["index"]["file"]) and c["index"]["file"] == c["folder"] + "/index"
names = {c["folder"]: c["card"] for c in cards}
assert {os.path.dirname(s["file"]) for s in sidecar["sources"]} == set(folders)
for s in sidecar["sources"] + sidecar["outputs"]:
    assert s["sha256"] == digest(s["file"]), s
for s in sidecar["sources"]:
    assert s["card"] == names[os.path.dirname(s["file"])] and s["vehicle"] == "V001", s
PY
    mkvinfo "$work/both.mkv" >/dev/null || fail "mkvinfo cannot read it"
    mediainfo "$work/both.mkv" | grep -q "Matroska" || fail "mediainfo cannot read it"
    # The track runs from the first card's into the second's.
    gpsbabel -t -i gpx -f "$work/both.gpx" -o unicsv -F "$work/both.csv" || fail "gpsbabel"
    python3 - "$work/both.csv" <<'PY' || fail "track: $(sed -n '2p;$p' "$work/both.csv")"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
days = sorted({r["Date"] for r in rows})
assert days == ["2021/03/07", "2021/03/08"], days
assert rows[0]["Time"].startswith("07:45") and rows[-1]["Time"].startswith("06:07"), (rows[0], rows[-1])
PY
    # Closed, the gap is gone from the timeline.
    "$quodex" export --archive "$archive" "${db_args[@]}" --vehicle V001 "${window[@]}" --gaps close \
      -o "$work/closed.mkv" >/dev/null 2>&1 || fail "--gaps close"
    closed=$(probe "$work/closed.mkv" "" format=duration)
    python3 -c 'import sys; a, b, c = map(float, sys.argv[1:]); sys.exit(abs(a - b - c) > 1.1)' \
      "$closed" "$(probe "$work/first.mkv" "" format=duration)" "$(probe "$work/second.mkv" "" format=duration)" ||
      fail "closed: $closed s"
    # Cards ingested in different zones: each card's readings read in its
    # own zone, the instants joined.
    for n in 1 2; do
      zone=Europe/Berlin
      [ "$n" = 1 ] || zone=UTC
      "$quodex" --zone "$zone" ingest "$work/fleet/V002/card-$n" --archive "$archive" \
        "${db_args[@]}" --vehicle V002 >"$work/ingest-$n" 2>&1 || fail "ingest into V002"
      zoned[n]=$(card_folder "$work/ingest-$n")
    done
    "$quodex" export --archive "$archive" "${db_args[@]}" --vehicle V002 --channel 1 \
      --from 2021-03-07T07:30:00Z --to 2021-03-08T08:00:00Z -o "$work/zones.mkv" >/dev/null 2>"$work/err" ||
      fail "zones: $(cat "$work/err")"
    "$quodex" --zone Europe/Berlin export "${zoned[1]}" --channel 1 --from 2021-03-07T07:30:00Z \
      --to 2021-03-08T00:00:00Z -o "$work/zone1.mkv" >/dev/null 2>&1 || fail "the Berlin part"
    "$quodex" --zone UTC export "${zoned[2]}" --channel 1 --from 2021-03-08T00:00:00Z \
      --to 2021-03-08T08:00:00Z -o "$work/zone2.mkv" >/dev/null 2>&1 || fail "the UTC part"
    [ "$(video_packets "$work/zones.mkv")" -gt 0 ] &&
      [ "$(packets "$work/zones.mkv")" = "$(packets "$work/zone1.mkv"; packets "$work/zone2.mkv")" ] ||
      fail "the zones' packets are not the parts'"
    python3 - "$work/zones.mkv.json" "$work/zone1.mkv.json" "$work/zone2.mkv.json" <<'PY' ||
import datetime, json, sys
joined, first, second = (json.load(open(p)) for p in sys.argv[1:])
utc = lambda text: datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
[gap] = joined["gaps"]
assert utc(gap["to"]) == utc(second["start_utc"]), (gap, second["start_utc"])
assert utc(joined["start_utc"]) == utc(first["start_utc"])
assert [c["zone"] for c in joined["archive"]["cards"]] == ["Europe/Berlin", "UTC"]
PY
      fail "zones sidecar: $(cat "$work/zones.mkv.json")"
    # A byte of the second card changed since its ingest: refused, nothing left.
    data=$(python3 -c 'import json, sys; print([s["file"] for s in json.load(open(sys.argv[1]))["sources"] if s["file"].startswith(sys.argv[2])][0])' \
      "$work/both.mkv.json" "${folders[2]}")
    python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(100000); b = f.read(1); f.seek(100000)
f.write(bytes([b[0] ^ 1]))' "$data"
    rc=0 && "$quodex" export --archive "$archive" "${db_args[@]}" --vehicle V001 "${window[@]}" \
      -o "$work/tampered.mkv" >/dev/null 2>"$work/err" || rc=$?
    [ "$rc" -eq 1 ] && grep -q "$(basename "$data"): changed since it was ingested" "$work/err" ||
      fail "changed file: exit $rc, $(cat "$work/err")"
    [ -z "$(find "$work" -maxdepth 1 -name '*tampered*')" ] || fail "left: $(ls -A "$work")"
    ;;
  *) fail "unknown case $case_name" ;;
esac
