#!/usr/bin/env bash
# Runs a command inside a headless GNOME session of its own, in a Debian 13 root made by
# scripts/test-desktops (run there as root):
#   gnome-session.sh COMMAND...
# gnome-shell --headless (mutter, software rendering, XWayland on the first free display,
# --unsafe-mode so the run can reach St.Clipboard through org.gnome.Shell.Eval) runs as the
# unprivileged user `dorvex` with a session bus of its own whose activation environment is filled
# as gnome-session would, so the portals are D-Bus activated as in a real session; the root's own
# system bus runs beside it. COMMAND runs as that user with WAYLAND_DISPLAY, DISPLAY, XAUTHORITY,
# DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP and XDG_SESSION_TYPE set.
# Logs go to $DESKTOP_LOGS (default /tmp/gnome-session). Only what this script started is ended,
# by pid: the buses' activated services first, then the shell, then the buses.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: gnome-session.sh COMMAND..." >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "gnome-session.sh: run it as root inside the root" >&2; exit 2; }
user=dorvex
uid=$(id -u "$user")
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)
logs=${DESKTOP_LOGS:-/tmp/gnome-session}
mkdir -p "$logs"
chown "$user" "$logs"

pids=()
# Every process below PID, deepest first.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}
stop_pids() {
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for _ in $(seq 1 50); do
    local alive=0 p
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 1 ] || return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    # shellcheck disable=SC2046
    stop_pids $(descendants "${pids[$i]}")
    stop_pids "${pids[$i]}"
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

runtime=/run/user/$uid
as_user() {
  setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i HOME="$home" USER="$user" \
    LOGNAME="$user" SHELL=/bin/bash LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
    XDG_RUNTIME_DIR="$runtime" XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" "$@"
}
wait_for() {  # what, tries of 0.1 s, test...
  local what="$1" tries="$2"
  shift 2
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  echo "gnome-session.sh: $what did not come up; the last lines of $logs:" >&2
  tail -n 20 "$logs"/*.log >&2 || true
  return 1
}

# XWayland's sockets: root-owned and world-writable, as a booted system has them.
mkdir -p /tmp/.X11-unix
chown root:root /tmp/.X11-unix
chmod 1777 /tmp/.X11-unix

mkdir -p /run/dbus
dbus-daemon --system --nofork --nopidfile >"$logs/system-bus.log" 2>&1 &
pids+=($!)
wait_for "the system bus" 100 test -S /run/dbus/system_bus_socket

# A runtime folder of this session's own: what an earlier session left there (its X authority
# files, its sockets) would be taken for this one's.
[ ! -d "$runtime/doc" ] || umount -l "$runtime/doc" 2>/dev/null || true
rm -rf "$runtime" 2>/dev/null || true
mkdir -p "$runtime"
chown "$user:$gid" "$runtime"
chmod 700 "$runtime"
as_user dbus-daemon --session --nofork --nopidfile --address="unix:path=$runtime/bus" \
  >"$logs/session-bus.log" 2>&1 &
pids+=($!)
wait_for "the session bus" 100 test -S "$runtime/bus"

# What gnome-session would put there before the shell starts; the X authority follows below.
activation() {
  local entries="" pair
  for pair in "$@"; do entries+="${entries:+, }'${pair%%=*}': '${pair#*=}'"; done
  as_user gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.UpdateActivationEnvironment "{$entries}" >/dev/null
}
activation XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome \
  DESKTOP_SESSION=gnome WAYLAND_DISPLAY=wayland-0

as_user gnome-shell --headless --wayland --virtual-monitor 1280x800 --unsafe-mode \
  >"$logs/gnome-shell.log" 2>&1 &
pids+=($!)
# mutter takes the first X display number free on this machine (abstract sockets are shared with
# it) and says which.
x_display() { sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$logs/gnome-shell.log" | head -n1; }
shell_up() {
  local display
  display=$(x_display)
  [ -S "$runtime/wayland-0" ] && [ -n "$display" ] && [ -S "/tmp/.X11-unix/X${display#:}" ] &&
    as_user gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
      --method org.gnome.Shell.Eval 1 2>/dev/null | grep -q '^(true,'
}
wait_for "gnome-shell" 600 shell_up
display=$(x_display)
# mutter writes an authority file per X display it runs (the public one and one for its own
# services): the public server's is the one on its command line.
x_authority() {
  ps -u "$user" -o args= | awk -v d="$display" '$1 ~ /Xwayland$/ && $2 == d {
    for (i = 3; i < NF; i++) if ($i == "-auth") { print $(i + 1); exit } }'
}
wait_for "XWayland on $display" 300 test -n "$(x_authority)" || true
xauthority=$(x_authority)
[ -n "$xauthority" ] || xauthority=$(ls "$runtime"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1 || true)
activation WAYLAND_DISPLAY=wayland-0 DISPLAY="$display" ${xauthority:+XAUTHORITY=$xauthority}

set +e
as_user WAYLAND_DISPLAY=wayland-0 DISPLAY="$display" ${xauthority:+XAUTHORITY=$xauthority} \
  GNOME_SHELL_LOG="$logs/gnome-shell.log" "$@"
rc=$?
exit $rc
