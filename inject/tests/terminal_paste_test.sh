#!/usr/bin/env bash
# Dictated text into real terminals from Debian, each under a display of its own: xterm (pastes
# PRIMARY with Shift+Insert) and LXTerminal (VTE, pastes with Ctrl+Shift+V). The terminal runs a
# raw-mode reader that writes every byte it receives to a file: the text, Cyrillic, a tab and an
# emoji, must arrive exactly once, with no line end added, so a shell there would run nothing.
#   terminal_paste_test.sh X11_PASTE_INTO_FOCUS WITH_DISPLAY
set -uo pipefail
paste=$1 with_display=$2
export LC_ALL=C.UTF-8

run() {  # run NAME TERMINAL-COMMAND...
  local name=$1; shift
  "$with_display" --wm -- bash -c '
    set -u
    paste=$1 name=$2; shift 2
    tmp=$(mktemp -d); term=
    trap "[ -n \"\$term\" ] && kill \$term 2>/dev/null; rm -rf \"\$tmp\"" EXIT
    fail() { echo "FAIL ($name): $*"; exit 1; }
    text=$(printf "Привет,\tмир 😀 echo ok")
    printf "user clipboard" | xclip -selection clipboard -i >/dev/null 2>&1
    printf "user selection" | xclip -selection primary -i >/dev/null 2>&1
    reader="stty raw -echo; exec cat > $tmp/got"
    "${@//READER/$reader}" >"$tmp/term.log" 2>&1 & term=$!
    win=
    for _ in $(seq 1 100); do
      win=$(xdotool search --onlyvisible --pid $term 2>/dev/null | head -n1)
      [ -n "$win" ] && break; sleep 0.1
    done
    [ -n "$win" ] || fail "no terminal window: $(cat "$tmp/term.log")"
    xdotool windowactivate --sync "$win" 2>/dev/null
    # The reader is in place once its file exists and the terminal has set raw mode.
    for _ in $(seq 1 50); do [ -e "$tmp/got" ] && break; sleep 0.1; done
    sleep 0.5
    "$paste" "$text" || fail "the paste failed"
    # The helper ran 3 s after the chord: any second copy or line end would have arrived.
    got=$(cat "$tmp/got"; printf x); got=${got%x}
    [ "$got" = "$text" ] || fail "got [$(od -c <"$tmp/got" | head -5)], want [$text]"
    echo "ok: $name received the text once, $(wc -c <"$tmp/got") bytes, no line end"
  ' terminal-paste "$paste" "$name" "$@" || exit 1
}

run xterm xterm -u8 -e sh -c READER
run lxterminal lxterminal --no-remote -e "sh -c 'READER'"
echo "terminal paste: all passed"
