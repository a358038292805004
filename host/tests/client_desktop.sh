#!/usr/bin/env bash
# The client as a desktop user starts it, all real starts under one virtual display:
# - a runtime folder that cannot be written (or none) costs one stderr line, not the start;
# - a Wayland session without a reachable compositor or portal keeps its windows on X11 and says
#   why it can neither paste nor hear the hotkey;
# - a second start brings the hidden sign-in window back and ends with 0 and one line;
# - SIGTERM and SIGINT end it with 0;
# - without a GPU the client loads no GL driver itself, while its web process, which needs EGL,
#   gets the environment the client was started with;
# - the web process runs JavaScriptCore without its JIT unless the user's environment says otherwise;
# - the client and both WebKit processes load the speech engine's stub, with the user's library
#   path after its folder; a stub that lacks a symbol WebKit needs costs one line and the real engine.
# - without a GPU the web process loads the GL compiler stub in place of LLVM, with Mesa's softpipe,
#   unless the user chose a GL driver.
#   client_desktop.sh DORVEX WITH_DISPLAY LACKING_STUB
set -uo pipefail
dorvex=$1 with_display=$2 lacking=$3

"$with_display" --wm -- bash -c '
  set -u
  dorvex=$1 lacking=$2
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
  # Built only where the installed Mesa driver links LLVM.
  glstub=$(cd "$(dirname "$dorvex")/dorvex-gl-compiler-stub" 2>/dev/null && pwd -P)
  # check_gl PID LINE DRIVER: LINE is the web process environment'"'"'s EGL vendor line, or none;
  # DRIVER the GALLIUM_DRIVER line it gets, softpipe meaning with the compiler stub.
  check_gl() {
    ls /dev/dri/renderD* >/dev/null 2>&1 && return 0
    loaded=$(grep -oE "$mesa[^ ]*" "/proc/$1/maps" | sort -u | tr "\n" " ")
    [ -z "$loaded" ] || fail "the client loaded GL drivers: $loaded"
    web=$(pgrep -P "$1" -x WebKitWebProces | head -n1)
    [ -n "$web" ] || fail "no web process"
    for _ in $(seq 1 100); do grep -q libEGL_mesa "/proc/$web/maps" && break; sleep 0.1; done
    grep -q libEGL_mesa "/proc/$web/maps" || fail "the web process has no EGL driver"
    webenv=$(tr "\0" "\n" <"/proc/$web/environ")
    grep -q "^GDK_GL=" <<<"$webenv" && fail "GDK_GL reached the web process"
    [ "$(grep "^__EGL_VENDOR_LIBRARY_FILENAMES=" <<<"$webenv")" = "$2" ] ||
      fail "the web process got $(grep "^__EGL_VENDOR_LIBRARY_FILENAMES=" <<<"$webenv"), want ${2:-none}"
    [ "$(grep "^GALLIUM_DRIVER=" <<<"$webenv")" = "$3" ] ||
      fail "the web process got $(grep "^GALLIUM_DRIVER=" <<<"$webenv"), want $3"
    compilers=$(grep -oE "/[^ ]*/libLLVM[^ ]*" "/proc/$web/maps" | sort -u)
    if [ "$3" = GALLIUM_DRIVER=softpipe ]; then
      [ "$compilers" = "$glstub/$(ls "$glstub")" ] || fail "the web process loaded $compilers, not the stub"
      grep -q "^DRAW_USE_LLVM=0$" <<<"$webenv" || fail "the web process compiles its vertex stage"
    else
      [ -z "$glstub" ] || [ -n "$compilers" ] || fail "the web process loaded no compiler, want LLVM"
      grep -q "dorvex-gl-compiler-stub" <<<"$compilers" && fail "the web process loaded the stub, want LLVM"
    fi
  }

  stub=$(cd "$(dirname "$dorvex")/dorvex-speech-stub" && pwd -P)
  check_speech() {  # check_speech PID LINE: LINE is the WebKit processes'"'"' library path line
    [ "$(cat "/proc/$1/comm")" = dorvex ] || fail "the client runs as $(cat "/proc/$1/comm")"
    web=$(pgrep -P "$1" -x WebKitWebProces | head -n1)
    net=$(pgrep -P "$1" -x WebKitNetworkPr | head -n1)
    [ -n "$web" ] && [ -n "$net" ] || fail "no web or network process"
    for p in "$1" "$web" "$net"; do
      grep -q " $stub/libflite.so.1$" "/proc/$p/maps" || fail "$(cat "/proc/$p/comm") has no speech stub"
      real=$(grep -o "/[^ ]*/libflite_[^ ]*" "/proc/$p/maps" | sort -u | tr "\n" " ")
      [ -z "$real" ] || fail "$(cat "/proc/$p/comm") loaded the engine: $real"
      line=$(tr "\0" "\n" <"/proc/$p/environ" | grep "^LD_LIBRARY_PATH=")
      [ "$line" = "$2" ] || fail "$(cat "/proc/$p/comm") got ${line:-no library path}, want $2"
    done
  }

  check_jit() {  # check_jit PID LINE: LINE is the web process environment'"'"'s JIT line
    web=$(pgrep -P "$1" -x WebKitWebProces | head -n1)
    line=$(tr "\0" "\n" <"/proc/$web/environ" | grep "^JSC_useJIT=")
    [ "$line" = "$2" ] || fail "the web process got ${line:-no JIT line}, want $2"
  }

  # 1. The runtime folder is a file: the picture goes to the cache folder, with one line.
  vendors=/usr/share/glvnd/egl_vendor.d/50_mesa.json
  XDG_RUNTIME_DIR=$tmp/not-a-folder WAYLAND_DISPLAY=wayland-test __EGL_VENDOR_LIBRARY_FILENAMES=$vendors \
    JSC_useJIT=1 LD_LIBRARY_PATH=$tmp/userlib GALLIUM_DRIVER=llvmpipe "$dorvex" 2>"$tmp/a.err" & pid=$!
  login=$(wait_login) || fail "no sign-in window; stderr: $(cat "$tmp/a.err")"
  [ "$(grep -c "^Tray icon: " "$tmp/a.err")" = 1 ] || fail "want one tray line: $(cat "$tmp/a.err")"
  [ -s "$XDG_CACHE_HOME/ru.dorvex.app/tray-icon.png" ] || fail "no picture in the cache folder"
  grep -q "^\[Dorvex\] Wayland paste unavailable: cannot connect to the Wayland compositor$" "$tmp/a.err" ||
    fail "no Wayland paste line: $(cat "$tmp/a.err")"
  grep -q "^\[Dorvex\] Wayland hotkey: no GlobalShortcuts portal.*; bind keys to dorvex --push-to-talk in the compositor$" "$tmp/a.err" ||
    fail "no Wayland hotkey line: $(cat "$tmp/a.err")"
  grep -q "Keyboard hook installed" "$tmp/a.err" && fail "the X11 hook was installed in a Wayland session"
  echo "ok: unusable runtime folder and Wayland variables: running, with $(grep -c . "$tmp/a.err") stderr lines"
  check_gl $pid "__EGL_VENDOR_LIBRARY_FILENAMES=$vendors" GALLIUM_DRIVER=llvmpipe
  check_jit $pid "JSC_useJIT=1"
  echo "ok: no GL driver in the client; the web process has EGL and the EGL vendor list, GL driver and JIT setting it was given"
  check_speech $pid "LD_LIBRARY_PATH=$stub:$tmp/userlib"
  echo "ok: the speech engine'"'"'s stub in all three processes, the user'"'"'s library path after it"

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
  if [ -n "$glstub" ]; then
    check_gl $pid "" GALLIUM_DRIVER=softpipe
  else
    check_gl $pid "" ""
  fi
  check_jit $pid "JSC_useJIT=0"
  echo "ok: no GL driver in the client; the web process has EGL (with the compiler stub where built), no GL variable of the client'"'"'s, no JIT"
  if [ -z "$glstub" ] || ls /dev/dri/renderD* >/dev/null 2>&1; then
    check_speech $pid "LD_LIBRARY_PATH=$stub"
  else
    check_speech $pid "LD_LIBRARY_PATH=$stub:$glstub"
  fi
  echo "ok: the speech engine'"'"'s stub in all three processes"
  kill -INT $pid; wait $pid; rc=$?; pid=
  [ $rc = 0 ] || fail "SIGINT: exit $rc, want 0"
  echo "ok: SIGTERM and SIGINT end the client with 0"

  # 4. Stubs that lack symbols: one line each, and the real libraries everywhere. The
  # stub of the speech engine stands in for a GL compiler stub that lacks all the driver needs.
  mkdir -p "$tmp/bin/dorvex-speech-stub"
  cp "$dorvex" "$tmp/bin/dorvex"
  cp "$lacking" "$tmp/bin/dorvex-speech-stub/libflite.so.1"
  gl_lacking=
  if [ -n "$glstub" ] && ! ls /dev/dri/renderD* >/dev/null 2>&1; then
    gl_lacking=1
    mkdir -p "$tmp/bin/dorvex-gl-compiler-stub"
    cp "$lacking" "$tmp/bin/dorvex-gl-compiler-stub/$(ls "$glstub")"
  fi
  "$tmp/bin/dorvex" 2>"$tmp/d.err" & pid=$!
  wait_login >/dev/null || fail "no sign-in window with a lacking stub; stderr: $(cat "$tmp/d.err")"
  [ "$(grep -c "^Speech engine stub not used: the stub lacks delete_wave$" "$tmp/d.err")" = 1 ] ||
    fail "want one line about the stub: $(cat "$tmp/d.err")"
  web=$(pgrep -P "$pid" -x WebKitWebProces | head -n1)
  for p in "$pid" "$web"; do
    grep -q "/libflite_cmu_us_slt\.so" "/proc/$p/maps" || fail "$(cat "/proc/$p/comm") lacks the real engine"
    grep -q "dorvex-speech-stub" "/proc/$p/maps" && fail "$(cat "/proc/$p/comm") loaded the lacking stub"
  done
  if [ -n "$gl_lacking" ]; then
    [ "$(grep -c "^GL compiler stub not used: the stub lacks .* LLVMIsMultithreaded" "$tmp/d.err")" = 1 ] ||
      fail "want one line about the GL compiler stub: $(cat "$tmp/d.err")"
    check_gl $pid "" ""
  fi
  kill -TERM $pid; wait $pid; pid=
  echo "ok: stubs that lack symbols: one line each, the real libraries"
' client-desktop "$dorvex" "$lacking" || exit 1
echo "client desktop: all passed"
