#!/usr/bin/env bash
# KDE Plasma 6 run headless for scripts/test-desktops, as root inside the Debian 13 root's chroot:
#   kde-session.sh COMMAND...
# (DORVEX_CLIENT names another client binary for its desktop file than the root's build.)
# Brings up kwin_wayland (a virtual 1280×800 output, software rendering, XWayland) as the
# unprivileged user `dorvex` with a private session bus whose activation environment is a Plasma
# session's, so that xdg-desktop-portal, xdg-desktop-portal-kde and the accessibility bus are
# D-Bus activated as in a real session (KWin itself holds the global shortcuts, kglobalacceld).
# Then runs COMMAND as `dorvex` too, in the current folder, with the caller's environment plus
#   WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
#   XDG_CURRENT_DESKTOP=KDE, XDG_SESSION_TYPE=wayland, HOME, USER,
#   DORVEX_KDE_KEYS (the test keyboard, see kde_keys.c) and KDE_SESSION_LOG (the folder of the
#   session's own output: $DESKTOP_LOGS, default /var/log/dorvex-kde-session);
# what COMMAND writes must be writable by `dorvex`. COMMAND runs as the session's user, not as
# root, because the desktop checks its callers by their /proc entries: xdg-desktop-portal refuses
# a caller whose /proc/PID/root it cannot open, and KWin reads /proc/PID/exe to decide who gets
# its fake input. Each session starts from a fresh desktop state (the user's ~/.config, ~/.local
# and ~/.cache are emptied: shortcuts, portal grants, KSycoca), so the first remote-input request
# of a run shows the dialog. Ends every process it started (and what those started), by pid, and
# exits with COMMAND's status.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: kde-session.sh COMMAND..." >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "kde-session.sh: run as root inside the KDE root" >&2; exit 2; }
command -v kwin_wayland >/dev/null || { echo "kde-session.sh: kwin_wayland is not installed" >&2; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
user=dorvex

# One session per root at a time (a lock on the root's own disk, so sessions entered from other
# mount namespaces see it too): the cleanup below ends the user's leftovers in this root.
exec 9>/var/tmp/dorvex-kde-session.lock
flock -w 600 9 || { echo "kde-session.sh: another session still runs in this root" >&2; exit 1; }

id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"
uid=$(id -u "$user")
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)
rm -rf "$home/.config" "$home/.local" "$home/.cache"
install -d -o "$uid" -g "$gid" -m 700 "$home/.config" "$home/.local" "$home/.local/share" "$home/.cache"

# The test keyboard and its desktop file, which grants it KWin's fake input. KWin matches the
# desktop file's Exec against the client's executable, so the tool is a binary of its own (a
# script's executable would be its interpreter).
keys=/usr/local/libexec/dorvex-e2e/kde_keys
if [ ! -x "$keys" ] || [ "$here/kde_keys.c" -nt "$keys" ]; then
  build=$(mktemp -d)
  xml=/usr/share/plasma-wayland-protocols/fake-input.xml
  wayland-scanner client-header "$xml" "$build/fake-input-client-protocol.h"
  wayland-scanner private-code "$xml" "$build/fake-input-protocol.c"
  install -d /usr/local/libexec/dorvex-e2e
  cc -O1 -Wall -Wextra -Werror -I"$build" -o "$keys.new" "$here/kde_keys.c" "$build/fake-input-protocol.c" \
    $(pkg-config --cflags --libs wayland-client)
  mv "$keys.new" "$keys"
  rm -rf "$build"
fi
apps=/usr/local/share/applications
install -d "$apps"
cat >"$apps/ru.dorvex.e2e.KdeKeys.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Dorvex test keyboard
Exec=$keys
NoDisplay=true
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input
EOF
# The client's own, as its package installs it, where the root's build has not put it already.
# xdg-desktop-portal refuses Registry.Register ("App info not found") without a desktop file named
# after the app id whose Exec it finds; the build is not on PATH here, so Exec names it whole.
rm -f "$apps/ru.dorvex.app.desktop"
if [ ! -e /usr/share/applications/ru.dorvex.app.desktop ] || [ -n "${DORVEX_CLIENT:-}" ]; then
  sed "s|^Exec=dorvex|Exec=${DORVEX_CLIENT:-/opt/dorvex/build/dorvex}|" \
    "$repo/packaging/linux/ru.dorvex.app.desktop" >"$apps/ru.dorvex.app.desktop"
fi

runtime=/run/user/$uid
rm -rf "$runtime"
install -d -o "$uid" -g "$gid" -m 700 "$runtime"
# XWayland's sockets: the X server insists on a root-owned, sticky folder.
install -d -m 1777 /tmp/.X11-unix
# The session's own output (KWin's, the bus's and its activated services'), kept afterwards.
log=${DESKTOP_LOGS:-/var/log/dorvex-kde-session}
mkdir -p "$log"

started=()
cleanup() {
  local rc=$? pids=() p more
  trap - EXIT INT TERM
  # What was started, and everything below it (the bus's activated services, XWayland, COMMAND's
  # children), deepest first.
  descendants() {
    local parent
    for parent in "$@"; do
      for p in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
        descendants "$p"
        echo "$p"
      done
    done
  }
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pids+=($(descendants "${started[$i]}") "${started[$i]}")
  done
  # Daemons that left their parent (wl-copy serving a selection) are the user's within this root,
  # which only this session uses while it holds the lock.
  for p in $(ps -o pid= -u "$uid" 2>/dev/null); do
    [ "$(readlink "/proc/$p/root" 2>/dev/null)" = / ] && pids+=("$p")
  done
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 1 50); do
      more=()
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && more+=("$p"); done
      [ ${#more[@]} -gt 0 ] || break
      sleep 0.1
    done
    [ ${#more[@]} -eq 0 ] || kill -KILL "${more[@]}" 2>/dev/null || true
  fi
  rm -rf "$runtime"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

plasma_env=(XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE XDG_MENU_PREFIX=plasma- KDE_FULL_SESSION=true
  KDE_SESSION_VERSION=6 XDG_SESSION_TYPE=wayland
  # Qt's accessibility bridge is on in a Plasma session only once a screen reader asks for it;
  # here the dialogs are answered over AT-SPI from the start.
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1)
# The session's processes do not hold the lock: one left behind must not keep the next waiting.
as_user() {
  setpriv --reuid="$uid" --regid="$gid" --init-groups \
    env HOME="$home" USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="$runtime" "$@" 9>&-
}

bus=unix:path=$runtime/bus
as_user dbus-daemon --session --nofork --nopidfile --address="$bus" >"$log/dbus.log" 2>&1 &
started+=($!)
for _ in $(seq 1 100); do [ -S "$runtime/bus" ] && break; sleep 0.05; done
[ -S "$runtime/bus" ] || { echo "kde-session.sh: the session bus did not start" >&2; cat "$log/dbus.log" >&2; exit 1; }
session_env=(DBUS_SESSION_BUS_ADDRESS="$bus" "${plasma_env[@]}")
as_user "${session_env[@]}" dbus-update-activation-environment "${plasma_env[@]}"

# KSycoca's index of desktop files, built before KWin and the portal look anything up in it.
as_user "${session_env[@]}" kbuildsycoca6 --noincremental >"$log/kbuildsycoca.log" 2>&1 ||
  { echo "kde-session.sh: kbuildsycoca6 failed" >&2; cat "$log/kbuildsycoca.log" >&2; exit 1; }

# KWin starts the program after its options once XWayland's socket is up, with WAYLAND_DISPLAY,
# DISPLAY and XAUTHORITY (KWin 6.3 leaves it empty: its XWayland admits the user by socket) set:
# it writes them down for this script.
cat >"$runtime/report-env" <<'EOF'
#!/bin/sh
env | grep -E '^(WAYLAND_DISPLAY|DISPLAY|XAUTHORITY)=.' >"$XDG_RUNTIME_DIR/env.tmp" &&
  mv "$XDG_RUNTIME_DIR/env.tmp" "$XDG_RUNTIME_DIR/env"
EOF
chown "$uid:$gid" "$runtime/report-env"
chmod 755 "$runtime/report-env"
as_user "${session_env[@]}" KWIN_COMPOSE=Q XKB_DEFAULT_LAYOUT=us \
  kwin_wayland --virtual --xwayland --width 1280 --height 800 --no-lockscreen "$runtime/report-env" \
  >"$log/kwin.log" 2>&1 &
started+=($!)
for _ in $(seq 1 600); do
  [ -s "$runtime/env" ] && break
  kill -0 "${started[-1]}" 2>/dev/null || break
  sleep 0.1
done
[ -s "$runtime/env" ] || { echo "kde-session.sh: kwin_wayland did not start" >&2; tail -n 40 "$log/kwin.log" >&2; exit 1; }
mapfile -t display_env <"$runtime/env"
as_user "${session_env[@]}" dbus-update-activation-environment "${display_env[@]}"

set +e
as_user "${session_env[@]}" "${display_env[@]}" DORVEX_KDE_KEYS="$keys" KDE_SESSION_LOG="$log" \
  "$@" <&0 &
started+=($!)
wait "${started[-1]}"
