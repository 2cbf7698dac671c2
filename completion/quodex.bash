# bash completion for quodex. The tool itself says what may come next
# ("quodex __complete WORD..."), so commands and options match the installed
# tool.

_quodex() {
  local tool=${COMP_WORDS[0]}
  [[ $tool == */* && -x $tool ]] || tool=quodex
  local cur=${COMP_WORDS[COMP_CWORD]}
  [[ $cur == = ]] && cur=
  local IFS=$'\n'
  local -a answer
  answer=($("$tool" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)) || return 0
  case ${answer[0]-} in
    files)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      ;;
    folders)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      ;;
    words)
      COMPREPLY=("${answer[@]:1}")
      ;;
  esac
  return 0
}

complete -F _quodex quodex
