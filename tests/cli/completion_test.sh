#!/usr/bin/env bash
# The shells' completion scripts: bash's function called as bash calls it,
# on the sample store; zsh's parsed and its function run with compadd
# stubbed.
#   completion_test.sh CASE QUODEX SAMPLE WORK COMPLETION_DIR
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
scripts=$5
PATH=$(dirname "$quodex"):$PATH

# The words bash offers for the command line WORD..., the last being completed.
completions() {
  local COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMPREPLY=()
  _quodex
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
}
# Fails unless bash offers exactly EXPECTED (lines) for WORD....
offers() { # EXPECTED WORD...
  local expected=$1 got
  shift
  got=$(completions "$@")
  [ "$got" = "$expected" ] || fail "'$*' completes to '$got', not '$expected'"
}

case $case_name in
  bash)
    # shellcheck source=/dev/null
    source "$scripts/quodex.bash"
    [ "$(complete -p quodex)" = "complete -F _quodex quodex" ] || fail "complete -p quodex"
    offers export quodex ex
    offers --gps quodex export --gp
    offers --output quodex export "$store" --ou
    offers --json quodex --zone Europe/Berlin ls "$store" --js
    offers "$(printf 'auto\njson\nnone')" quodex --progress ""
    offers "$(printf 'metric\nimperial')" quodex play "$store" --units ""
    # Every command --help lists, and nothing else.
    offers "$("$quodex" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ { print $1 }')" \
      quodex ""
    # A command's options and the global ones; --version is the tool's alone.
    got=$(completions quodex ls "$store" --)
    for name in --help --channel --json --zone --progress --trace --all-fragments; do
      grep -qx -- "$name" <<<"$got" || fail "quodex ls -- does not offer $name: $got"
    done
    ! grep -q -- --gps <<<"$got" || fail "quodex ls -- offers export's --gps"
    ! grep -q -- --version <<<"$got" || fail "quodex ls -- offers --version"
    # Fragment ids: those ls lists, each once.
    ids=$("$quodex" ls "$store" | awk 'NR > 2 { print $1 }' | awk '!seen[$0]++')
    [ "$(wc -l <<<"$ids")" -ge 2 ] || fail "the sample store lists too few ids: $ids"
    offers "$ids" quodex info "$store" 2021
    offers "$(grep '^20210125/08' <<<"$ids")" quodex export "$store" 20210125/08
    offers "" quodex info "$work/no-store" 2021
    # Zones, also after the '=' that bash splits off.
    for line in "quodex ls ROOT --zone Europe/Be" "quodex ls ROOT --zone = Europe/Be" \
      "quodex --zone Europe/Be"; do
      read -ra words <<<"$line"
      got=$(completions "${words[@]}")
      grep -qx Europe/Berlin <<<"$got" || fail "'$line' does not offer Europe/Berlin: $got"
      ! grep -qv '^Europe/Be' <<<"$got" || fail "'$line' offers $got"
    done
    # ROOT is a folder; an output may be any file; a number is not listed.
    mkdir "$work/pick" "$work/pick/alpha_dir" && touch "$work/pick/alpha_file"
    cd "$work/pick"
    offers alpha_dir quodex days al
    offers "$(printf 'alpha_dir\nalpha_file')" quodex export "$store" -o al
    offers "" quodex ls "$store" --channel ""
    ;;
  zsh)
    command -v zsh >/dev/null || fail "zsh is not installed (scripts/install-deps)"
    zsh -n "$scripts/_quodex" || fail "zsh cannot parse _quodex"
    head -1 "$scripts/_quodex" | grep -qx '#compdef quodex' || fail "_quodex lacks #compdef"
    # The function run outside a completion widget, with compadd and _files
    # printing what they are given.
    zsh_offers() { # EXPECTED WORD...
      local got
      got=$(zsh -f -c 'compadd() { [[ $1 == -- ]] && shift; print -l -- "$@"; }
        _files() { print -- "_files $*"; }
        script=$1; shift; words=("$@"); CURRENT=$#; source "$script"' zsh "$scripts/_quodex" "${@:2}")
      [ "$got" = "$1" ] || fail "zsh: '${*:2}' completes to '$got', not '$1'"
    }
    zsh_offers --gps quodex export --gp
    ids=$("$quodex" ls "$store" | awk 'NR > 2 { print $1 }' | awk '!seen[$0]++')
    zsh_offers "$ids" quodex info "$store" 2021
    zsh_offers "$(printf -- '--zone=Europe/Belfast\n--zone=Europe/Belgrade\n--zone=Europe/Berlin')" \
      quodex ls "$store" --zone=Europe/Be
    zsh_offers "_files -/" quodex days ""
    zsh_offers "_files " quodex export "$store" -o ""
    ;;
  *) fail "unknown case $case_name" ;;
esac
