#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal's RemoteDesktop and Clipboard portals on a private session
bus, written from their published D-Bus interface descriptions (with the Request and Session
objects they use). The real portals need a desktop that cannot run here.

  remote_desktop_standin.py [--no-clipboard] [--no-keyboard] [--decline] [--refuse-clipboard]
                            [--silent] [--silent-start] [--slow-start=MS] [--end-after-start]

--no-clipboard      the desktop has no Clipboard portal
--no-keyboard       AvailableDeviceTypes lacks the keyboard
--decline           the user cancels the dialog (Start answers 1)
--refuse-clipboard  the user allows the keyboard but not the clipboard
--silent            CreateSession never answers
--silent-start      the dialog stays open: Start never answers
--slow-start=MS     Start answers after MS milliseconds
--end-after-start   the desktop closes the session soon after it started (the user stops it)

Restore tokens are single use: each Start issues a new one ("token-N"); SelectDevices with a token
the stand-in issued and nobody used yet skips the dialog.

A test drives it through org.dorvex.PortalStandIn at /org/dorvex/standin: Calls() lists the portal
calls so far, Copy(s) is another application copying a text, Clipboard(s) reads the desktop's
clipboard in a mime type (asking the owning session for it when a session owns it).
"""
import os
import select
import sys
import time

from gi.repository import Gio, GLib

FLAGS = {a.split("=")[0]: (a.split("=", 1)[1] if "=" in a else True) for a in sys.argv[1:]}
BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"

XML = """
<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Clipboard">
    <method name="RequestClipboard">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="SetSelection">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="SelectionWrite">
      <arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="h" direction="out"/>
    </method>
    <method name="SelectionWriteDone">
      <arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="in"/>
    </method>
    <method name="SelectionRead">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
    <signal name="SelectionOwnerChanged"><arg type="o"/><arg type="a{sv}"/></signal>
    <signal name="SelectionTransfer"><arg type="o"/><arg type="s"/><arg type="u"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
  <interface name="org.dorvex.PortalStandIn">
    <method name="Calls"><arg type="as" direction="out"/></method>
    <method name="Copy"><arg type="s" direction="in"/></method>
    <method name="Clipboard"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
  </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)

calls = []
sessions = {}  # path -> {"owner", "devices", "clipboard", "started", "token"}
tokens = {"issued": 0, "valid": set()}
clipboard = {"owner": None, "types": [], "text": ""}  # owner: a session path or None (an app)
transfers = {}  # serial -> (invocation, read end or None)
serial = [0]
connection = None


def request_path(sender, options):
    token = options.get("handle_token", "t")
    return "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)


def respond(sender, path, code, results, delay=20):
    # The answer comes after the method returned, as from a real dialog.
    def send():
        connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.timeout_add(delay, send)


def owner_changed():
    for path, s in sessions.items():
        if s.get("clipboard_enabled"):
            options = {"mime_types": GLib.Variant("as", clipboard["types"]),
                       "session_is_owner": GLib.Variant("b", clipboard["owner"] == path)}
            connection.emit_signal(s["owner"], PATH, "org.freedesktop.portal.Clipboard",
                                   "SelectionOwnerChanged", GLib.Variant("(oa{sv})",
                                                                          (path, options)))


def return_fd(invocation, fd):
    fds = Gio.UnixFDList.new()
    fds.append(fd)
    os.close(fd)
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


def read_all(fd, limit=3.0):
    os.set_blocking(fd, False)
    out = b""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        select.select([fd], [], [], 0.1)
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            break
        out += chunk
    os.close(fd)
    return out.decode("utf-8", "replace")


def standin_call(method, params, invocation):
    if method == "Calls":
        return invocation.return_value(GLib.Variant("(as)", (calls,)))
    if method == "Copy":
        (text,) = params.unpack()
        clipboard.update(owner=None, types=["text/plain;charset=utf-8", "text/plain"], text=text)
        owner_changed()
        return invocation.return_value(None)
    (mime,) = params.unpack()
    owner = clipboard["owner"]
    if owner is None:
        return invocation.return_value(GLib.Variant("(s)", (clipboard["text"],)))
    if mime not in clipboard["types"]:
        return invocation.return_dbus_error("org.dorvex.Error", "not offered: " + mime)
    serial[0] += 1
    transfers[serial[0]] = [invocation, None]
    connection.emit_signal(sessions[owner]["owner"], PATH, "org.freedesktop.portal.Clipboard",
                           "SelectionTransfer", GLib.Variant("(osu)", (owner, mime, serial[0])))

    def unanswered(number=serial[0]):
        if number in transfers:
            transfers.pop(number)[0].return_dbus_error("org.dorvex.Error", "no transfer")
        return False
    GLib.timeout_add(3000, unanswered)


def on_call(conn, sender, path, iface, method, params, invocation):
    if iface == "org.dorvex.PortalStandIn":
        return standin_call(method, params, invocation)
    if iface == "org.freedesktop.host.portal.Registry":
        return invocation.return_value(None)
    if iface == "org.freedesktop.portal.Session":
        calls.append("Close")
        sessions.pop(path, None)
        return invocation.return_value(None)

    if method == "CreateSession":
        calls.append(method)
        (options,) = params.unpack()
        req = request_path(sender, options)
        session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"),
                                        options.get("session_handle_token", "s"))
        invocation.return_value(GLib.Variant("(o)", (req,)))
        if "--silent" in FLAGS:
            return
        sessions[session] = {"owner": sender}
        conn.register_object(session, NODE.lookup_interface("org.freedesktop.portal.Session"),
                             on_call, None, None)
        return respond(sender, req, 0, {"session_handle": GLib.Variant("o", session)})

    args = params.unpack()
    s = sessions.get(args[0])
    if s is None or s["owner"] != sender:
        return invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no session")

    if method == "SelectDevices":
        options = args[1]
        line = "SelectDevices(types=%s,persist=%s" % (options.get("types"),
                                                      options.get("persist_mode"))
        if "restore_token" in options:
            line += ",token=" + options["restore_token"]
        calls.append(line + ")")
        s["devices"] = options.get("types", 7)
        s["persist"] = options.get("persist_mode", 0)
        s["restored"] = options.get("restore_token") in tokens["valid"]
        tokens["valid"].discard(options.get("restore_token"))
        req = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (req,)))
        return respond(sender, req, 0, {})

    if method == "RequestClipboard":
        calls.append(method)
        if s.get("started"):
            return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                                "the session has started")
        s["clipboard"] = True
        return invocation.return_value(None)

    if method == "Start":
        restored = s.get("restored")
        calls.append("Start(%s)" % ("restored" if restored else "dialog"))
        options = args[2]
        req = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (req,)))
        if "--silent-start" in FLAGS:
            return
        if "--decline" in FLAGS and not restored:
            return respond(sender, req, 1, {})
        s["started"] = True
        results = {"devices": GLib.Variant("u", s["devices"] & 1)}
        if s.get("clipboard"):
            s["clipboard_enabled"] = "--refuse-clipboard" not in FLAGS
            results["clipboard_enabled"] = GLib.Variant("b", s["clipboard_enabled"])
        if s["persist"] == 2:
            tokens["issued"] += 1
            token = "token-%d" % tokens["issued"]
            tokens["valid"].add(token)
            results["restore_token"] = GLib.Variant("s", token)
        delay = int(FLAGS.get("--slow-start", 20))
        respond(sender, req, 0, results, delay)
        if "--end-after-start" in FLAGS:
            def end():
                s["started"] = False
                conn.emit_signal(sender, args[0], "org.freedesktop.portal.Session", "Closed",
                                 GLib.Variant("(a{sv})", ({},)))
                return False
            GLib.timeout_add(delay + 200, end)
        return

    if not s.get("started"):
        return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "not started")

    if method == "NotifyKeyboardKeysym":
        _, _, keysym, state = args
        calls.append("Keysym(%x,%d)" % (keysym, state))
        if not s["devices"] & 1:
            return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no keyboard")
        return invocation.return_value(None)

    if not s.get("clipboard_enabled"):
        return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no clipboard")
    if method == "SetSelection":
        types = list(args[1].get("mime_types", []))
        calls.append("SetSelection(%s)" % " ".join(types))
        clipboard.update(owner=args[0], types=types, text="")
        invocation.return_value(None)
        return owner_changed()
    if method == "SelectionWrite":
        number = args[1]
        if number not in transfers:
            return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "serial")
        read_end, write_end = os.pipe()
        transfers[number][1] = read_end
        return return_fd(invocation, write_end)
    if method == "SelectionWriteDone":
        _, number, success = args
        invocation.return_value(None)
        pending = transfers.pop(number, None)
        if pending is None:
            return
        asked, read_end = pending
        text = read_all(read_end) if read_end is not None else ""
        if not success:
            return asked.return_dbus_error("org.dorvex.Error", "transfer failed")
        return asked.return_value(GLib.Variant("(s)", (text,)))
    if method == "SelectionRead":
        mime = args[1]
        calls.append("SelectionRead(%s)" % mime)
        if clipboard["owner"] is not None or mime not in clipboard["types"]:
            return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no such")
        read_end, write_end = os.pipe()
        os.write(write_end, clipboard["text"].encode())
        os.close(write_end)
        return return_fd(invocation, read_end)

    invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, iface, prop):
    if prop == "AvailableDeviceTypes":
        return GLib.Variant("u", 2 if "--no-keyboard" in FLAGS else 3)
    return GLib.Variant("u", 2 if iface.endswith("RemoteDesktop") else 1)


def main():
    global connection
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for iface in NODE.interfaces:
        name = iface.name
        if name == "org.dorvex.PortalStandIn":
            connection.register_object("/org/dorvex/standin", iface, on_call, None, None)
        elif name == "org.freedesktop.portal.Session":
            continue
        elif name == "org.freedesktop.portal.Clipboard" and "--no-clipboard" in FLAGS:
            continue
        else:
            connection.register_object(PATH, iface, on_call, on_get, None)
    loop = GLib.MainLoop()
    told = []

    def acquired(*_):
        # Said once; the test reads the line and closes the pipe.
        if not told:
            told.append(True)
            os.write(sys.stdout.fileno(), b"ready\n")  # one write: the test reads it once
            sys.stdout.close()
    Gio.bus_own_name_on_connection(connection, BUS_NAME, Gio.BusNameOwnerFlags.NONE,
                                   acquired, lambda *a: loop.quit())
    loop.run()


main()
