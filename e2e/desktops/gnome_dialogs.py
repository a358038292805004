#!/usr/bin/env python3
"""Watches a GNOME session's windows over AT-SPI and answers the desktop's own dialogs as a person
would, printing one JSON line for each thing seen or done:
  {"seen": APP, "window": TITLE, "tree": [...]}   a new window of the desktop's, what it shows
  {"did": WHAT, "app": APP, "window": TITLE}       a switch turned on, a button pressed
- "Remote Desktop" (xdg-desktop-portal-gnome): "Allow Remote Interaction" is off and "Share"
  greyed until it is on: the switch is turned on, then "Share" pressed.
- The shortcut dialog (gnome-control-center's provider): "Add" pressed.
Windows of the applications named on the command line (the run's own) are left alone."""
import json
import sys
import time
import warnings

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

OWN = set(sys.argv[1:])
# Atspi.Action.get_action_name is deprecated in favour of get_name, which the accessible's own hides.
warnings.simplefilter('ignore', DeprecationWarning)
Atspi.set_timeout(1000, 5000)


def say(**fields):
    print(json.dumps(fields, ensure_ascii=False), flush=True)


def states(obj):
    s = obj.get_state_set()
    return {name for name, state in (('checked', Atspi.StateType.CHECKED),
                                     ('sensitive', Atspi.StateType.SENSITIVE),
                                     ('showing', Atspi.StateType.SHOWING),
                                     ('pressed', Atspi.StateType.PRESSED))
            if s.contains(state)}


def walk(obj, depth=0):
    if obj is None or depth > 40:
        return
    yield obj, depth
    for i in range(obj.get_child_count()):
        yield from walk(obj.get_child_at_index(i), depth + 1)


def describe(window):
    lines = []
    for obj, depth in walk(window):
        name = obj.get_name() or ''
        role = obj.get_role_name()
        if role in ('filler', 'panel') and not name:
            continue
        mark = ','.join(sorted(states(obj) - {'showing', 'sensitive'}))
        if 'sensitive' not in states(obj):
            mark = (mark + ',' if mark else '') + 'greyed'
        lines.append(f"{'  ' * min(depth, 12)}{role} {json.dumps(name, ensure_ascii=False)}"
                     + (f' [{mark}]' if mark else ''))
    return lines


def act(obj, preferred=('click', 'activate', 'toggle', 'press')):
    action = obj.get_action_iface()
    if action is None:
        return False
    names = [action.get_action_name(i) for i in range(action.get_n_actions())]
    for want in preferred + tuple(names[:1]):
        if want in names:
            action.do_action(names.index(want))
            return want
    return None


def find(window, name, roles):
    for obj, _ in walk(window):
        if obj.get_role_name() in roles and (obj.get_name() or '') == name:
            return obj
    return None


def toggles_named(window, label):
    """The switches (or check boxes) that the label names: GTK 4 shows a row and the switch
    inside it under the same name."""
    return [obj for obj, _ in walk(window)
            if (obj.get_name() or '') == label
            and obj.get_role_name() in ('switch', 'toggle button', 'check box')
            and obj.get_action_iface() is not None and obj.get_action_iface().get_n_actions() > 0]


BUTTONS = ('push button', 'button', 'toggle button')
seen = set()
done = set()


def answer(app_name, window, showing):
    title = window.get_name() or ''
    key = (app_name, title, window.get_index_in_parent())
    showing.add(key)
    if key not in seen:
        seen.add(key)
        say(seen=app_name, window=title, tree=describe(window))
    share = find(window, 'Share', BUTTONS)
    if share is not None:
        if 'sensitive' in states(share):
            if (key, 'share') not in done:
                done.add((key, 'share'))
                act(share)
                say(did='pressed "Share"', app=app_name, window=title)
            return
        # "Share" stays greyed until remote interaction is allowed: the switch is turned on (GTK 4
        # shows its row under the same name, without an action).
        tried = [d for d in done if d[0] == key and d[1] == 'switch']
        if tried and time.monotonic() - max(d[2] for d in tried) < 1.0:
            return
        candidates = toggles_named(window, 'Allow Remote Interaction')
        if len(tried) < len(candidates):
            target = candidates[len(tried)]
            done.add((key, 'switch', time.monotonic()))
            how = act(target)
            say(did=f'turned on "Allow Remote Interaction" by its action {how!r} ({len(tried) + 1}. of its '
                    f'{len(candidates)} toggles: the {target.get_role_name()} '
                    f'with {target.get_child_count()} children)', app=app_name, window=title)
        return
    add = find(window, 'Add', BUTTONS)
    if add is not None and 'sensitive' in states(add) and (key, 'add') not in done:
        done.add((key, 'add'))
        act(add)
        say(did='pressed "Add"', app=app_name, window=title)


def main():
    say(watching=True)
    while True:
        desktop = Atspi.get_desktop(0)
        showing = set()
        try:
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                if app is None:
                    continue
                app_name = app.get_name() or ''
                if app_name in OWN or app_name == 'gnome-shell':
                    continue
                for j in range(app.get_child_count()):
                    window = app.get_child_at_index(j)
                    if window is not None and 'showing' in states(window):
                        answer(app_name, window, showing)
            # A dialog that closed is answered again when it comes back.
            seen.intersection_update(showing)
            done.difference_update({d for d in done if d[0] not in showing})
        except Exception as err:  # a window that went away while it was read
            say(note=str(err))
        time.sleep(0.2)


main()
