#!/usr/bin/env bash
# The client in a headless sway session (run inside scripts/with-sway):
# - it says which paste and hotkey it uses, and that the hotkey needs key bindings here;
# - `dorvex --push-to-talk` reaches the running client and ends with 0, with 1 and a line
#   when no client runs, with 2 for a word it does not know;
# - press, release and toggle reach the pages as one hotkey-pressed and one hotkey-released each
#   (a quick press and release too: its release comes once the double press's time is up)
#   hold, also when a word repeats;
# - a sway binding of Ctrl+Super+Space (--no-repeat for the press, --release for the release),
#   fired by a virtual keyboard, does the same. sway runs its `exec` commands as its own user,
#   who cannot reach this test's files, so the bindings run `nop` and the test relays sway's
#   binding events to the command.
#   push_to_talk_sway.sh DORVEX
set -uo pipefail
dorvex=$1
tmp=$(mktemp -d)
pid= relay=
cleanup() {
  [ -n "$relay" ] && kill "$relay" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$tmp/client.err" ] && tail -n 30 "$tmp/client.err"; exit 1; }
export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
count() { grep -c "$1" "$tmp/client.err"; }
# The waits are hang bounds (a minute): a loaded machine makes this slower, never failing.
wait_count() {  # wait_count REGEX N [TENTHS]
  for _ in $(seq 1 "${3:-600}"); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}

out=$("$dorvex" --push-to-talk press 2>&1); rc=$?
[ $rc = 1 ] || fail "with no client: exit $rc, want 1"
grep -q "no Dorvex client is running" <<<"$out" || fail "with no client: [$out]"

"$dorvex" 2>"$tmp/client.err" & pid=$!
# A loaded machine may take a while to start WebKit.
wait_count "Bridge ready, listening for hotkey events" 1 300 || fail "the bubble page did not start"
grep -q "^\[Dorvex\] Wayland paste: data-control clipboard and virtual keyboard (Shift+Insert)$" "$tmp/client.err" ||
  fail "no paste line"
grep -q "^\[Dorvex\] Wayland hotkey: no GlobalShortcuts portal" "$tmp/client.err" || fail "no hotkey line"
echo "ok: the client says it pastes through the compositor and needs key bindings for the hotkey"

out=$("$dorvex" --push-to-talk hold 2>&1); rc=$?
[ $rc = 2 ] || fail "an unknown word: exit $rc, want 2 [$out]"

pressed="\[Dorvex\] hotkey-pressed" released="\[Dorvex\] hotkey-released"
# Held longer than a double press's 0.4 s: a shorter hold would record on until that time is up.
for word in press press pause release release toggle toggle; do
  if [ $word = pause ]; then sleep 0.6; continue; fi
  "$dorvex" --push-to-talk $word || fail "--push-to-talk $word: exit $?"
done
wait_count "$released" 2 || fail "the pages saw $(count "$pressed") presses, $(count "$released") releases"
sleep 0.5
[ "$(count "$pressed")" = 2 ] && [ "$(count "$released")" = 2 ] ||
  fail "want 2 presses and 2 releases, saw $(count "$pressed") and $(count "$released")"
echo "ok: press press release release toggle toggle gave two holds"

# The binding as a user's keys fire it.
swaymsg -q 'bindsym --no-repeat Ctrl+Mod4+space nop push-to-talk press' || fail "cannot bind"
swaymsg -q 'bindsym --release Ctrl+Mod4+space nop push-to-talk release' || fail "cannot bind"
mkfifo "$tmp/bindings"
swaymsg -r -m -t subscribe '["binding"]' >"$tmp/bindings" & relay=$!
while read -r event; do
  # A binding of our own, pressed until it comes through: from then on none is missed.
  case "$event" in *'nop subscribed'*) touch "$tmp/subscribed"; continue ;; esac
  word=$(grep -o '"command": *"nop push-to-talk [a-z]*"' <<<"$event" | grep -o '[a-z]*"$' | tr -d '"')
  [ -n "$word" ] && "$dorvex" --push-to-talk "$word"
done <"$tmp/bindings" &
swaymsg -q 'bindsym Mod4+F12 nop subscribed' || fail "cannot bind"
for _ in $(seq 1 600); do
  [ -e "$tmp/subscribed" ] && break
  wtype -M logo -k F12 -m logo
  sleep 0.1
done
[ -e "$tmp/subscribed" ] || fail "sway never answered the subscription"
wtype -M ctrl -M logo -k space -m logo -m ctrl || fail "wtype failed"
wait_count "$released" 3 || fail "the sway binding gave $(count "$pressed") presses, $(count "$released") releases"
sleep 0.5
[ "$(count "$pressed")" = 3 ] || fail "the sway binding gave $(count "$pressed") presses in all"
echo "ok: the sway binding's press and release reached the pages once each"
echo "push-to-talk under sway: all passed"
