#!/usr/bin/env python3
"""A small portal client for checking the KDE session without the real client.

  kde_portal_client.py remote-desktop [RESTORE_TOKEN]
      Registers as ru.dorvex.app, then RemoteDesktop CreateSession, SelectDevices (keyboard,
      persist_mode 2) and Start (the desktop's dialog shows here); prints {"step": "started", ...}
      with the response and its results. Then each line "keysym SYM 1|0" on standard input is sent
      as NotifyKeyboardKeysym, answered with "ok" once the portal has replied; a line
      "burst SYM:STATE SYM:STATE ..." sends those back to back without waiting for each reply.
  kde_portal_client.py shortcuts
      Registers, then GlobalShortcuts CreateSession and BindShortcuts (the client's shortcut, with
      its preferred trigger CTRL+LOGO+space); prints {"step": "bound", ...}, then one line per
      Activated/Deactivated with the monotonic time it arrived.
Runs until standard input ends; every portal answer is awaited, with a time-out of a minute.
"""
import json
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
loop = GLib.MainLoop()
counter = [0]


def say(**fields):
    print(json.dumps(fields, ensure_ascii=False), flush=True)


def call(iface, method, params):
    return bus.call_sync(PORTAL, PATH, iface, method, params, None, Gio.DBusCallFlags.NONE, 60000, None)


def request(iface, method, make_params):
    """Calls a method answered through a Request's Response; returns (response, results)."""
    counter[0] += 1
    token = f"dorvexcheck{counter[0]}"
    sender = bus.get_unique_name()[1:].replace(".", "_")
    handle = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"
    answer = []

    def on_response(_bus, _sender, _path, _iface, _signal, params):
        answer.append(params.unpack())
        loop.quit()

    sub = bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", handle, None,
                               Gio.DBusSignalFlags.NO_MATCH_RULE, on_response)
    call(iface, method, make_params(token))
    timeout = GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    GLib.source_remove(timeout) if answer else None
    bus.signal_unsubscribe(sub)
    if not answer:
        raise SystemExit(f"no answer to {method} within a minute")
    return answer[0]


def watch_stdin(on_line):
    channel = GLib.IOChannel.unix_new(0)

    def ready(_channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        on_line(line.split())
        return True

    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, ready)


def register():
    call("org.freedesktop.host.portal.Registry", "Register", GLib.Variant("(sa{sv})", ("ru.dorvex.app", {})))


def remote_desktop(token):
    iface = "org.freedesktop.portal.RemoteDesktop"
    code, results = request(iface, "CreateSession", lambda t: GLib.Variant(
        "(a{sv})", ({"handle_token": GLib.Variant("s", t), "session_handle_token": GLib.Variant("s", t)},)))
    say(step="session", response=code)
    session = results["session_handle"]
    options = {"types": GLib.Variant("u", 1), "persist_mode": GLib.Variant("u", 2)}
    if token:
        options["restore_token"] = GLib.Variant("s", token)
    code, results = request(iface, "SelectDevices", lambda t: GLib.Variant(
        "(oa{sv})", (session, {**options, "handle_token": GLib.Variant("s", t)})))
    say(step="devices selected", response=code)
    code, results = request(iface, "Start", lambda t: GLib.Variant(
        "(osa{sv})", (session, "", {"handle_token": GLib.Variant("s", t)})))
    say(step="started", response=code, results=results)

    def on_line(words):
        if len(words) == 3 and words[0] == "keysym":
            call(iface, "NotifyKeyboardKeysym", GLib.Variant(
                "(oa{sv}iu)", (session, {}, int(words[1], 0), int(words[2]))))
            say(step="ok", keysym=int(words[1], 0), state=int(words[2]))
        elif len(words) > 1 and words[0] == "burst":
            # Key calls sent back to back, each without waiting for the one before: the order the
            # desktop then delivers them in is the portal's.
            events = [(int(sym, 0), int(state)) for sym, state in (w.split(":") for w in words[1:])]
            left = [len(events)]

            def done(_bus, result):
                bus.call_finish(result)
                left[0] -= 1
                if left[0] == 0:
                    say(step="burst sent", count=len(events))

            for sym, state in events:
                bus.call(PORTAL, PATH, iface, "NotifyKeyboardKeysym",
                         GLib.Variant("(oa{sv}iu)", (session, {}, sym, state)), None,
                         Gio.DBusCallFlags.NONE, 60000, None, done)

    watch_stdin(on_line)
    loop.run()


def shortcuts():
    iface = "org.freedesktop.portal.GlobalShortcuts"
    code, results = request(iface, "CreateSession", lambda t: GLib.Variant(
        "(a{sv})", ({"handle_token": GLib.Variant("s", t), "session_handle_token": GLib.Variant("s", t)},)))
    say(step="session", response=code)
    session = results["session_handle"]

    def on_signal(_bus, _sender, _path, _iface, signal, params):
        values = params.unpack()
        say(step=signal, id=values[1], at=time.monotonic())

    for signal in ("Activated", "Deactivated", "ShortcutsChanged"):
        bus.signal_subscribe(PORTAL, iface, signal, PATH, None, Gio.DBusSignalFlags.NONE, on_signal)
    wanted = [("dictate", {"description": GLib.Variant("s", "Диктовка (удерживать)"),
                           "preferred_trigger": GLib.Variant("s", "CTRL+LOGO+space")})]
    code, results = request(iface, "BindShortcuts", lambda t: GLib.Variant(
        "(oa(sa{sv})sa{sv})", (session, wanted, "", {"handle_token": GLib.Variant("s", t)})))
    say(step="bound", response=code, results=results)
    watch_stdin(lambda words: None)
    loop.run()


def main():
    register()
    if sys.argv[1:2] == ["remote-desktop"]:
        remote_desktop(sys.argv[2] if len(sys.argv) > 2 else "")
    elif sys.argv[1:2] == ["shortcuts"]:
        shortcuts()
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
