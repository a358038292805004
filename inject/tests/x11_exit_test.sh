#!/usr/bin/env bash
# What is left on the clipboard when the client ends, with and without a clipboard manager
# (xfce4-clipman, which keeps the freedesktop CLIPBOARD_MANAGER selection), each under a display
# of its own.
#   x11_exit_test.sh X11_EXIT_PASTE WITH_DISPLAY
set -uo pipefail
helper=$1 with_display=$2
command -v xfce4-clipman >/dev/null || { echo "xfce4-clipman is not installed"; exit 1; }

run() {  # run MANAGER WAIT_MS EXPECTED_CLIPBOARD [copy-back]
  # xfce4-clipman 1.6.6 (Debian 13) ends at once without its settings service, which it reaches
  # over the session bus: the run gets a bus of its own, ended with it.
  local bus=()
  [ "$1" != xfce4-clipman ] || bus=(dbus-run-session --)
  "$with_display" --wm -- "${bus[@]}" bash -c '
    set -u
    helper=$1 manager=$2 wait_ms=$3 want=$4 copy_back=${5:-}
    fail() { echo "FAIL ($manager, wait $wait_ms): $*"; exit 1; }
    pids=()
    trap "for p in \${pids[@]+\"\${pids[@]}\"}; do kill \$p 2>/dev/null; done" EXIT
    if [ "$manager" = xfce4-clipman ]; then
      xfce4-clipman >/dev/null 2>&1 & pids+=($!)
      for _ in $(seq 1 100); do
        python3 -c "
import ctypes; x = ctypes.cdll.LoadLibrary(\"libX11.so.6\")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]; x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]; x.XGetSelectionOwner.restype = ctypes.c_ulong
d = x.XOpenDisplay(None)
raise SystemExit(0 if x.XGetSelectionOwner(d, x.XInternAtom(d, b\"CLIPBOARD_MANAGER\", 0)) else 1)" && break
        sleep 0.1
      done
    fi
    printf "old text" | xclip -selection clipboard -i >/dev/null 2>&1
    start=$(date +%s%N)
    got=$(timeout 60 "$helper" "Привет,	мир" "$wait_ms" $copy_back); rc=$?
    took=$(( ($(date +%s%N) - start) / 1000000 ))
    [ $rc = 0 ] || fail "helper exit $rc"
    [ "$got" = "Привет,	мир" ] || fail "the view got [$got]"
    # The manager may take a moment to serve what it saved.
    after=$(timeout 5 xclip -o -selection clipboard 2>/dev/null); for _ in 1 2 3; do
      [ "$after" = "$want" ] && break; sleep 0.3; after=$(timeout 5 xclip -o -selection clipboard 2>/dev/null)
    done
    [ "$after" = "$want" ] || fail "clipboard after the exit: [$after], want [$want]"
    echo "ok: $manager${copy_back:+ ($copy_back)}, ending ${wait_ms} ms after the paste: clipboard [$after], ${took} ms in all"
  ' x11-exit "$helper" "$1" "$2" "$3" "${4:-}" || exit 1
}

# With a manager the user's text outlives us: at once (the pending restore is done first) and
# after the restore has run (a manager that took the clipboard over with our text must not
# stop it).
run xfce4-clipman 0 "old text"
run xfce4-clipman 1500 "old text"
# Without one nothing can keep it, and the end does not wait for a manager that is not there.
run none 0 ""
# Ending while another client holds a copy of our text (as a manager that takes the clipboard
# over does), before the restore was due: the restore must first ask it what it holds, though
# the main loop no longer runs. Without a manager a restored text goes with us, so an empty
# clipboard shows the restore took the clipboard back; the copy would still be there otherwise.
# (With a manager running, the manager's own late takeover with its copy races the restore.)
run none 0 "" copy-back
echo "x11 exit: all passed"
