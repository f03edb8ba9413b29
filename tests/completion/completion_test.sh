#!/usr/bin/env bash
# The bash completion of velmo, driven as a user drives it: an interactive bash in tmux, with
# bash's own COMP_WORDBREAKS, the words typed and Tab (or M-*, which inserts every completion)
# pressed, and the command line on the screen compared with what the user should get. Once
# with the bash-completion package's helpers loaded (when it is installed), once without.
set -uo pipefail
completion=${1:?usage: completion_test.sh PATH/velmo.bash}
completion=$(realpath "$completion")
command -v tmux >/dev/null || { echo "tmux is needed"; exit 1; }
work=$(mktemp -d)
socket="$work/tmux.socket"
trap 'tmux -S "$socket" kill-server 2>/dev/null; rm -rf -- "$work"' EXIT
cd "$work" || exit 1
mkdir -p files/games files/sea files/home
cd files || exit 1
touch disk.img floppy.IMA notes.txt games/hd.img 'my disk.img' hd.qcow2 pack.zip sample.img \
    old.VHDX tape.tar.xz
failures=0

# The last line of the screen that holds the prompt, without it (tmux gives no blanks at the
# end of a line, so a completion's closing blank is not seen).
command_line() {
    tmux -S "$socket" capture-pane -p -t velmo | grep '^\$' | tail -n 1 | sed 's/^\$ \{0,1\}//'
}

# Types the words and then the keys; prints the command line once it reads as wanted (or as it
# stands after five seconds), and clears it for the next case.
typed() {
    local words=$1 keys=$2 want=${3%"${3##*[! ]}"} line='' i
    tmux -S "$socket" send-keys -t velmo -l "$words"
    tmux -S "$socket" send-keys -t velmo "$keys"
    for ((i = 0; i < 50; i++)); do
        line=$(command_line)
        [[ $line == "$want" ]] && break
        sleep 0.1
    done
    tmux -S "$socket" send-keys -t velmo C-c
    for ((i = 0; i < 50; i++)); do
        [[ -z $(command_line) ]] && break
        sleep 0.1
    done
    printf '%s' "$line"
}

expect() {
    local what=$1 got=$2 want=$3
    if [[ $got != "$want" ]]; then
        echo "FAIL ($mode): $what: got '$got', want '$want'"
        failures=$((failures + 1))
    else
        echo "ok ($mode): $what"
    fi
}

# An interactive bash with no start files of the user's; $1 is sourced first (or nothing).
start_bash() {
    local helpers=$1
    cat >"$work/rc" <<EOF
PS1='\$ '
${helpers:+source '$helpers'}
source '$completion'
cd '$work/files'
EOF
    tmux -S "$socket" kill-server 2>/dev/null
    env -i HOME="$work/files/home" TERM=xterm PATH="$PATH" \
        tmux -S "$socket" -f /dev/null new-session -d -s velmo -x 250 -y 50 \
        "bash --noprofile --rcfile '$work/rc' -i"
    local i
    for ((i = 0; i < 50; i++)); do
        [[ $(tmux -S "$socket" capture-pane -p -t velmo 2>/dev/null | grep -c '^\$') -gt 0 ]] && return 0
        sleep 0.1
    done
    echo "FAIL ($mode): bash did not start"
    failures=$((failures + 1))
}

run_cases() {
    local all_options
    all_options=$(printf '%s\n' --disk --folder --geometry --memory --read-only --dry-run \
        --output --backup --no-backup --restore --report --verdict --each --files-from --null \
        --jobs --batch --console --quiet --help --version -h -V | LC_ALL=C sort | tr '\n' ' ')
    local cases=(
        "an option by its start|velmo --con|Tab|velmo --console "
        "the console modes|velmo --console |M-*|velmo --console cp437 plain terminal "
        "the letters of --disk|velmo --disk |M-*|velmo --disk A= B= C= D= "
        "the images of --disk, past the = bash breaks at|velmo --disk C=d|Tab|velmo --disk C=disk.img "
        "an image with a blank in its name, after =|velmo --disk C=my|Tab|velmo --disk C=my\\ disk.img "
        "the folders of --folder|velmo --folder E=g|Tab|velmo --folder E=games/"
        "only folders for --folder, not the drive branch|velmo --folder E=s|Tab|velmo --folder E=sea/"
        "a file with a blank in its name|velmo my|Tab|velmo my\\ disk.img "
        "a virtual machine disk|velmo hd|Tab|velmo hd.qcow2 "
        "an archive|velmo pa|Tab|velmo pack.zip "
        "an image extension in upper case|velmo ol|Tab|velmo old.VHDX "
        "a compressed archive|velmo ta|Tab|velmo tape.tar.xz "
        "no file of another kind|velmo no|Tab|velmo no"
        "an image in a folder|velmo games/|Tab|velmo games/hd.img "
        "a GDB stub, past the : bash breaks at|velmo --memory gdb:l|Tab|velmo --memory gdb:localhost:1234 "
        "a drive letter|velmo --batch C|Tab|velmo --batch C: "
        "every option|velmo -|M-*|velmo $all_options"
    )
    local entry what words keys want
    for entry in "${cases[@]}"; do
        IFS='|' read -r what words keys want <<<"$entry"
        expect "$what" "$(typed "$words" "$keys" "$want")" "${want%"${want##*[! ]}"}"
    done
}

# Sourcing the completion changes no shell option of the user's.
mode="sourced"
expect "extglob left off" "$(bash --norc -c "shopt -u extglob; source '$completion'; shopt extglob" |
    tr -s ' \t' ' ')" "extglob off"

mode="without bash-completion"
start_bash ""
run_cases

helpers=/usr/share/bash-completion/bash_completion
if [[ -r $helpers ]]; then
    mode="with bash-completion"
    start_bash "$helpers"
    run_cases
else
    echo "skipped: the runs with the bash-completion package ($helpers is not installed)"
fi

exit $((failures > 0))
