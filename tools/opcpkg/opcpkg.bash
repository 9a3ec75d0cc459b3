# bash completion for opcpkg
#
# Commands, their options, and part names read from the package with
# `opcpkg ls --json` where a PART is expected.

_opcpkg_parts() {
    local package=$1
    [[ -f $package ]] || return
    opcpkg ls --json "$package" 2>/dev/null |
        sed -n 's/^ *{"name": "\/\([^"]*\)".*/\1/p'
}

_opcpkg() {
    local cur prev words cword
    _init_completion || return

    local commands=" ls rels types cat verify extract diff put rm mv pack help "
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local command=${words[1]}
    local options=""
    case $command in
        ls | rels | types) options="--json" ;;
        verify) options="--strict" ;;
        diff) options="--xml" ;;
        put) options="--content-type --level --store --threads --force --backup" ;;
        rm) options="--prune --force --backup" ;;
        mv) options="--backup" ;;
        pack) options="--exclude --level --store --threads --backup" ;;
        help)
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            return
            ;;
    esac

    case $prev in
        --level)
            COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$cur"))
            return
            ;;
        --backup | --content-type | --exclude | --threads)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
        return
    fi

    # The operands, options and their values left out.
    local operands=() i
    for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
            --backup | --content-type | --exclude | --level | --threads) ((i++)) ;;
            -*) ;;
            *) operands+=("${words[i]}") ;;
        esac
    done
    local position=${#operands[@]}

    case $command in
        pack)
            if ((position == 0)); then
                _filedir -d
            else
                _filedir
            fi
            ;;
        extract)
            if ((position == 1)); then
                _filedir -d
            elif ((position >= 2)); then
                COMPREPLY=($(compgen -W "$(_opcpkg_parts "${operands[0]}")" -- "$cur"))
            else
                _filedir
            fi
            ;;
        put)
            # PKG, then PART FILE pairs.
            if ((position >= 1 && position % 2 == 1)); then
                COMPREPLY=($(compgen -W "$(_opcpkg_parts "${operands[0]}")" -- "$cur"))
            else
                _filedir
            fi
            ;;
        cat | rm | rels | mv)
            if ((position >= 1)) && ! [[ $command == mv && position -ge 2 ]]; then
                COMPREPLY=($(compgen -W "$(_opcpkg_parts "${operands[0]}")" -- "$cur"))
            else
                _filedir
            fi
            ;;
        *)
            _filedir
            ;;
    esac
} &&
    complete -F _opcpkg opcpkg
