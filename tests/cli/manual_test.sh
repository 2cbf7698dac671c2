#!/usr/bin/env bash
# The manual pages the build writes, held against the tool's --help, and
# where installing puts them and the shells' completion.
#   manual_test.sh CASE QUODEX SAMPLE WORK MAN_DIR BUILD_DIR
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/cli_common.sh"
man_dir=$5 build=$6

# The commands quodex --help lists.
commands() { "$quodex" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ { print $1 }'; }
# The option names (-o, --output) and positionals a --help lists.
help_names() {
  "$@" --help | awk '
    /^[A-Za-z].*:$/ { section = $0; next }
    section == "Options:" && /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }
    section == "Positionals:" && /^  [A-Z]/ { print $1 }'
}
# A page's source with roff's escaped hyphens plain, read whole: grep -q
# leaving a pipe early would fail it under pipefail.
page_text() { text=$(zcat "$man_dir/$1.1.gz" | sed 's/\\-/-/g'); }

case $case_name in
  pages)
    list=$(commands)
    [ "$(wc -l <<<"$list")" -ge 10 ] || fail "quodex --help lists too few commands: $list"
    pages=(quodex)
    for command in $list; do
      pages+=("quodex-$command")
    done
    [ "$(cd "$man_dir" && ls ./*.1.gz | wc -l)" -eq ${#pages[@]} ] ||
      fail "pages for commands --help does not list: $(ls "$man_dir")"
    for page in "${pages[@]}"; do
      file=$man_dir/$page.1.gz
      [ -f "$file" ] || fail "no page $page"
      warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
      [ -z "$warnings" ] || fail "man warns on $page: $warnings"
      warnings=$(zcat "$file" | groff -man -ww -z 2>&1)
      [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
      output_has "^NAME" env MANWIDTH=80 man -l "$file" || fail "$page has no NAME"
      # The same page each time: no date or file name in it.
      args=()
      [ "$page" = quodex ] || args=("${page#quodex-}")
      cmp -s <("$quodex" --man-page "${args[@]}" | gzip -n -9) "$file" ||
        fail "$page is not what the tool writes now"
    done
    # The tool's page names every command and every page.
    page_text quodex
    for command in $list; do
      grep -q "^\\\\fB$command\\\\fR" <<<"$text" || fail "quodex(1) lacks $command"
      grep -qF "quodex-$command\\fR(1)" <<<"$text" || fail "quodex(1) does not refer to quodex-$command"
    done
    ! "$quodex" --man-page nosuch 2>/dev/null || fail "--man-page of an unknown command"
    ;;
  options)
    # Whatever --help lists, the page has, so the two cannot drift apart.
    names=$(help_names "$quodex")
    grep -qx -- --zone <<<"$names" || fail "no options read from quodex --help: $names"
    page_text quodex
    for name in $names; do
      grep -qF -- "\\fB$name\\fR" <<<"$text" || fail "quodex(1) lacks $name"
    done
    for command in $(commands); do
      names=$(help_names "$quodex" "$command")
      page_text "quodex-$command"
      grep -qx -- --help <<<"$names" || fail "no options read from quodex $command --help"
      for name in $names; do
        grep -qE -- "\\\\f[BI]$name\\\\fR" <<<"$text" ||
          fail "quodex-$command(1) lacks $name"
      done
      # The global options too, which every command takes.
      for name in --zone --progress --trace --all-fragments; do
        grep -qF -- "\\fB$name\\fR" <<<"$text" ||
          fail "quodex-$command(1) lacks the global $name"
      done
    done
    # The choices an option takes, as --help shows them.
    page_text quodex
    grep -qF 'TEXT:{auto,json,none}' <<<"$text" || fail "--progress's choices"
    # Every hyphen in the text is roff's \- (a minus, as options are typed).
    unescaped=$(zcat "$man_dir"/*.1.gz | grep -v '^\.' | grep -E '(^|[^\\])-' || true)
    [ -z "$unescaped" ] || fail "unescaped hyphens: $(head -3 <<<"$unescaped")"
    ;;
  install)
    stage=$work/stage
    cmake --install "$build" --prefix "$stage" --component tool >"$work/install.log" ||
      { cat "$work/install.log"; fail "cmake --install --component tool"; }
    for command in "" $(commands); do
      page=quodex${command:+-$command}
      [ -f "$stage/share/man/man1/$page.1.gz" ] || fail "$page.1.gz not installed"
    done
    [ "$(MANPATH=$stage/share/man man -w quodex)" = "$stage/share/man/man1/quodex.1.gz" ] ||
      fail "man -w quodex: $(MANPATH=$stage/share/man man -w quodex 2>&1)"
    [ "$(MANPATH=$stage/share/man man -w quodex-export)" = "$stage/share/man/man1/quodex-export.1.gz" ] ||
      fail "man -w quodex-export"
    [ -f "$stage/share/bash-completion/completions/quodex" ] || fail "bash completion not installed"
    [ -f "$stage/share/zsh/vendor-completions/_quodex" ] || fail "zsh completion not installed"
    ;;
  *) fail "unknown case $case_name" ;;
esac
