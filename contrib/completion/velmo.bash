# bash completion for velmo: its options, the drive letters, and image files by extension.
_velmo() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    local images='@(img|ima|imz|dsk|vfd|flp|bin|raw|imd|IMG|IMA|DSK|VFD|FLP|BIN|RAW|IMD)'
    local options='--disk --folder --geometry --memory --read-only --dry-run --output
        --backup --no-backup --restore --report --verdict --each --files-from --null --jobs
        --batch --console --quiet --help --version -h -V'

    case $prev in
        --disk)
            # X=IMAGE: a letter first, then the image.
            if [[ $cur == [A-Da-d]=* ]]; then
                local letter=${cur%%=*}
                COMPREPLY=($(compgen -f -X "!*.$images" -- "${cur#*=}"))
                COMPREPLY=("${COMPREPLY[@]/#/$letter=}")
                compopt -o filenames 2>/dev/null
            else
                COMPREPLY=($(compgen -W 'A= B= C= D=' -- "$cur"))
                compopt -o nospace 2>/dev/null
            fi
            return
            ;;
        --folder)
            if [[ $cur == [A-Ia-i]=* ]]; then
                local letter=${cur%%=*}
                COMPREPLY=($(compgen -d -- "${cur#*=}"))
                COMPREPLY=("${COMPREPLY[@]/#/$letter=}")
                compopt -o filenames 2>/dev/null
            else
                COMPREPLY=($(compgen -W 'A= B= C= D= E= F= G= H= I=' -- "$cur"))
                compopt -o nospace 2>/dev/null
            fi
            return
            ;;
        --geometry)
            COMPREPLY=($(compgen -W 'A= B= C= D=' -- "$cur"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --memory)
            COMPREPLY=($(compgen -f -- "$cur") $(compgen -W 'gdb:localhost:1234' -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        --output | --backup | --restore)
            COMPREPLY=($(compgen -d -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        --report | --files-from)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        --console)
            COMPREPLY=($(compgen -W 'terminal cp437 plain' -- "$cur"))
            return
            ;;
        --jobs)
            COMPREPLY=($(compgen -W "0 $(nproc 2>/dev/null)" -- "$cur"))
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # A drive: a letter, a folder, or an image file.
    COMPREPLY=($(compgen -W 'A: B: C: D: E: F: G: H: I:' -- "$cur")
        $(compgen -d -- "$cur") $(compgen -f -X "!*.$images" -- "$cur"))
    compopt -o filenames 2>/dev/null
}
shopt -q extglob || shopt -s extglob
complete -F _velmo velmo
