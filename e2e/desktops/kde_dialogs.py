#!/usr/bin/env python3
"""Answers KDE's own dialogs in the desktop run as a person would, through AT-SPI.

Watches the desktop's windows until its standard input ends and prints one JSON line per event:
  {"event": "ready"}
  {"event": "window", "app": ..., "title": ...}      a window seen for the first time
  {"event": "answered", "title": ..., "texts": [...], "boxes": {name: ticked}, "ticked": [...],
   "pressed": ...}                                   a known dialog answered
  {"event": "unknown", "app": ..., "title": ..., "texts": [...]}   a portal window not known here
  {"event": "stuck", "title": ...}                   a dialog still there after its answer

Known dialogs: xdg-desktop-portal-kde's "Remote control requested" (the RemoteDesktop portal's
Start): its "Allow restoring on future sessions" is left ticked (ticked if it is not, which is
reported), then "Share" is pressed. KDE binds global shortcuts without a dialog.
"""
import json
import select
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

KNOWN = {
    "Remote control requested": ({"Allow restoring on future sessions"}, "Share"),
}
TEXT_ROLES = {Atspi.Role.LABEL, Atspi.Role.STATIC, Atspi.Role.HEADING, Atspi.Role.PARAGRAPH,
              Atspi.Role.TEXT, Atspi.Role.LIST_ITEM}


def say(**fields):
    print(json.dumps(fields, ensure_ascii=False), flush=True)


def walk(node, depth=0):
    yield node
    if depth > 40:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def press(node):
    """Runs the node's press/toggle action, the one a click would."""
    action = node.get_action_iface()
    if action is None:
        return False
    names = [action.get_action_name(i) for i in range(action.get_n_actions())]
    for wanted in ("Press", "press", "Toggle", "toggle", "click", "activate"):
        if wanted in names:
            return action.do_action(names.index(wanted))
    return action.do_action(0) if names else False


def windows():
    """(app name, window) for every top-level window on the desktop."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            app_name = app.get_name()
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window is not None:
                    yield app_name, window
        except GLib.Error:
            continue  # the application went away meanwhile


def answer(window, title):
    """Answers a known dialog; None while its controls are not all there yet."""
    boxes_wanted, button_name = KNOWN[title]
    nodes = list(walk(window))
    texts = [n.get_name() for n in nodes if n.get_role() in TEXT_ROLES and n.get_name()]
    boxes = {n.get_name(): n for n in nodes if n.get_role() == Atspi.Role.CHECK_BOX}
    buttons = {n.get_name(): n for n in nodes if n.get_role() == Atspi.Role.PUSH_BUTTON}
    if button_name not in buttons or not boxes_wanted <= boxes.keys():
        return None
    state = {name: box.get_state_set().contains(Atspi.StateType.CHECKED) for name, box in boxes.items()}
    ticked = []
    for name in sorted(boxes_wanted):
        if not state[name]:
            press(boxes[name])
            ticked.append(name)
    if not press(buttons[button_name]):
        return None
    return {"title": title, "texts": texts, "boxes": state, "ticked": ticked,
            "buttons": sorted(buttons), "pressed": button_name}


def main():
    Atspi.init()
    seen = set()
    pending = None  # (title, since) of a dialog answered but not gone yet
    say(event="ready")
    while True:
        readable, _, _ = select.select([sys.stdin], [], [], 0.2)
        if readable and not sys.stdin.readline():
            return
        try:
            current = [(app, w, w.get_name()) for app, w in windows()]
        except GLib.Error:
            continue
        titles = {title for _, _, title in current}
        if pending:
            if pending[0] not in titles:
                pending = None
            elif time.monotonic() - pending[1] > 10:
                say(event="stuck", title=pending[0])
                pending = (pending[0], time.monotonic())
            continue
        for app, window, title in current:
            if (app, title) not in seen:
                seen.add((app, title))
                say(event="window", app=app, title=title)
            if title in KNOWN:
                try:
                    result = answer(window, title)
                except GLib.Error:
                    result = None
                if result:
                    say(event="answered", app=app, **result)
                    pending = (title, time.monotonic())
                    break
            elif "portal" in (app or "") and (app, title, "unknown") not in seen:
                seen.add((app, title, "unknown"))
                texts = [n.get_name() for n in walk(window) if n.get_name()]
                say(event="unknown", app=app, title=title, texts=texts)


if __name__ == "__main__":
    main()
