#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal on a private session bus, written from the published D-Bus
interface descriptions of org.freedesktop.host.portal.Registry and
org.freedesktop.portal.GlobalShortcuts (with the Request and Session objects they use). The real
portal needs a desktop that cannot run here.

  portal_standin.py [--no-registry] [--require-app-id] [--decline] [--no-shortcuts]
                    [--answers-2=changed|listed|unlisted|unbound] [--version-2]

--no-registry     an older portal: the Registry interface is missing
--require-app-id  a portal of 1.21 or later: sessions of an unregistered, unsandboxed caller fail
--decline         the user cancels the shortcut dialog (BindShortcuts answers 1)
--no-shortcuts    the desktop has no GlobalShortcuts portal
--version-2       version 2 of GlobalShortcuts, with ConfigureShortcuts (the desktop's own dialog)
--answers-2=HOW   BindShortcuts answers 2 ("ended otherwise"): after binding the shortcut and
                  saying so with ShortcutsChanged first (changed: what xdg-desktop-portal-gnome 48
                  was seen doing), after binding it silently (listed: ListShortcuts lists it;
                  unlisted: it lists nothing, yet the shortcut fires), or without binding it
                  (unbound)

A test drives it through org.dorvex.PortalStandIn at /org/dorvex/standin: Activate(s) and
Deactivate(s) emit the signals for the bound session, Calls() lists the portal calls so far.
"""
import os
import sys

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../test_support"))
import portal_standin_bus as bus  # noqa: E402

ARGS = set(a.split("=")[0] for a in sys.argv[1:])
ANSWERS_2 = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--answers-2=")), None)
PATH = bus.PATH

XML = "<node>" + bus.REGISTRY_XML + """
  <interface name="org.freedesktop.portal.GlobalShortcuts">
""" + bus.CREATE_SESSION_XML + """
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="ConfigureShortcuts">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.dorvex.PortalStandIn">
    <method name="Activate"><arg type="s" direction="in"/></method>
    <method name="Deactivate"><arg type="s" direction="in"/></method>
    <method name="Calls"><arg type="as" direction="out"/></method>
  </interface>
</node>
"""

calls = []
registered = set()  # unique names that registered an app id
sessions = {}  # session path -> owner unique name
bound = {}  # session path -> shortcut ids
listed = {}  # session path -> what ListShortcuts answers
connection = None


request_path = bus.request_path


def respond(sender, path, code, results):
    # The answer comes after the method returned, as from a real dialog.
    bus.respond(connection, sender, path, code, results)


def on_call(conn, sender, path, iface, method, params, invocation):
    if iface == "org.dorvex.PortalStandIn":
        if method == "Calls":
            return invocation.return_value(GLib.Variant("(as)", (calls,)))
        signal = "Activated" if method == "Activate" else "Deactivated"
        (shortcut,) = params.unpack()
        for session, owner in sessions.items():
            if shortcut in bound.get(session, ()):
                conn.emit_signal(owner, PATH, "org.freedesktop.portal.GlobalShortcuts", signal,
                                 GLib.Variant("(osta{sv})", (session, shortcut, 0, {})))
        return invocation.return_value(None)

    calls.append("%s.%s" % (iface.rsplit(".", 1)[-1], method))
    if iface == "org.freedesktop.host.portal.Registry":
        app_id, _ = params.unpack()
        if sender in registered or any(c.startswith("GlobalShortcuts") for c in calls[:-1]):
            return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                                "Register must be the first call")
        registered.add(sender)
        calls[-1] += "(%s)" % app_id
        return invocation.return_value(None)

    if method == "CreateSession":
        (options,) = params.unpack()
        if "--require-app-id" in ARGS and sender not in registered:
            return invocation.return_dbus_error(
                "org.freedesktop.portal.Error.Failed",
                "An app id is required for an unsandboxed caller")
        req = request_path(sender, options)
        session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"),
                                        options.get("session_handle_token", "s"))
        sessions[session] = sender
        invocation.return_value(GLib.Variant("(o)", (req,)))
        return respond(sender, req, 0, {"session_handle": GLib.Variant("s", session)})

    if method == "BindShortcuts":
        session, shortcuts, _parent, options = params.unpack()
        req = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (req,)))
        if sessions.get(session) != sender:
            return respond(sender, req, 2, {})
        if "--decline" in ARGS:
            return respond(sender, req, 1, {})
        for shortcut_id, props in shortcuts:
            calls[-1] += "(%s,%s,%s)" % (shortcut_id, props.get("description"),
                                         props.get("preferred_trigger"))
        answer = [(s, {"description": GLib.Variant("s", p.get("description", "")),
                       "trigger_description": GLib.Variant("s", "Ctrl+Meta+Space")})
                  for s, p in shortcuts]
        if ANSWERS_2 != "unbound":
            bound[session] = [s for s, _ in shortcuts]
        if ANSWERS_2 in ("listed", "unlisted"):
            listed[session] = answer if ANSWERS_2 == "listed" else []
        if ANSWERS_2 == "changed":
            conn.emit_signal(sender, PATH, "org.freedesktop.portal.GlobalShortcuts",
                             "ShortcutsChanged", GLib.Variant("(oa(sa{sv}))", (session, answer)))
        if ANSWERS_2:
            return respond(sender, req, 2, {})
        listed[session] = answer
        return respond(sender, req, 0, {"shortcuts": GLib.Variant("a(sa{sv})", answer)})

    if method == "ListShortcuts":
        session, options = params.unpack()
        req = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (req,)))
        return respond(sender, req, 0,
                       {"shortcuts": GLib.Variant("a(sa{sv})", listed.get(session, []))})

    if method == "ConfigureShortcuts" and "--version-2" in ARGS:
        session, _parent, _options = params.unpack()
        if sessions.get(session) != sender:
            return invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", session)
        return invocation.return_value(None)

    invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, iface, prop):
    return GLib.Variant("u", 2 if "--version-2" in ARGS else 1)


def main():
    global connection
    connection = bus.connect()

    def served(name):
        if name == "org.freedesktop.host.portal.Registry":
            return "--no-registry" not in ARGS
        if name == "org.freedesktop.portal.GlobalShortcuts":
            return "--no-shortcuts" not in ARGS
        return True
    bus.serve(connection, Gio.DBusNodeInfo.new_for_xml(XML), on_call, on_get, served)


main()
