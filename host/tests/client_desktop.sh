#!/usr/bin/env bash
# The client as a desktop user starts it, all real starts under one virtual display:
# - a runtime folder that cannot be written (or none) costs one stderr line, not the start;
# - a Wayland session without a reachable compositor or portal keeps its windows on X11 and says
#   why it can neither paste nor hear the hotkey;
# - a second start brings the hidden sign-in window back and ends with 0 and one line;
# - SIGTERM and SIGINT end it with 0;
# - without a GPU the client loads no GL driver itself, while its web process gets the user's EGL
#   driver list (WebKitGTK 2.50 loads EGL there; 2.54, finding none in the client, paints without);
# - the web process runs JavaScriptCore without its JIT unless the user's environment says otherwise.
#   client_desktop.sh DORVEX WITH_DISPLAY
set -uo pipefail
dorvex=$1 with_display=$2

"$with_display" --wm -- bash -c '
  set -u
  dorvex=$1
  tmp=$(mktemp -d)
  pid=
  cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
  trap cleanup EXIT
  fail() { echo "FAIL: $*"; exit 1; }
  export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
  : >"$tmp/not-a-folder"

  visible_login() { xdotool search --onlyvisible --name "^Дорвекс$" 2>/dev/null | head -n1; }
  wait_login() {
    for _ in $(seq 1 300); do w=$(visible_login); [ -n "$w" ] && { echo "$w"; return 0; }; sleep 0.1; done
    return 1
  }
  wait_line() {  # wait_line FILE REGEX
    for _ in $(seq 1 100); do grep -q "$2" "$1" && return 0; sleep 0.1; done
    return 1
  }
  mesa="libLLVM|swrast_dri|libEGL_mesa|libGLX_mesa"
  # check_gl PID LINE: LINE is the web process environment'"'"'s EGL driver list line, or none.
  check_gl() {
    ls /dev/dri/renderD* >/dev/null 2>&1 && return 0
    loaded=$(grep -oE "$mesa[^ ]*" "/proc/$1/maps" | sort -u | tr "\n" " ")
    [ -z "$loaded" ] || fail "the client loaded GL drivers: $loaded"
    web=$(pgrep -P "$1" -x WebKitWebProces | head -n1)
    [ -n "$web" ] || fail "no web process"
    line=$(tr "\0" "\n" <"/proc/$web/environ" | grep "^__EGL_VENDOR_LIBRARY_FILENAMES=")
    [ "$line" = "$2" ] || fail "the web process got ${line:-no EGL driver list}, want ${2:-none}"
  }

  check_jit() {  # check_jit PID LINE: LINE is the web process environment'"'"'s JIT line
    web=$(pgrep -P "$1" -x WebKitWebProces | head -n1)
    line=$(tr "\0" "\n" <"/proc/$web/environ" | grep "^JSC_useJIT=")
    [ "$line" = "$2" ] || fail "the web process got ${line:-no JIT line}, want $2"
  }

  # 1. The runtime folder is a file: the picture goes to the cache folder, with one line.
  vendors=/usr/share/glvnd/egl_vendor.d/50_mesa.json
  XDG_RUNTIME_DIR=$tmp/not-a-folder WAYLAND_DISPLAY=wayland-test __EGL_VENDOR_LIBRARY_FILENAMES=$vendors \
    JSC_useJIT=1 "$dorvex" 2>"$tmp/a.err" & pid=$!
  login=$(wait_login) || fail "no sign-in window; stderr: $(cat "$tmp/a.err")"
  [ "$(grep -c "^Tray icon: " "$tmp/a.err")" = 1 ] || fail "want one tray line: $(cat "$tmp/a.err")"
  [ -s "$XDG_CACHE_HOME/ru.dorvex.app/tray-icon.png" ] || fail "no picture in the cache folder"
  grep -q "^\[Dorvex\] Wayland paste unavailable: cannot connect to the Wayland compositor$" "$tmp/a.err" ||
    fail "no Wayland paste line: $(cat "$tmp/a.err")"
  grep -q "^\[Dorvex\] Wayland hotkey: no GlobalShortcuts portal.*; bind keys to dorvex --push-to-talk in the compositor$" "$tmp/a.err" ||
    fail "no Wayland hotkey line: $(cat "$tmp/a.err")"
  grep -q "Keyboard hook installed" "$tmp/a.err" && fail "the X11 hook was installed in a Wayland session"
  echo "ok: unusable runtime folder and Wayland variables: running, with $(grep -c . "$tmp/a.err") stderr lines"
  check_gl $pid "__EGL_VENDOR_LIBRARY_FILENAMES=$vendors"
  check_jit $pid "JSC_useJIT=1"
  echo "ok: no GL driver in the client; the web process has the EGL driver list and JIT setting it was given"

  # 2. Escape hides the sign-in window; a second start brings it back and ends.
  # Pressed again until the page has loaded and takes it; no click first: the page has the keys.
  for _ in $(seq 1 40); do
    xdotool key Escape
    for _ in 1 2 3 4 5; do [ -z "$(visible_login)" ] && break 2; sleep 0.1; done
  done
  [ -z "$(visible_login)" ] || fail "Escape did not hide the sign-in window"
  XDG_RUNTIME_DIR=$tmp/not-a-folder timeout 20 "$dorvex" 2>"$tmp/b.err"; rc=$?
  [ $rc = 0 ] || fail "second start: exit $rc, want 0; stderr: $(cat "$tmp/b.err")"
  grep -q "^Dorvex is already running: this start ends here$" "$tmp/b.err" || fail "second start said: $(cat "$tmp/b.err")"
  grep -q "Keyboard hook\|^Tray" "$tmp/b.err" && fail "the second start set up a hook or a tray: $(cat "$tmp/b.err")"
  wait_login >/dev/null || fail "the second start did not bring the sign-in window back"
  kill -0 $pid 2>/dev/null || fail "the first client ended"
  echo "ok: a second start shows the sign-in window and ends with 0"

  # 3. SIGTERM ends it with 0; the lock goes with it, so the next start is a client again.
  kill -TERM $pid; wait $pid; rc=$?; pid=
  [ $rc = 0 ] || fail "SIGTERM: exit $rc, want 0"
  unset XDG_RUNTIME_DIR
  "$dorvex" 2>"$tmp/c.err" & pid=$!
  wait_login >/dev/null || fail "no sign-in window after the first client ended; stderr: $(cat "$tmp/c.err")"
  wait_line "$tmp/c.err" "^\[Dorvex\] Keyboard hook installed" || fail "no hook line: $(cat "$tmp/c.err")"
  [ "$(grep -c "^Tray icon: XDG_RUNTIME_DIR is not set" "$tmp/c.err")" = 1 ] || fail "without the variable: $(cat "$tmp/c.err")"
  check_gl $pid ""
  check_jit $pid "JSC_useJIT=0"
  echo "ok: no GL driver in the client; the web process has no EGL driver list, no JIT"
  kill -INT $pid; wait $pid; rc=$?; pid=
  [ $rc = 0 ] || fail "SIGINT: exit $rc, want 0"
  echo "ok: SIGTERM and SIGINT end the client with 0"

' client-desktop "$dorvex" || exit 1
echo "client desktop: all passed"
