#!/usr/bin/env python3
"""The run's hands on a GNOME session, one command a line on standard input, one answer a line:
  key KEYSYM down|up   a key through mutter's own RemoteDesktop API (the compositor's input
                       pipeline, as a keyboard's would go: shortcuts, focus, repeat)
  eval JSON            org.gnome.Shell.Eval of the JSON-quoted script (--unsafe-mode)
Answers: `ok` or `ok JSON` (Eval's result, itself a JSON text), or `error TEXT`.
mutter ends a remote-desktop session when the connection that made it goes, so this process keeps
one for its whole life."""
import json
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(name, path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args,
                         GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 10000, None)


session = None


def remote_session():
    global session
    if session is None:
        path = call('org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop',
                    'org.gnome.Mutter.RemoteDesktop', 'CreateSession', None, '(o)').unpack()[0]
        call('org.gnome.Mutter.RemoteDesktop', path, 'org.gnome.Mutter.RemoteDesktop.Session',
             'Start')
        session = path
    return session


def answer(line):
    word, _, rest = line.partition(' ')
    if word == 'key':
        keysym, state = rest.split()
        call('org.gnome.Mutter.RemoteDesktop', remote_session(),
             'org.gnome.Mutter.RemoteDesktop.Session', 'NotifyKeyboardKeysym',
             GLib.Variant('(ub)', (int(keysym, 0), state == 'down')))
        return 'ok'
    if word == 'eval':
        ok, result = call('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell', 'Eval',
                          GLib.Variant('(s)', (json.loads(rest),)), '(bs)').unpack()
        return f'ok {result}' if ok else f'error {json.dumps(result)}'
    return f'error unknown command {json.dumps(word)}'


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    try:
        reply = answer(line)
    except GLib.Error as err:
        reply = f'error {json.dumps(err.message)}'
    print(reply.replace('\n', ' '), flush=True)
