# Sourced by scripts/test-desktops (as root, inside a mount namespace of its own): a Debian 13
# root per desktop, kept between runs, with the project's apt list and the desktop's packages,
# the working tree copied in and the client built there.
#   root_prepare DESKTOP ROOT   make the root (debootstrap) or bring its packages up to date
#   root_mount ROOT             /proc, /sys, /dev and fresh /run, /tmp, /dev/shm inside it
#   root_sync REPO ROOT         the working tree (tracked and untracked-not-ignored files)
#   root_build ROOT PORT        the client (talking to 127.0.0.1:PORT) and the text window, built
#                               incrementally
#   root_sweep ROOT             ends whatever processes are still running inside the root
# Inside the root the tree is /opt/dorvex/src and the build /opt/dorvex/build.

root_log() { echo "test-desktops: $*"; }

# The project's apt list as Debian 13 has it: the Windows, Wine, installer and fuzzing packages
# are not needed here, and clang's runtime of version 14 is not in Debian 13.
root_packages() {
  local repo="$1" desktop="$2"
  {
    sed -e 's/#.*//' "$repo/scripts/apt-packages.txt" |
      grep -v -E '^(mingw-w64|g\+\+-mingw-.*|wine.*|nsis|clang|libclang-rt-.*)$'
    # Node.js runs the driver and the development service.
    echo nodejs
    sed -e 's/#.*//' "$repo/e2e/desktops/$desktop.packages"
  } | tr -s ' \t' '\n' | sed '/^$/d' | sort -u
}

root_in() {
  local root="$1"
  shift
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} "$@"
}

root_prepare() {
  local desktop="$1" root="$2" repo="$3"
  local list stamp
  list=$(root_packages "$repo" "$desktop")
  stamp=$(printf '%s\n' "$list" | sha256sum | cut -d' ' -f1)
  if [ ! -e "$root/.dorvex-debootstrap-done" ]; then
    rm -rf --one-file-system "$root"
    mkdir -p "$root"
    chmod 755 "$root"
    root_log "$desktop: making a Debian 13 root in $root (a few minutes)"
    nice debootstrap --variant=minbase trixie "$root" http://deb.debian.org/debian \
      >"$root.debootstrap.log" 2>&1 || { tail -n 20 "$root.debootstrap.log" >&2; return 1; }
    touch "$root/.dorvex-debootstrap-done"
  fi
  if [ "$(cat "$root/.dorvex-packages" 2>/dev/null)" != "$stamp" ]; then
    root_log "$desktop: installing $(printf '%s\n' "$list" | wc -l) packages and what they need"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    root_mount "$root"
    # Plain installs without recommends: what the run needs is named in the lists.
    root_in "$root" sh -c 'apt-get -qq update && DEBIAN_FRONTEND=noninteractive nice \
      apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$@" >/dev/null' \
      apt $list || return 1
    echo "$stamp" >"$root/.dorvex-packages"
  fi
  # The unprivileged user the desktop runs as.
  root_in "$root" sh -c 'id dorvex >/dev/null 2>&1 || useradd -m -s /bin/bash dorvex'
}

root_mount() {
  local root="$1"
  mountpoint -q "$root/proc" && return 0
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  mount -t tmpfs -o mode=1777 tmp "$root/tmp"
  # A fresh /run: no seats of this machine's, no system bus but the root's own.
  mount -t tmpfs -o mode=755 run "$root/run"
}

# Files that are tracked, or untracked and not ignored, so uncommitted changes are tested. Only a
# file whose content differs is written, with the time of the copy: ninja then rebuilds what
# changed, also when the tree went back to an older version. Files gone from the tree go from the
# copy too. The npm packages (ignored) come from the working tree's node_modules.
root_sync() {
  local repo="$1" root="$2"
  mkdir -p "$root/opt/dorvex/src"
  (cd "$repo" && git ls-files -co --exclude-standard -z) | python3 -c '
import filecmp, os, shutil, sys
repo, dest = sys.argv[1:3]
wanted = {f for f in sys.stdin.read().split("\0") if f and os.path.isfile(os.path.join(repo, f))}
for f in wanted:
    source, target = os.path.join(repo, f), os.path.join(dest, f)
    if os.path.isfile(target) and filecmp.cmp(source, target, shallow=False):
        continue
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        os.remove(target)
    shutil.copy(source, target)
for top, dirs, files in os.walk(dest):
    if top == dest:
        dirs[:] = [d for d in dirs if d != "node_modules"]
    for name in files:
        path = os.path.join(top, name)
        if os.path.relpath(path, dest) not in wanted:
            os.remove(path)
' "$repo" "$root/opt/dorvex/src"
  mkdir -p "$root/opt/dorvex/src/node_modules"
  tar -C "$repo/node_modules" -cf - . | tar -C "$root/opt/dorvex/src/node_modules" -xpf -
}

# A release build against the local development service on PORT, with the pages' console lines on
# standard error (the run reads hotkey-pressed there); no tests, no sanitizers. The text window is
# one file, compiled beside it.
root_build() {
  local root="$1" port="$2"
  root_in "$root" sh -c '
    set -e
    cd /opt/dorvex
    origin=http://127.0.0.1:$1
    if [ ! -f build/build.ninja ] || ! grep -q "^DORVEX_API_ORIGIN:STRING=$origin\$" build/CMakeCache.txt; then
      cmake -S src -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORVEX_API_ORIGIN=$origin \
        -DDORVEX_WEBSITE_ORIGIN=$origin -DDORVEX_DEV_CONSOLE=ON -DDORVEX_TESTS=OFF >build.log 2>&1 ||
        { tail -n 30 build.log; exit 1; }
    fi
    nice ninja -C build dorvex >>build.log 2>&1 || { tail -n 40 build.log; exit 1; }
    if [ ! build/e2e_text_window -nt src/e2e/text_window.cpp ]; then
      nice g++ -std=c++20 -O1 -o build/e2e_text_window src/e2e/text_window.cpp \
        $(pkg-config --cflags --libs gtk+-3.0)
    fi
    # Installed as the package installs it: the desktop portals know an app only by its desktop
    # file (registering the app id fails without one).
    sed "s|^Exec=dorvex|Exec=/opt/dorvex/build/dorvex|" src/packaging/linux/ru.dorvex.app.desktop \
      >/usr/share/applications/ru.dorvex.app.desktop
    chmod -R a+rX /opt/dorvex' root-build "$port"
}

root_sweep() {
  local root="$1" pids p
  for _ in 1 2 3; do
    pids=()
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && pids+=("${p#/proc/}")
    done
    [ ${#pids[@]} -gt 0 ] || return 0
    kill -TERM "${pids[@]}" 2>/dev/null || true
    sleep 2
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}
