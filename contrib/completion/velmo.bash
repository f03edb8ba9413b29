# bash completion for velmo: its options, the drive letters, and image files by extension.
# It works with the bash-completion package's helpers when they are loaded, and without them;
# it changes no shell option of the user's.

# The extensions of the files velmo takes as drives: raw images, ImageDisk files, virtual
# machine disks, archives and compressed files (lower case; any case matches).
_velmo_image_extensions='img|ima|imz|dsk|vfd|flp|bin|raw|imd|qcow2|qcow|vmdk|vdi|vhd|vhdx|zip|7z|tar|tgz|gz|bz2|tbz|tbz2|xz|txz|lzma|zst|lzh|lha'

# A word as the user typed it, its quotes and backslashes taken off (a quote left open
# too): what a file name must begin with.
_velmo_dequote() {
    local word=$1 plain='' quote='' c i
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ $quote == "'" ]]; then
            [[ $c == "'" ]] && quote='' || plain+=$c
        elif [[ $c == '\' ]] && ((i + 1 < ${#word})); then
            i=$((i + 1))
            plain+=${word:i:1}
        elif [[ -z $quote && ( $c == "'" || $c == '"' ) ]]; then
            quote=$c
        elif [[ $quote == '"' && $c == '"' ]]; then
            quote=''
        else
            plain+=$c
        fi
    done
    printf '%s' "$plain"
}

# The current word and the one before it, whole: bash splits "C=disk.img" and "gdb:host" at the
# characters of COMP_WORDBREAKS, and the parts it split with no blank between them are glued
# back here. Sets cur and prev.
_velmo_words() {
    local -a words=()
    local i word blank line=${COMP_LINE:0:COMP_POINT}
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        blank=''
        while [[ $line == [[:space:]]* ]]; do
            line=${line:1}
            blank=1
        done
        line=${line:${#word}}
        if ((i > 1)) && [[ -z $blank ]]; then
            words[${#words[@]} - 1]+=$word
        else
            words+=("$word")
        fi
    done
    cur=${words[${#words[@]} - 1]}
    prev=''
    if ((${#words[@]} > 1)); then
        prev=${words[${#words[@]} - 2]}
    fi
}

# COMPREPLY from lines of whole words, each cut to what bash's own current word replaces.
_velmo_reply() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line ]] && COMPREPLY+=("${line:_velmo_cut}")
    done
}

# The folders, and the files with a drive's extension, whose names begin with $1.
_velmo_images() {
    local name
    compgen -d -- "$1"
    while IFS= read -r name; do
        if [[ ! -d $name && ${name,,} =~ \.(${_velmo_image_extensions})$ ]]; then
            printf '%s\n' "$name"
        fi
    done < <(compgen -f -- "$1")
}

# The values of --disk (images) or --folder (folders) whose path begins with $3, each after
# the prefix $2 ("C=").
_velmo_values() {
    local path
    while IFS= read -r path; do
        [[ -n $path ]] && printf '%s\n' "$2$path"
    done < <(if [[ $1 == --disk ]]; then _velmo_images "$3"; else compgen -d -- "$3"; fi)
}

_velmo() {
    local cur prev _velmo_cut=0
    # The bash-completion package's own split, with = and : kept within a word, when it is
    # there; velmo's otherwise.
    if declare -F _init_completion >/dev/null 2>&1; then
        local words cword
        _init_completion -n '=:' || return
    else
        _velmo_words
    fi
    local options='--disk --folder --geometry --memory --read-only --dry-run --output
        --backup --no-backup --restore --report --verdict --each --files-from --null --jobs
        --batch --console --quiet --help --version -h -V'
    local typed own
    typed=$(_velmo_dequote "$cur")
    own=$(_velmo_dequote "${COMP_WORDS[COMP_CWORD]}")
    _velmo_cut=$((${#typed} - ${#own}))
    ((_velmo_cut < 0)) && _velmo_cut=0

    case $prev in
        --disk | --folder)
            # X=PATH: a letter first, then the image or the folder.
            local letters='A= B= C= D='
            [[ $prev == --folder ]] && letters='A= B= C= D= E= F= G= H= I='
            if [[ $typed == [A-Ia-i]=* ]]; then
                _velmo_reply < <(_velmo_values "$prev" "${typed%%=*}=" "${typed#*=}")
                compopt -o filenames 2>/dev/null
            else
                _velmo_reply < <(compgen -W "$letters" -- "$typed")
                compopt -o nospace 2>/dev/null
            fi
            return
            ;;
        --geometry)
            _velmo_reply < <(compgen -W 'A= B= C= D=' -- "$typed")
            compopt -o nospace 2>/dev/null
            return
            ;;
        --memory)
            # A file, or a GDB stub (no file name: bash would quote its colons).
            local files
            files=$(compgen -f -- "$typed")
            _velmo_reply < <([[ -n $files ]] && printf '%s\n' "$files"; compgen -W 'gdb:localhost:1234' -- "$typed")
            [[ -n $files ]] && compopt -o filenames 2>/dev/null
            return
            ;;
        --output | --backup | --restore)
            _velmo_reply < <(compgen -d -- "$typed")
            compopt -o filenames 2>/dev/null
            return
            ;;
        --report | --files-from)
            _velmo_reply < <(compgen -f -- "$typed")
            compopt -o filenames 2>/dev/null
            return
            ;;
        --console)
            _velmo_reply < <(compgen -W 'terminal cp437 plain' -- "$typed")
            return
            ;;
        --jobs)
            _velmo_reply < <(compgen -W "0 $(nproc 2>/dev/null)" -- "$typed")
            return
            ;;
    esac

    if [[ $typed == -* ]]; then
        _velmo_reply < <(compgen -W "$options" -- "$typed")
        return
    fi
    # A drive: a letter, a folder, or an image file; the letters alone are no file names, whose
    # colon bash would quote.
    local files
    files=$(_velmo_images "$typed")
    _velmo_reply < <(compgen -W 'A: B: C: D: E: F: G: H: I:' -- "$typed"; [[ -n $files ]] && printf '%s\n' "$files")
    [[ -n $files ]] && compopt -o filenames 2>/dev/null
    return 0
}
complete -F _velmo velmo
