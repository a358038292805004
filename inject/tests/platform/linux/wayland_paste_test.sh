#!/usr/bin/env bash
# The wlroots paste under headless sway (run inside scripts/with-sway), into native Wayland GTK
# text windows and an XWayland xterm:
# - the dictated text (Cyrillic, a tab, an emoji) reaches the focused window exactly once and a
#   second window nothing; the user's clipboard (set by wl-copy) and primary selection come back;
# - while the text is ours, clipboard managers see it marked secret;
# - a text copied to stay outlives the driver through the keeper.
#   wayland_paste_test.sh DRIVER KEEPER TEXT_WINDOW
set -uo pipefail
driver=$1 keeper=$2 text_window=$3
export LC_ALL=C.UTF-8
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$tmp/driver.err" ] && sed 's/^/driver: /' "$tmp/driver.err"; exit 1; }
wait_line() {  # wait_line FILE FIXED-TEXT [TENTHS]
  for _ in $(seq 1 "${3:-50}"); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# The driver's keyboard is the seat's only one: it comes before any window, as a real one would.
mkfifo "$tmp/to-driver"
"$driver" "$keeper" <"$tmp/to-driver" >"$tmp/driver.out" 2>"$tmp/driver.err" & pids+=($!)
exec 7>"$tmp/to-driver"
wait_line "$tmp/driver.out" ready || fail "driver: $(cat "$tmp/driver.out")"

printf 'user clipboard' | wl-copy
printf 'user selection' | wl-copy --primary

open_window() {  # open_window NAME: a native Wayland text window, focused
  mkfifo "$tmp/$1.in"
  GDK_BACKEND=wayland "$text_window" <"$tmp/$1.in" >"$tmp/$1.out" 2>"$tmp/$1.err" & pids+=($!)
  eval "exec {fd}>\"$tmp/$1.in\""
  wait_line "$tmp/$1.out" ready || fail "no $1 window: $(cat "$tmp/$1.err")"
  local pid=$! focused=
  # "ready" comes before sway has mapped the window.
  for _ in $(seq 1 50); do
    swaymsg -q "[pid=$pid] focus" 2>/dev/null && { focused=1; break; }
    sleep 0.1
  done
  [ -n "$focused" ] || fail "cannot focus $1"
  sleep 0.3
}
open_window other
open_window target

text=$(printf 'Привет,\tмир 😀 ok')
want='"Привет,\tмир 😀 ok"'
echo "paste $(printf '%s' "$text" | sed 's/\t/\\t/g')" >&7
wait_line "$tmp/driver.out" pasted || fail "no paste: $(cat "$tmp/driver.out")"
wait_line "$tmp/target.out" "$want" 30 || fail "target got: $(grep '^text' "$tmp/target.out")"
# The restore follows 300 ms after the target read the text; a second copy would have come by then.
sleep 1
[ "$(grep -c '^text' "$tmp/target.out")" = 1 ] || fail "target got more than one change: $(cat "$tmp/target.out")"
grep -q '^text' "$tmp/other.out" && fail "the other window got: $(grep '^text' "$tmp/other.out")"
[ "$(wl-paste --no-newline)" = "user clipboard" ] || fail "clipboard is [$(wl-paste --no-newline)]"
[ "$(wl-paste --primary --no-newline)" = "user selection" ] || fail "primary is [$(wl-paste --primary --no-newline)]"
echo "ok: one paste into the focused Wayland window, the clipboard and primary restored"

# The text is on the clipboard only for the paste, marked for managers to skip.
echo "paste secret text" >&7
for _ in $(seq 1 30); do
  types=$(wl-paste --list-types 2>/dev/null)
  grep -q x-kde-passwordManagerHint <<<"$types" && break
  sleep 0.02
done
grep -q x-kde-passwordManagerHint <<<"$types" || fail "the pasted text carries no secret hint: $types"
[ "$(wl-paste --type x-kde-passwordManagerHint)" = secret ] || fail "the hint is not secret"
wait_line "$tmp/target.out" "secret text" 30 || fail "second paste did not arrive"
sleep 1
[ "$(wl-paste --no-newline)" = "user clipboard" ] || fail "clipboard after the second paste is [$(wl-paste --no-newline)]"
echo "ok: the pasted text is offered with x-kde-passwordManagerHint = secret"

# A copy to stay outlives the driver: the keeper serves it until someone else copies.
echo "copy kept text" >&7
wait_line "$tmp/driver.out" copied || fail "copy: $(cat "$tmp/driver.out")"
echo quit >&7
wait_line "$tmp/driver.out" bye || fail "driver did not end"
exec 7>&-
sleep 0.3
[ "$(wl-paste --no-newline)" = "kept text" ] || fail "after the driver ended the clipboard is [$(wl-paste --no-newline)]"
printf 'next' | wl-copy
sleep 0.3
pgrep -f "^$keeper\$" >/dev/null && fail "the keeper still runs after the clipboard was taken"
echo "ok: the copied text outlived the driver, and the keeper ended when it was replaced"
echo "wayland paste: all passed"
