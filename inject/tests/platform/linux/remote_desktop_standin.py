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
--slow-reader       the application that reads the clipboard takes its text 16 KiB at a time
--read-before-set   an application asks for a session's selection just before the session
                    replaces it: the desktop cancels that transfer (a SelectionWrite for it fails,
                    as it brought xdg-desktop-portal 1.20 down on GNOME)
--paste-target=MS   the focused application pastes on the chord's V: MS milliseconds after the key
                    it reads the clipboard's hint, then its text (AppReads() lists what it got),
                    in the stand-in's own time, whatever the test is doing meanwhile
--copy-after-paste=TEXT  having read, that application copies TEXT
--late-compositor   the compositor's clipboard manager reads a new selection only once the chord's
                    first key has arrived (a busy machine)

As the real portals were seen doing (xdg-desktop-portal 1.20 with GNOME 48 and KDE 6.3):
- each call is handled on a worker thread of its own, so key calls that arrive close together are
  forwarded to the desktop in another order (here: a call that arrives while earlier ones are
  still being handled overtakes them); a call is answered once it was forwarded;
- the compositor's clipboard manager reads every new selection at once;
- a selection set while the owner is still writing an application's transfer fails it.

Restore tokens are single use: each Start issues a new one ("token-N"); SelectDevices with a token
the stand-in issued and nobody used yet skips the dialog.

A test drives it through org.dorvex.PortalStandIn at /org/dorvex/standin: Calls() lists the portal
calls so far, AppReads() what the pasting application read, Copy(s) is another application copying a text, Clipboard(s) reads the desktop's
clipboard in a mime type (asking the owning session for it when a session owns it).
"""
import os
import sys

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../test_support"))
import portal_standin_bus as bus  # noqa: E402

FLAGS = {a.split("=")[0]: (a.split("=", 1)[1] if "=" in a else True) for a in sys.argv[1:]}
PATH = bus.PATH

XML = "<node>" + bus.REGISTRY_XML + """
  <interface name="org.freedesktop.portal.RemoteDesktop">
""" + bus.CREATE_SESSION_XML + """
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
    <method name="CompositorReads"><arg type="u" direction="out"/></method>
    <method name="AppReads"><arg type="as" direction="out"/></method>
  </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)

calls = []
sessions = {}  # path -> {"owner", "devices", "clipboard", "started", "token"}
tokens = {"issued": 0, "valid": set()}
clipboard = {"owner": None, "types": [], "text": ""}  # owner: a session path or None (an app)
transfers = {}  # serial -> {"asked": invocation or None (the compositor), "fd", "data", "eof", "done"}
keys_in_flight = [0]
cancelled = set()  # serials of transfers the desktop cancelled
compositor_reads = [0]
late_read = []  # the compositor's read, put off until the chord's first key (--late-compositor)
app_reads = []  # what the pasting application read: "hint=VALUE", then the text ("" on failure)
serial = [0]
connection = None


request_path = bus.request_path


def respond(sender, path, code, results, delay=20):
    # The answer comes after the method returned, as from a real dialog.
    bus.respond(connection, sender, path, code, results, delay)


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


def standin_call(method, params, invocation):
    if method == "Calls":
        return invocation.return_value(GLib.Variant("(as)", (calls,)))
    if method == "CompositorReads":
        return invocation.return_value(GLib.Variant("(u)", (compositor_reads[0],)))
    if method == "AppReads":
        return invocation.return_value(GLib.Variant("(as)", (app_reads,)))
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
    ask_transfer(owner, mime, invocation)


def ask_transfer(owner, mime, invocation):
    serial[0] += 1
    transfers[serial[0]] = {"asked": invocation, "fd": None, "data": b"", "eof": False,
                            "done": None}
    connection.emit_signal(sessions[owner]["owner"], PATH, "org.freedesktop.portal.Clipboard",
                           "SelectionTransfer", GLib.Variant("(osu)", (owner, mime, serial[0])))

    def unanswered(number=serial[0]):
        if number in transfers:
            end_transfer(number, "no transfer")
        return False
    GLib.timeout_add(5000, unanswered)


def end_transfer(number, error=None):
    t = transfers.pop(number)
    if t["fd"] is not None:
        os.close(t["fd"])
    if callable(t["asked"]):
        return t["asked"](None if error is not None else t["data"].decode("utf-8", "replace"))
    if t["asked"] is None:
        if error is None:
            compositor_reads[0] += 1
        return
    if error is not None:
        return t["asked"].return_dbus_error("org.dorvex.Error", error)
    t["asked"].return_value(GLib.Variant("(s)", (t["data"].decode("utf-8", "replace"),)))


def app_reads_one(mime, then):
    # The pasting application asks the clipboard for `mime`; `then` hears the text (None: failed).
    owner = clipboard["owner"]
    if owner is None:
        return then(clipboard["text"] if mime.startswith("text/") else None)
    if mime not in clipboard["types"]:
        return then(None)
    ask_transfer(owner, mime, then)


def paste_target():
    def text_read(text):
        app_reads.append(text if text is not None else "")
        copy = FLAGS.get("--copy-after-paste")
        if isinstance(copy, str):
            clipboard.update(owner=None, types=["text/plain;charset=utf-8", "text/plain"], text=copy)
            owner_changed()

    def hint_read(value):
        app_reads.append("hint=%s" % (value if value is not None else ""))
        app_reads_one("text/plain;charset=utf-8", text_read)
    app_reads_one("x-kde-passwordManagerHint", hint_read)
    return False


def read_transfer(number):
    # Reads what the owner has written so far; the slow reader takes 16 KiB a turn.
    t = transfers.get(number)
    if t is None:
        return False
    limit = 16384 if ("--slow-reader" in FLAGS and t["asked"] is not None) else 1 << 20
    try:
        chunk = os.read(t["fd"], limit)
        if not chunk:
            t["eof"] = True
        t["data"] += chunk
    except BlockingIOError:
        pass
    if t["eof"] and t["done"] is not None:
        end_transfer(number, None if t["done"] else "transfer failed")
        return False
    return not t["eof"]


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
        delay = 20 if restored else int(FLAGS.get("--slow-start", 20))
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
        if not s["devices"] & 1:
            return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no keyboard")
        # Handled on a worker of its own: one that comes while others are still being handled
        # is forwarded before them.
        delay = max(1, 30 - 10 * keys_in_flight[0])
        keys_in_flight[0] += 1

        def forward():
            keys_in_flight[0] -= 1
            calls.append("Keysym(%x,%d)" % (keysym, state))
            if state == 1 and late_read:
                late_read.pop()()
            if keysym == 0x76 and state == 1 and isinstance(FLAGS.get("--paste-target"), str):
                GLib.timeout_add(int(FLAGS["--paste-target"]), paste_target)
            invocation.return_value(None)
            return False
        GLib.timeout_add(delay, forward)
        return

    if not s.get("clipboard_enabled"):
        return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no clipboard")
    if method == "SetSelection":
        types = list(args[1].get("mime_types", []))
        calls.append("SetSelection(%s)" % " ".join(types))
        if "--read-before-set" in FLAGS and clipboard["owner"] == args[0] and clipboard["types"]:
            serial[0] += 1
            cancelled.add(serial[0])
            connection.emit_signal(sender, PATH, "org.freedesktop.portal.Clipboard",
                                   "SelectionTransfer",
                                   GLib.Variant("(osu)", (args[0], clipboard["types"][0],
                                                          serial[0])))
        # The desktop fails an application's transfer that the owner has not finished writing.
        for number in [n for n, t in transfers.items()
                       if t["asked"] is not None and t["done"] is None]:
            end_transfer(number, "the selection changed during the transfer")
        clipboard.update(owner=args[0], types=types, text="")
        invocation.return_value(None)
        owner_changed()
        # The compositor's clipboard manager keeps a copy of every new selection at once.
        text_types = [t for t in types if t.startswith("text/plain")]
        if text_types:
            def compositor_read(owner=args[0], mime=text_types[0]):
                if clipboard["owner"] == owner:
                    ask_transfer(owner, mime, None)
                return False
            if "--late-compositor" in FLAGS:
                late_read[:] = [compositor_read]
            else:
                GLib.timeout_add(5, compositor_read)
        return
    if method == "SelectionWrite":
        number = args[1]
        if number in cancelled:
            calls.append("SelectionWrite(cancelled)")
            return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                                "Transfer serial doesn't match any transfer request")
        if number not in transfers:
            return invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "serial")
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        transfers[number]["fd"] = read_end
        GLib.timeout_add(20, read_transfer, number)
        return return_fd(invocation, write_end)
    if method == "SelectionWriteDone":
        _, number, success = args
        invocation.return_value(None)
        t = transfers.get(number)
        if t is None:
            return
        if t["fd"] is None or not success:
            return end_transfer(number, None if success else "transfer failed")
        t["done"] = bool(success)
        if t["eof"]:
            end_transfer(number)
        return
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
    connection = bus.connect()

    def served(name):
        if name == "org.freedesktop.portal.Session":
            return False  # registered on each session's own path
        if name == "org.freedesktop.portal.Clipboard":
            return "--no-clipboard" not in FLAGS
        return True
    bus.serve(connection, NODE, on_call, on_get, served)


main()
