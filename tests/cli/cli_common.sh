# Shared by the tool's command-line tests; sourced after case_name, quodex,
# sample, work and store are set. Checks on exit that the store is unchanged.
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
if [ "$case_name" = untouched ]; then
  # A copy of its own, back-dated, so that a write would show in the times too.
  cp -a "$store" "$work/store"
  store="$work/store"
  find "$store" -exec touch -d '-1 day' {} +
fi
# Every entry under the store, hidden ones and folders too: contents, size,
# modification time; an added file shows as a line more.
snapshot() {
  (cd "$store" && find . -type f -exec sha256sum {} + | sort &&
    find . -printf '%p %y %s %T@\n' | sort)
}
before=$(snapshot)
trap '[ "$(snapshot)" = "$before" ] || { echo "FAIL: the store changed" >&2; exit 1; }' EXIT

day1_ch1="$store\\20210125\\1611561600.dat"
frag1=("$day1_ch1" --channel 1)  # both channels recorded under that path

# Video packet time stamps of a container, in microseconds from its start.
container_pts() {
  ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$1" |
    awk '{ printf "%d\n", $1 * 1000000 + 0.5 }'
}
# The store's video time stamps of a fragment, from the same origin.
store_pts() {
  "$quodex" frames "$store" "$@" | awk -F', ' '/^video/ { print $2 }' |
    awk 'NR == 1 { origin = $1 } { print $1 - origin }'
}
# Video packets ffprobe counts in a file.
video_packets() {
  ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$1"
}
stream_codec() { ffprobe -v error -select_streams "$2" -show_entries stream=codec_name -of csv=p=0 "$1"; }
decoded_hashes() { ffmpeg -v error -i "$1" -map 0:v -f framemd5 - | grep -v '^#' | awk -F, '{ print $6 }'; }

# Runs a command with stderr on a pseudo-terminal and keeps what it drew in
# FILE; false, after saying so, where no pseudo-terminal can be had.
on_terminal() { # FILE COMMAND...
  local file=$1 rc=0
  shift
  python3 "$(dirname "${BASH_SOURCE[0]}")/cli_checks.py" bar-on-terminal "$@" >"$file" || rc=$?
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
