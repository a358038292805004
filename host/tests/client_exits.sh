#!/usr/bin/env bash
# The client's exits: 101 when the application cannot be built, 0 when the last window is gone
# (closing the sign-in window alone leaves the process running with the hidden bubble).
#   client_exits.sh DORVEX X_CLOSE_WINDOW WITH_DISPLAY
set -uo pipefail
dorvex=$1 close=$2 with_display=$3
fail() { echo "FAIL: $*"; exit 1; }
export XDG_DATA_HOME=$(mktemp -d) XDG_CACHE_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_DATA_HOME" "$XDG_CACHE_HOME"' EXIT

# No display: building the application fails.
err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$dorvex" 2>&1 >/dev/null); rc=$?
[ $rc = 101 ] || fail "no display: exit $rc, want 101"
grep -q "^error while running Dorvex: " <<<"$err" || fail "no display: stderr was: $err"
echo "ok: no display exits 101 with '$(grep "^error while running" <<<"$err")'"

"$with_display" --wm -- bash -c '
  set -u
  fail() { echo "FAIL: $*"; kill $pid 2>/dev/null; exit 1; }
  "$0" 2>"$XDG_DATA_HOME/err.log" & pid=$!
  # A search can trip over a window that goes away meanwhile (BadWindow): just search again.
  login=
  for _ in $(seq 1 300); do
    login=$(xdotool search --onlyvisible --name "^Дорвекс$" 2>/dev/null | head -n1)
    [ -n "$login" ] && break
    sleep 0.1
  done
  [ -n "$login" ] || fail "no sign-in window"
  # The hook is installed while the application is set up, beside the windows: give the line a moment.
  for _ in $(seq 1 100); do
    grep -q "^\[Dorvex\] Keyboard hook installed (Ctrl+Win hold-to-talk)$" "$XDG_DATA_HOME/err.log" && break
    sleep 0.1
  done
  grep -q "^\[Dorvex\] Keyboard hook installed (Ctrl+Win hold-to-talk)$" "$XDG_DATA_HOME/err.log" ||
    fail "no hook line; stderr was: $(cat "$XDG_DATA_HOME/err.log")"
  # An exit caused by the close would come in the main-loop turns that handle it, which take
  # milliseconds: a second leaves a loaded machine ample room to show it.
  "$1" "$login"; sleep 1
  kill -0 $pid 2>/dev/null || fail "closing the sign-in window ended the process"
  echo "ok: the process outlives the sign-in window"
  # The hidden bubble (64x140), history (420x560) and settings (480x640) windows: every remaining
  # window of ours.
  for w in $(xdotool search --all --pid $pid 2>/dev/null || xdotool search --all --pid $pid 2>/dev/null); do
    geo=$(xwininfo -id "$w" 2>/dev/null | awk "/Width:/{w=\$2} /Height:/{h=\$2} END{print w\"x\"h}")
    case "$geo" in 64x140|420x560|480x640) "$1" "$w" ;; esac
  done
  # A bound for a process that never ends: an exit under load with the sanitizers may take seconds.
  for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "still running with no window left"
  wait $pid; rc=$?
  [ $rc = 0 ] || fail "exit $rc after the last window, want 0"
  echo "ok: exit 0 when the last window is gone"
' "$dorvex" "$close" || exit 1
echo "client exits: all passed"
