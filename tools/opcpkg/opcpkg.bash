# bash completion for opcpkg
#
# Commands, their options, and part names read from the package with
# `opcpkg ls --names` where a PART is expected. It uses the helpers of the
# bash-completion package when they are there and plain complete/compgen
# when they are not, so that sourcing this file from ~/.bashrc is enough.

# The part names of a package, one a line, without their leading "/".
_opcpkg_parts() {
    local package=$1
    [[ -f $package ]] || return
    opcpkg ls --names "$package" 2>/dev/null | sed 's|^/||'
}

# The word being completed as the name it stands for: backslashes and an
# opening quote taken away.
_opcpkg_dequote() {
    local word=$1
    case $word in
        \'*) word=${word#\'} ;;
        \"*) word=${word#\"} ;;
        *) word=${word//\\/} ;;
    esac
    printf '%s' "$word"
}

# Sets COMPREPLY to the part names of the package that start with the word
# being completed, written as the shell needs them: a name with a space or
# another special character quoted, with a leading "/" when the word has one.
_opcpkg_complete_parts() {
    local package=$1 word
    word=$(_opcpkg_dequote "$cur")
    local slash=""
    if [[ $word == /* ]]; then
        slash="/"
        word=${word#/}
    fi
    local quote=""
    case $cur in
        \'*) quote="'" ;;
        \"*) quote='"' ;;
    esac
    COMPREPLY=()
    local name quoted
    while IFS= read -r name; do
        [[ $name == "$word"* ]] || continue
        if [[ -n $quote ]]; then
            # Inside an open quote the name goes as it is.
            COMPREPLY+=("$quote$slash$name")
        else
            printf -v quoted '%q' "$slash$name"
            # Brackets are left alone: "[Content_Types].xml" reads better,
            # and a glob that matches no file stays as it is written.
            quoted=${quoted//\\[/[}
            quoted=${quoted//\\]/]}
            COMPREPLY+=("$quoted")
        fi
    done < <(_opcpkg_parts "$package")
}

# Local files, or folders with -d: bash-completion's _filedir when it is
# there, else compgen.
_opcpkg_files() {
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
        return
    fi
    local IFS=$'\n'
    if [[ $1 == -d ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    # Names with spaces are quoted by bash, folders get their "/".
    compopt -o filenames 2>/dev/null
}

_opcpkg() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=""
        ((cword > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi

    local commands=" ls info rels types cat verify extract diff put rm mv pack help "
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local command=${words[1]}
    local options=""
    case $command in
        ls) options="--json --names" ;;
        info | rels | types) options="--json" ;;
        verify) options="--strict --json --quiet --verbose" ;;
        extract) options="--overwrite --skip-existing --verbose" ;;
        diff) options="--xml --json --quiet" ;;
        put) options="--content-type --level --store --threads --force --backup" ;;
        rm) options="--prune --force --backup" ;;
        mv) options="--backup --force" ;;
        pack) options="--exclude --level --store --threads --backup --force" ;;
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
        --threads)
            COMPREPLY=($(compgen -W "0 1 2 4 8" -- "$cur"))
            return
            ;;
        --backup | --content-type | --exclude)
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
    local package
    package=$(_opcpkg_dequote "${operands[0]}")

    case $command in
        pack)
            if ((position == 0)); then
                _opcpkg_files -d
            else
                _opcpkg_files
            fi
            ;;
        extract)
            if ((position == 1)); then
                _opcpkg_files -d
            elif ((position >= 2)); then
                _opcpkg_complete_parts "$package"
            else
                _opcpkg_files
            fi
            ;;
        put)
            # PKG, then PART FILE pairs.
            if ((position >= 1 && position % 2 == 1)); then
                _opcpkg_complete_parts "$package"
            else
                _opcpkg_files
            fi
            ;;
        info)
            if ((position == 1)); then
                _opcpkg_complete_parts "$package"
            elif ((position == 0)); then
                _opcpkg_files
            fi
            ;;
        ls | cat | rm | rels | mv)
            # mv's NEWNAME is a part name too: most often a part's own
            # folder and name, edited.
            if ((position >= 1)); then
                _opcpkg_complete_parts "$package"
            else
                _opcpkg_files
            fi
            ;;
        *)
            _opcpkg_files
            ;;
    esac
} &&
    complete -F _opcpkg opcpkg
