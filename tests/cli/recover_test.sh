#!/usr/bin/env bash
# Footage that no trailer lists, on copies of the sample store as a power
# cut, a lost trailer and a partial copy leave them: check names it, salvage
# recovers every whole frame, byte for byte, and nothing else.
#   recover_test.sh CASE QUODEX SAMPLE WORK
# Every case also checks that the card is untouched (cli_common.sh).
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
original="$sample/store"
store="$work/card"
cp -a "$original" "$store" && chmod -R u+w "$store"

# A data file's trailer, as the recorder wrote it: FIELD of fragment N.
trailer() { # FILE FIELD [N]
  python3 - "$@" <<'PY'
import os, struct, sys
path, field = sys.argv[1], sys.argv[2]
n = int(sys.argv[3]) if len(sys.argv) > 3 else 0
region = os.path.getsize(path) - 0x100000
with open(path, "rb") as f:
    f.seek(region)
    head = f.read(20)
    if field == "count":
        print(struct.unpack_from("<H", head, 2)[0])
        sys.exit()
    f.seek(region + 20 + 36 * n)
    record = f.read(36)
names = {"start_time": 0, "end_time": 4, "data_start": 8, "data_end": 12}
print(struct.unpack_from("<I", record, names[field])[0])
PY
}
# The frames of a fragment as the library delivers them: kind, pts, size, CRC-32.
frames_of() { # ROOT ID CHANNEL
  "$quodex" frames "$1" "$2" --channel "$3" --json |
    python3 -c 'import json, sys; [print(f["kind"], f["pts"], f["size"], f["crc32"]) for f in json.load(sys.stdin)["frames"]]'
}
# How many of a fragment's frames lie whole before a cut at offset CUT.
whole_before() { # FILE DATA_START DATA_END CUT
  python3 - "$@" <<'PY'
import struct, sys
path, start, end, cut = sys.argv[1], *map(int, sys.argv[2:])
count, at = 0, start
with open(path, "rb") as f:
    while at < end:
        f.seek(at)
        size = struct.unpack_from("<i", f.read(32), 4)[0]
        if at + 32 + size > cut:
            break
        count, at = count + 1, at + 32 + size
print(count)
PY
}
same_frames() { # ID CHANNEL: the rescued fragment's frames are the card's
  diff <(frames_of "$work/rescued" "$1" "$2") <(frames_of "$original" "$1" "$2") >/dev/null ||
    fail "$1 channel $2: the rescued frames differ from the card's"
}

data1="$store/STV00001.DAT" data3="$store/STV00003.DAT"
case "$case_name" in
  uncounted)
    # Power lost while 08:00:20 was recorded: the trailer counts one fragment
    # and the index ends where that one ends.
    power_cut_after_first "$data1" "$store/index"
    ;;
  zeroed) # the trailer region of the second day's channel 1 lost
    python3 -c 'import os, sys; p = sys.argv[1]; f = open(p, "r+b"); f.seek(os.path.getsize(p) - 0x100000); f.write(bytes(0x100000))' "$data3" ;;
  cut) # a copy that stopped in the middle of the first day's second fragment
    start=$(trailer "$data1" data_start 1) end=$(trailer "$data1" data_end 1)
    cut_at=$(((start + end) / 2))
    whole=$(whole_before "$data1" "$start" "$end" "$cut_at")
    truncate -s "$cut_at" "$data1" ;;
esac
store_ready

set +e
"$quodex" check "$store" >"$work/check" 2>&1; checked=$?
"$quodex" salvage "$store" -o "$work/rescued" >"$work/salvage" 2>&1; salvaged=$?
set -e
[ "$salvaged" -eq 0 ] || fail "salvage exit $salvaged: $(cat "$work/salvage")"
[ "$checked" -eq 1 ] || fail "check exit $checked: $(cat "$work/check")"
# The rescued store is a store like any other, with nothing left to recover.
"$quodex" check "$work/rescued" >"$work/check-rescued" || fail "rescued: $(cat "$work/check-rescued")"

case "$case_name" in
  uncounted)
    grep -q 'STV00001.DAT: footage that no trailer lists: [0-9]* frames, 0:00:20 from 2021-01-25T08:00:20+00:00 to 2021-01-25T08:00:40+00:00; quodex salvage recovers it' \
      "$work/check" || fail "check: $(cat "$work/check")"
    grep -q '^recovered: STV00001.DAT: .*from 2021-01-25T08:00:20' "$work/salvage" ||
      fail "salvage: $(cat "$work/salvage")"
    same_frames 20210125/080000 1
    same_frames 20210125/080020 1
    ;;
  zeroed)
    grep -q 'STV00003.DAT: footage that no trailer lists: .*from 2021-01-26T09:00:00' "$work/check" ||
      fail "check: $(cat "$work/check")"
    [ "$(grep -c '^recovered: STV00003.DAT' "$work/salvage")" -eq 2 ] || fail "salvage: $(cat "$work/salvage")"
    same_frames 20210126/090000 1
    same_frames 20210126/090500 1
    ;;
  cut)
    grep -q "STV00001.DAT: .*cut short at offset $cut_at" "$work/check" || fail "check: $(cat "$work/check")"
    # With the trailer gone, nothing tells the two fragments apart (the second
    # goes on where the first ends): one fragment of every whole frame, the
    # last one the cut copy holds only in part left out.
    diff <(frames_of "$work/rescued" 20210125/080000 1) \
      <(frames_of "$original" 20210125/080000 1; frames_of "$original" 20210125/080020 1 | sed -n "1,${whole}p") \
      >/dev/null || fail "the rescued frames are not the whole frames of the cut copy"
    ;;
  *) fail "unknown case $case_name" ;;
esac
# Every other fragment as the card has it.
listed() { "$quodex" ls "$1" | tail -n +3 | awk '{ print $1, $2, $3 }'; }
if [ "$case_name" = cut ]; then
  diff <(listed "$work/rescued") <(listed "$original" | grep -v '^20210125/080020 1 ') >/dev/null ||
    fail "the rescued store's fragments: $("$quodex" ls "$work/rescued")"
else
  diff <(listed "$work/rescued") <(listed "$original") >/dev/null ||
    fail "the rescued store's fragments are not the card's: $("$quodex" ls "$work/rescued")"
fi
echo "ok: $case_name"
