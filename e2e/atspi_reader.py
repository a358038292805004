#!/usr/bin/python3
"""Reads the client through the accessibility bus, as a screen reader does (pyatspi).

  atspi_reader.py tree APP      prints, once APP is on the bus, one JSON line per window: its
                                accessible objects as {role, name, states, live, children}
  atspi_reader.py listen APP    prints one JSON line per thing a screen reader would say on its
                                own: a line added to a live region ({"live": ..., "text": ...}) or
                                a desktop announcement ({"announcement": ...}); runs until ended
"""
import json
import sys
import time

import pyatspi

SKIPPED_ROLES = {"text"}  # runs of text inside paragraphs: their words are in their parents' names
MAX_DEPTH = 60
# The roles the checks name, by the role itself: at-spi2-core's names for them changed between
# Debian 12 and 13 (a push button is "button" on the latter).
ROLE_NAMES = {
    pyatspi.ROLE_PUSH_BUTTON: "push button",
    pyatspi.ROLE_TOGGLE_BUTTON: "toggle button",
    pyatspi.ROLE_ENTRY: "entry",
    pyatspi.ROLE_PASSWORD_TEXT: "password text",
    pyatspi.ROLE_LINK: "link",
    pyatspi.ROLE_DOCUMENT_WEB: "document web",
}


def role_name(obj):
    return ROLE_NAMES.get(obj.getRole(), obj.getRoleName())


def attributes(obj):
    try:
        return dict(a.split(":", 1) for a in obj.getAttributes() if ":" in a)
    except Exception:
        return {}


def node(obj, depth=0):
    try:
        states = sorted(pyatspi.stateToString(s) for s in obj.getState().getStates())
        item = {"role": role_name(obj), "name": obj.name or "", "states": states}
        live = attributes(obj).get("live") or attributes(obj).get("container-live")
        if live:
            item["live"] = live
        try:
            text = obj.queryText()
            content = text.getText(0, -1)
            if content:
                item["text"] = content
        except NotImplementedError:
            pass
        if depth < MAX_DEPTH:
            children = [node(c, depth + 1) for c in obj if c is not None]
            item["children"] = [c for c in children if c]
        return item
    except Exception as err:  # an object that went away while being read
        return {"role": "gone", "name": str(err), "states": []}


def application(name, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name and name in app.name.lower():
                return app
        time.sleep(0.2)
    raise SystemExit(f"no application named {name} on the accessibility bus")


def tree(name):
    app = application(name, 30)
    for window in app:
        print(json.dumps(node(window), ensure_ascii=False), flush=True)


def listen(name):
    application(name, 30)

    def said(event):
        source = event.source
        if event.type.startswith("object:announcement"):
            # detail1: how urgent (1 polite, 2 assertive) where ATK carries it; 0 on older ATK.
            print(json.dumps({"announcement": str(event.any_data), "politeness": event.detail1}, ensure_ascii=False), flush=True)
            return
        try:
            attrs = attributes(source)
        except Exception:
            return
        live = attrs.get("container-live") or attrs.get("live")
        if not live or live == "off":
            return
        if event.type.startswith("object:children-changed:add"):
            child = event.any_data
            text = ""
            try:
                text = child.queryText().getText(0, -1)
            except Exception:
                text = child.name or ""
            print(json.dumps({"live": live, "text": text, "event": "add"}, ensure_ascii=False), flush=True)
        elif event.type.startswith("object:text-changed:insert"):
            print(json.dumps({"live": live, "text": str(event.any_data), "event": "insert"}, ensure_ascii=False), flush=True)

    pyatspi.Registry.registerEventListener(said, "object:children-changed:add", "object:text-changed:insert", "object:announcement")
    print(json.dumps({"listening": True}), flush=True)
    pyatspi.Registry.start()


if __name__ == "__main__":
    command, app_name = sys.argv[1], sys.argv[2].lower()
    {"tree": tree, "listen": listen}[command](app_name)
