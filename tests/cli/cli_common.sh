# shellcheck shell=bash
# The prelude of the tool's command-line tests, sourced first by each:
#   SCRIPT CASE QUODEX SAMPLE WORK [MORE...]
# sets case_name, quodex, sample, work (emptied) and store (the sample's, unless
# the script puts another in place); the script calls store_ready once its
# store is there.
set -euo pipefail
# shellcheck disable=SC2034  # for the scripts
case_name=$1 quodex=$2 sample=$3 work=$4
store="$sample/store"
checks="$(dirname "${BASH_SOURCE[0]}")/cli_checks.py"
export TZ=UTC
rm -rf "$work" && mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
# Whether the whole output of COMMAND holds PATTERN. The output is read to its
# end first: grep -q leaving a pipe early kills a writer that is not done with
# SIGPIPE, and pipefail then fails the check now and then.
output_has() { # PATTERN COMMAND...
  local pattern=$1 output
  shift
  output=$("$@") || return 1
  grep -q -- "$pattern" <<<"$output"
}
# Every entry under the store, hidden ones and folders too: contents, size,
# modification time; an added file shows as a line more.
snapshot() {
  (cd "$store" && find . -type f -exec sha256sum {} + | sort &&
    find . -printf '%p %y %s %T@\n' | sort)
}
store_unchanged() { [ "$(snapshot)" = "$before" ] || { echo "FAIL: the store changed" >&2; exit 1; }; }
# Once $store is in place: its first fragment named, and on exit a check that
# nothing in it changed.
store_ready() {
  day1_ch1="$store\\20210125\\1611561600.dat"
  # shellcheck disable=SC2034  # for the scripts
  frag1=("$day1_ch1" --channel 1)  # both channels recorded under that path
  before=$(snapshot)
  trap store_unchanged EXIT
}

# ENTRIES of FILE ("-": standard input) as ffprobe prints them in CSV, of the
# streams STREAMS selects ("" for all); OPTIONs go to ffprobe as they are.
probe() { # FILE STREAMS ENTRIES [OPTION...]
  local file=$1 streams=$2 entries=$3 options=(-v error)
  shift 3
  [ -z "$streams" ] || options+=(-select_streams "$streams")
  # Packets are read and counted only where the count is asked for.
  [[ $entries != *nb_read_packets* ]] || options+=(-count_packets)
  ffprobe "${options[@]}" "$@" -show_entries "$entries" -of csv=p=0 "$file"
}
# Video packet time stamps of a container, in microseconds from its start.
container_pts() { probe "$1" v packet=pts_time | awk '{ printf "%d\n", $1 * 1000000 + 0.5 }'; }
# The store's video time stamps of a fragment, from the same origin.
store_pts() {
  "$quodex" frames "$store" "$@" | awk -F', ' '/^video/ { print $2 }' |
    awk 'NR == 1 { origin = $1 } { print $1 - origin }'
}
# Video packets ffprobe counts in a file.
video_packets() { probe "$1" v stream=nb_read_packets; }
stream_codec() { probe "$1" "$2" stream=codec_name; }
decoded_hashes() { ffmpeg -v error -i "$1" -map 0:v -f framemd5 - | grep -v '^#' | awk -F, '{ print $6 }'; }
json_field() { python3 -c 'import json, sys; print(eval("json.load(open(sys.argv[1]))" + sys.argv[2]))' "$@"; }

# Runs a command with stderr on a pseudo-terminal and keeps what it drew in
# FILE; false, after saying so, where no pseudo-terminal can be had.
on_terminal() { # FILE COMMAND...
  local file=$1 rc=0
  shift
  python3 "$checks" bar-on-terminal "$@" >"$file" || rc=$?
  [ "$rc" -ne 77 ] || { echo "skip: no pseudo-terminal for the progress bar"; return 1; }
  [ "$rc" -eq 0 ] || fail "progress bar run: $*"
}
# QUODEX ARGS... must exit 2 and say TEXT on stderr (kept in $work/err).
expect_usage_error() { # TEXT ARGS...
  local text=$1 rc=0
  shift
  "$quodex" "$@" >/dev/null 2>"$work/err" || rc=$?
  [ "$rc" -eq 2 ] || fail "$*: exit $rc"
  grep -q -- "$text" "$work/err" || fail "$*: says '$(cat "$work/err")'"
}

# A small tmpfs at DIR with the mount OPTIONS, for a full disk, unmounted when
# the case ends; the case is skipped where mounting is not permitted.
small_disk() { # DIR OPTIONS
  mkdir "$1"
  if ! mount -t tmpfs -o "$2" tmpfs "$1" 2>/dev/null; then
    echo "skip: no permission to mount a small tmpfs"
    exit 0
  fi
  small_disk_at=$1
  trap 'umount "$small_disk_at"; store_unchanged' EXIT
}

# A power cut after the first fragment of DATA: its trailer counts one
# fragment and the index's record of channel 1 ends where that one ends, so
# the footage after it is unlisted.
power_cut_after_first() { # DATA INDEX
  python3 - "$1" "$2" <<'PY'
import os, struct, sys
data, index = sys.argv[1], sys.argv[2]
with open(data, "r+b") as f:
    region = os.path.getsize(data) - 0x100000
    f.seek(region + 20 + 4)
    end = struct.unpack("<I", f.read(4))[0]
    f.seek(region + 2)
    f.write(struct.pack("<H", 1))
with open(index, "r+b") as f:
    records = f.read()
    for at in range(0, len(records) - 19, 20):
        if struct.unpack_from("<i", records, at + 4)[0] == 1:
            f.seek(at + 16)
            f.write(struct.pack("<I", end))
PY
}
