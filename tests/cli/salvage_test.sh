#!/usr/bin/env bash
# quodex salvage through its command line, on copies of the sample store
# with a damaged index and on a card of two cameras.
#   salvage_test.sh CASE QUODEX SAMPLE WORK SALVAGE_STORES
# Every case checks on exit that the card is byte-identical and unmodified.
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
stores_tool=$5
store="$work/card"
if [ "$case_name" = cameras ]; then
  mkdir "$store" && "$stores_tool" "$store"
else
  cp -a "$sample/store" "$store" && chmod u+w "$store"
fi
original="$sample/store"
case "$case_name" in
  deleted) rm "$store/index" ;;
  zeroed) size=$(stat -c %s "$store/index") && rm "$store/index" && head -c "$size" /dev/zero >"$store/index" ;;
  halved) size=$(stat -c %s "$store/index") && head -c $((size / 2)) "$original/index" >"$store/cut" &&
    rm "$store/index" && mv "$store/cut" "$store/index" ;;
  interrupted)
    # Data files long enough that a copy is caught under way: unused space
    # before each trailer, which the fragment tables do not reach.
    for f in "$store"/STV*.DAT; do
      { head -c -1048576 "$f" && head -c 32M /dev/zero && tail -c 1048576 "$f"; } >"$work/padded"
      mv "$work/padded" "$f"
    done
    ;;
esac
store_ready

# A store's fragments as ls --json lists them, its root cut from the paths;
# with "anonymous" the channels are left out.
fragments() {
  "$quodex" ls "$1" --json | python3 -c '
import json, sys
root, anonymous = sys.argv[1], sys.argv[2] == "anonymous"
for f in json.load(sys.stdin)["fragments"]:
    f["path"] = f["path"][len(root):]
    if anonymous:
        del f["channel"]
    print(json.dumps(f, sort_keys=True))' "$1" "${2:-}" | sort
}
# Each fragment of a store exported raw; the names say channel and path.
export_all() {
  "$quodex" ls "$1" --json | python3 -c '
import json, sys
for f in json.load(sys.stdin)["fragments"]:
    print(f["channel"], f["path"])' | while read -r channel path; do
    "$quodex" export "$1" "$path" --channel "$channel" -o "$2/ch$channel-${path##*\\}.h264" >/dev/null
  done
}
interrupt_run="$(dirname "$0")/interrupt_run.py"
# Nothing but the listed names in a folder.
only() { [ "$(ls -A "$1" | tr '\n' ' ')" = "$2" ] || fail "$1 holds: $(ls -A "$1" | tr '\n' ' ')"; }

case "$case_name" in
  deleted | zeroed)
    "$quodex" salvage "$store" -o "$work/rescued" --json >"$work/report.json"
    diff <(fragments "$work/rescued" anonymous) <(fragments "$original" anonymous) ||
      fail "the rescued store does not hold every fragment"
    [ "$(json_field "$work/report.json" '["fragments_placed"]')" = 8 ] || fail "fragments placed"
    [ "$(json_field "$work/report.json" '["not_placed"]')" = "[]" ] || fail "something not placed"
    python3 -c '
import json, sys
files = json.load(open(sys.argv[1]))["files"]
assert [f["channel_from"] for f in files] == ["inferred"] * 4, files
assert all(f["inferred_because"] for f in files), files' "$work/report.json" ||
      fail "channels not reported as inferred"
    ;;
  halved)
    "$quodex" salvage "$store" -o "$work/rescued" >"$work/report"
    diff <(fragments "$work/rescued") <(fragments "$original") || fail "ls --json differs"
    grep -q '^STV00001.DAT *1  index ' "$work/report" || fail "channel from the intact record"
    grep -q '^inferred: STV00003.DAT is channel 1: its H.264 parameter sets match those of STV00001.DAT' \
      "$work/report" || fail "inferred channel not said"
    mkdir "$work/a" "$work/b"
    export_all "$work/rescued" "$work/a"
    export_all "$original" "$work/b"
    [ "$(ls "$work/b"/*.h264 | wc -l)" -eq 8 ] || fail "exports of the original"
    for f in "$work/b"/*.h264; do
      cmp -s "$f" "$work/a/${f##*/}" || fail "${f##*/}: the rescued store's export differs"
    done
    cmp -s "$work/rescued/STV00003.DAT" "$store/STV00003.DAT" || fail "data file not copied as is"
    [ "$(stat -c %h "$store/STV00003.DAT")" -eq 1 ] || fail "copy is a link"
    ;;
  refusals)
    # An existing folder with something in it, or a plain file, is refused.
    mkdir "$work/full" && touch "$work/full/keep" "$work/file"
    for target in "$work/full" "$work/file" "$store/rescued" "$store" "$store/../card/x"; do
      if "$quodex" salvage "$store" -o "$target" 2>"$work/err"; then fail "salvaged into $target"; fi
      grep -q -e 'not an empty folder' -e 'inside the card' "$work/err" ||
        fail "$target: says '$(cat "$work/err")'"
    done
    only "$work/full" "keep "
    only "$work" "card err file full "
    # Bad --channel-of values, and a card without data files.
    while IFS='|' read -r text value; do
      if "$quodex" salvage "$store" -o "$work/r" --channel-of "$value" 2>"$work/err"; then
        fail "--channel-of $value"
      fi
      grep -q -- "$text" "$work/err" || fail "--channel-of $value: says '$(cat "$work/err")'"
    done <<'TABLE'
as in STV00007.DAT=2|STV0007.DAT=2
as in STV00007.DAT=2|STV00001.DAT=256
as in STV00007.DAT=2|STV00001.DAT
no such data file on the card|STV00009.DAT=2
TABLE
    mkdir "$work/empty-card"
    if "$quodex" salvage "$work/empty-card" -o "$work/r" 2>"$work/err"; then fail "empty card"; fi
    grep -q 'nothing to salvage' "$work/err" || fail "empty card: says '$(cat "$work/err")'"
    [ ! -e "$work/r" ] || fail "a refused salvage left its output"
    only "$work" "card empty-card err file full "
    # An empty folder may be the target.
    mkdir "$work/r"
    "$quodex" salvage "$store" -o "$work/r/" >/dev/null
    only "$work/r" "STV00001.DAT STV00002.DAT STV00003.DAT STV00004.DAT index "
    # A FIFO in the index's place is refused at once, named, not read for ever.
    cp -a "$original" "$work/fifo-card" && chmod u+w "$work/fifo-card"
    rm "$work/fifo-card/index" && mkfifo "$work/fifo-card/index"
    set +e; timeout 5 "$quodex" salvage "$work/fifo-card" -o "$work/f" 2>"$work/err"; rc=$?; set -e
    [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "a FIFO index: exit $rc"
    grep -q 'fifo-card/index: a FIFO, not a file' "$work/err" || fail "FIFO index: says '$(cat "$work/err")'"
    [ ! -e "$work/f" ] || fail "a refused salvage left its output"
    ;;
  link)
    "$quodex" salvage "$store" -o "$work/rescued" --link >/dev/null 2>"$work/err"
    grep -q 'warning: --link: the rescued store shares its data files with the card' "$work/err" ||
      fail "no warning: $(cat "$work/err")"
    for f in "$store"/STV*.DAT; do
      [ "$(stat -c %i "$f")" = "$(stat -c %i "$work/rescued/${f##*/}")" ] || fail "${f##*/}: not a hard link"
    done
    diff <(fragments "$work/rescued") <(fragments "$original") || fail "ls --json differs"
    # Across file systems the links fail: said, and nothing left behind.
    other=$(mktemp -d -p /dev/shm 2>/dev/null || true)
    if [ -n "$other" ] && [ "$(stat -c %d "$other")" != "$(stat -c %d "$work")" ]; then
      set +e; "$quodex" salvage "$store" -o "$other/r" --link 2>"$work/err"; rc=$?; set -e
      leftovers=$(ls -A "$other"); rm -rf "$other"
      [ "$rc" -ne 0 ] || fail "--link across file systems succeeded"
      grep -q 'one file system' "$work/err" || fail "link failure says '$(cat "$work/err")'"
      [ -z "$leftovers" ] || fail "a failed salvage left $leftovers"
    else
      [ -z "$other" ] || rm -rf "$other"
      echo "skip: no second file system for the failing --link"
    fi
    ;;
  cameras)
    "$quodex" salvage "$store" -o "$work/rescued" --json >"$work/report.json"
    python3 - "$work/report.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
files = {f["file"]: (f["channel"], f["channel_from"], f["fragments"]) for f in report["files"]}
# File 1 keeps the index's channel 5 and file 3, the same camera, joins it;
# the other camera gets the lowest free channel. The frames of file 2's
# fragment with equal times, and of file 6, cut short of its trailer, are
# recovered as footage no trailer lists; file 6 recorded when file 3 did, so
# it gets a channel of its own.
assert files == {"STV00001.DAT": (5, "index", 2), "STV00002.DAT": (1, "inferred", 2),
                 "STV00003.DAT": (5, "inferred", 2), "STV00004.DAT": (1, "inferred", 2),
                 "STV00006.DAT": (2, "inferred", 2)}, files
recovered = {f["file"]: len(f["recovered"]) for f in report["files"]}
assert recovered == {"STV00001.DAT": 0, "STV00002.DAT": 1, "STV00003.DAT": 0, "STV00004.DAT": 0,
                     "STV00006.DAT": 2}, recovered
unplaced = {(u["file"], u["fragment"]): u["reason"] for u in report["not_placed"]}
assert set(unplaced) == {("STV00002.DAT", 1), ("STV00005.DAT", None), ("STV00009.DAT", None)}, unplaced
assert "no H.264 parameter sets" in unplaced[("STV00005.DAT", None)]
assert "not on the card" in unplaced[("STV00009.DAT", None)]
assert report["fragments_placed"] == 10 and report["intact_index_records"] == 1, report
PY
    [ "$("$quodex" ls "$work/rescued" --json | grep -c '"channel": 5')" -eq 4 ] || fail "channel 5"
    only "$work/rescued" "STV00001.DAT STV00002.DAT STV00003.DAT STV00004.DAT STV00006.DAT index "
    # The user names the channel of the file without parameter sets.
    "$quodex" salvage --channel-of STV00005.DAT=3 "$store" -o "$work/named" \
      --channel-of STV00001.DAT=4 >"$work/out" 2>"$work/err"
    grep -q '^STV00005.DAT *3  --channel-of ' "$work/out" || fail "--channel-of not used"
    grep -q '^STV00001.DAT *5  index ' "$work/out" || fail "the intact record gives way"
    grep -q 'STV00001.DAT=4 not used' "$work/err" || fail "no warning for the overruled --channel-of"
    [ "$("$quodex" ls "$work/named" --json | grep -c '"channel": 3')" -eq 2 ] || fail "channel 3"
    ;;
  interrupted)
    # A signal while the data files are copied, or, with --link (whose links
    # take no time), while it reports its start: exit 128 + its number,
    # nothing under RESCUED's name and no hidden half-built store. A second
    # signal during the clean-up changes nothing.
    mkdir "$work/out"
    while IFS='|' read -r signals codes sign options; do
      [ "$sign" != copying ] || sign="file:$work/out/.rescued.salvage-*/STV*"
      # shellcheck disable=SC2086  # the options are words
      rc=$(python3 "$interrupt_run" "$work/err" "$sign" "$signals" "$quodex" salvage "$store" \
        -o "$work/out/rescued" $options)
      [[ " $codes " == *" $rc "* ]] || fail "$signals $options: exit $rc"
      grep -q 'interrupted; nothing was written under the final names' "$work/err" ||
        fail "$signals: says '$(cat "$work/err")'"
      only "$work/out" ""
    done <<'TABLE'
SIGINT|130|copying|
SIGTERM|143|copying|
SIGHUP|129|copying|
SIGINT,SIGTERM|130 143|copying|
SIGHUP|129|blocked|--link
TABLE
    "$quodex" salvage "$store" -o "$work/out/rescued" >/dev/null
    only "$work/out" "rescued "
    ;;
  full_disk)
    # A full disk is said as such, naming RESCUED rather than anything of the
    # card, and leaves nothing on it: no room for the data files, then no
    # inode left for the index.
    small="$work/small"
    small_disk "$small" size=2m
    set +e; "$quodex" salvage "$store" -o "$small/rescued" >/dev/null 2>"$work/err"; rc=$?; set -e
    [ "$rc" -eq 1 ] || fail "no room for the data files: exit $rc"
    grep -q "small/rescued: cannot be written: no space left on the device (copying STV0000[1-4].DAT)" \
      "$work/err" || fail "no room: says '$(cat "$work/err")'"
    only "$small" ""
    # Room for the folder and the four data files, but not for the index.
    umount "$small" && mount -t tmpfs -o size=64m,nr_inodes=16 tmpfs "$small"
    used=$((16 - $(stat -f -c %d "$small")))
    umount "$small" && mount -t tmpfs -o "size=64m,nr_inodes=$((used + 5))" tmpfs "$small"
    set +e; "$quodex" salvage "$store" -o "$small/rescued" >/dev/null 2>"$work/err"; rc=$?; set -e
    [ "$rc" -eq 1 ] || fail "no inode for the index: exit $rc"
    grep -q "small/rescued: its index cannot be written: no space left on the device" "$work/err" ||
      fail "no inode: says '$(cat "$work/err")'"
    only "$small" ""
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
