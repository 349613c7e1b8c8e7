# bash completion for quonmixerctl. Application, device and scene names come from the running
# mixer (quonmixerctl complete …), so they are offered only while one runs.
_quonmixerctl() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="list get set mute unmute toggle solo pan eq route lock ceiling master output scene panic mute-all unmute-all watch"
  local IFS=$'\n'
  if ((cword == 1)); then
    IFS=' ' read -r -a COMPREPLY <<<"$(compgen -W "$commands --help --version" -- "$cur")"
    return
  fi
  local command=${words[1]}
  case $command in
  get | set | mute | unmute | toggle | solo | pan | eq | route | lock | ceiling)
    if ((cword == 2)); then
      COMPREPLY=($(compgen -W "$(quonmixerctl complete apps 2>/dev/null)" -- "$cur"))
    elif ((cword == 3)); then
      case $command in
      eq) COMPREPLY=($(compgen -W "$(quonmixerctl complete presets 2>/dev/null)" -- "$cur")) ;;
      route) COMPREPLY=($(compgen -W "default"$'\n'"$(quonmixerctl complete devices 2>/dev/null)" -- "$cur")) ;;
      pan) COMPREPLY=($(compgen -W $'left\ncentre\nright' -- "$cur")) ;;
      get) COMPREPLY=($(compgen -W "--json" -- "$cur")) ;;
      lock) COMPREPLY=($(compgen -W $'on\noff' -- "$cur")) ;;
      ceiling) COMPREPLY=($(compgen -W "off" -- "$cur")) ;;
      esac
    fi
    ;;
  output)
    ((cword == 2)) && COMPREPLY=($(compgen -W "$(quonmixerctl complete devices 2>/dev/null)" -- "$cur"))
    ;;
  scene)
    if ((cword == 2)); then
      COMPREPLY=($(compgen -W $'list\nrecall\nsave\ndelete' -- "$cur"))
    elif ((cword == 3)) && [[ $prev == recall || $prev == delete ]]; then
      COMPREPLY=($(compgen -W "$(quonmixerctl complete scenes 2>/dev/null)" -- "$cur"))
    fi
    ;;
  list) COMPREPLY=($(compgen -W "--json" -- "$cur")) ;;
  watch) COMPREPLY=($(compgen -W $'--json\n--waybar' -- "$cur")) ;;
  esac
  # Names with spaces stay one word.
  local i
  for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$(printf '%q' "${COMPREPLY[i]}"); done
}
complete -F _quonmixerctl quonmixerctl
