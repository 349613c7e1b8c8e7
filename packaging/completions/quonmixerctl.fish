# fish completion for quonmixerctl. Application, device and scene names come from the running
# mixer (quonmixerctl complete …), so they are offered only while one runs.
set -l commands list get set mute unmute toggle solo pan eq route lock ceiling master output scene panic mute-all unmute-all watch
set -l app_commands get set mute unmute toggle solo pan eq route lock ceiling

complete -c quonmixerctl -f
complete -c quonmixerctl -n "not __fish_seen_subcommand_from $commands" -a "$commands"
complete -c quonmixerctl -n "not __fish_seen_subcommand_from $commands" -l help -d 'print a summary'
complete -c quonmixerctl -n "not __fish_seen_subcommand_from $commands" -l version -d 'print the version'
complete -c quonmixerctl -n "__fish_seen_subcommand_from $app_commands; and test (count (commandline -opc)) -eq 2" \
    -a '(quonmixerctl complete apps 2>/dev/null)'
complete -c quonmixerctl -n "__fish_seen_subcommand_from eq; and test (count (commandline -opc)) -eq 3" \
    -a '(quonmixerctl complete presets 2>/dev/null)'
complete -c quonmixerctl -n "__fish_seen_subcommand_from route; and test (count (commandline -opc)) -eq 3" \
    -a 'default (quonmixerctl complete devices 2>/dev/null)'
complete -c quonmixerctl -n "__fish_seen_subcommand_from pan; and test (count (commandline -opc)) -eq 3" -a 'left centre right'
complete -c quonmixerctl -n "__fish_seen_subcommand_from output; and test (count (commandline -opc)) -eq 2" \
    -a '(quonmixerctl complete devices 2>/dev/null)'
complete -c quonmixerctl -n "__fish_seen_subcommand_from scene; and test (count (commandline -opc)) -eq 2" \
    -a 'list recall save delete'
complete -c quonmixerctl -n "__fish_seen_subcommand_from recall delete; and test (count (commandline -opc)) -eq 3" \
    -a '(quonmixerctl complete scenes 2>/dev/null)'
complete -c quonmixerctl -n "__fish_seen_subcommand_from list get" -l json -d 'JSON output'
complete -c quonmixerctl -n "__fish_seen_subcommand_from watch" -l json -d 'one JSON object per line'
complete -c quonmixerctl -n "__fish_seen_subcommand_from watch" -l waybar -d 'one Waybar custom-module line per change'
complete -c quonmixerctl -n "__fish_seen_subcommand_from lock; and test (count (commandline -opc)) -eq 3" -a 'on off'
complete -c quonmixerctl -n "__fish_seen_subcommand_from ceiling; and test (count (commandline -opc)) -eq 3" -a 'off'
