# bash completion for smf98, smf98play and smf98split: options, their values, MIDI files.
# Installed under each program's name in bash-completion's completions folder.

# Files named like songs, and folders, for the word being completed.
_smf98_songs() {
    local IFS=$'\n'
    COMPREPLY+=($(compgen -d -- "$1"))
    COMPREPLY+=($(compgen -f -X '!*.@(mid|MID|std|STD|midi|MIDI)' -- "$1"))
}

# Any file after a prefix (wav:, log:), the prefix kept.
_smf98_files_after() {
    local IFS=$'\n' prefix=$1 word=$2 f
    for f in $(compgen -f -- "${word#"$prefix"}"); do
        [[ -d $f ]] && f+=/
        COMPREPLY+=("$prefix$f")
    done
}

# cur and prev, the word being completed and the one before it. bash splits words at
# ':' (COMP_WORDBREAKS); bash-completion's helper joins them again where it is loaded.
_smf98_words() {
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n : cur prev
    else
        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi
}

# The candidates without the part of cur up to its last ':', which bash keeps as a word.
_smf98_colon_trim() {
    declare -F __ltrim_colon_completions >/dev/null && __ltrim_colon_completions "$cur"
    return 0
}

_smf98play() {
    local cur prev
    _smf98_words
    COMPREPLY=()
    local options='--no-screen -q --quiet -o --output -p --port -l --list --soundfont --gain
        --tempo --transpose --render --reset --no-sysex --timer --board --serial --help
        --version'
    case $prev in
    -o | --output)
        case $cur in
        wav:* | log:*) _smf98_files_after "${cur:0:4}" "$cur" ;;
        synth:*) _smf98_files_after "synth:" "$cur" ;;
        *) COMPREPLY=($(compgen -W 'synth synth: alsa alsa: wav: log: none' -- "$cur")) ;;
        esac
        [[ ${COMPREPLY[0]} == *: || ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
        _smf98_colon_trim
        return 0
        ;;
    --render)
        case $cur in
        wav:* | log:*) _smf98_files_after "${cur:0:4}" "$cur" ;;
        *) COMPREPLY=($(compgen -W 'wav: log: wav:- log:-' -- "$cur")) ;;
        esac
        compopt -o nospace 2>/dev/null
        _smf98_colon_trim
        return 0
        ;;
    -p | --port)
        # The sequencer's ports as -l lists them (none without a sequencer)
        local ports
        ports=$("${COMP_WORDS[0]}" -l 2>/dev/null | awk 'NR > 1 { print $1 }')
        COMPREPLY=($(compgen -W "$ports" -- "$cur"))
        _smf98_colon_trim
        return 0
        ;;
    --reset)
        COMPREPLY=($(compgen -W 'gm gs xg none' -- "$cur"))
        return
        ;;
    --timer)
        COMPREPLY=($(compgen -W 'exact pc98' -- "$cur"))
        return
        ;;
    --soundfont)
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.@(sf2|SF2|sf3|SF3)' -- "$cur"))
        return
        ;;
    --gain | --tempo | --transpose)
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    _smf98_songs "$cur"
}

_smf98split() {
    local cur prev
    _smf98_words
    COMPREPLY=()
    case $prev in
    --format)
        COMPREPLY=($(compgen -W '0 1' -- "$cur"))
        return
        ;;
    -d)
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--format --conductor --omit-empty -v -d --help --version' -- "$cur"))
        return
    fi
    _smf98_songs "$cur"
}

_smf98() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    # One argument: r... for the serial port, or the help and the version
    ((COMP_CWORD == 1)) && COMPREPLY=($(compgen -W 'r --help --version' -- "$cur"))
}

shopt -s extglob
complete -F _smf98play -o filenames smf98play
complete -F _smf98split -o filenames smf98split
complete -F _smf98 smf98
