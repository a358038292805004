"""What every portal stand-in of the tests shares: the portal's bus name and object, the Request
path a caller expects its answer on, the answer sent after the method returned (as from a real
dialog), and serving: the control interface at /org/dorvex/standin, the portal's interfaces at
the portal's object, the name owned, then "ready" on standard output."""
import os
import sys

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
CONTROL = "org.dorvex.PortalStandIn"

# The registry of app ids (xdg-desktop-portal 1.19.4 and later), which every stand-in offers.
REGISTRY_XML = """
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
"""
# A session's CreateSession, as every session portal has it.
CREATE_SESSION_XML = """
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
"""


def connect():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def request_path(sender, options):
    token = options.get("handle_token", "t")
    return "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)


def respond(connection, sender, path, code, results, delay=20):
    def send():
        connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.timeout_add(delay, send)


def serve(connection, node, on_call, on_get, served=lambda name: True):
    """Registers the control interface and each portal interface that `served` keeps, owns the
    portal's name and runs until the name is lost or the process is ended."""
    for iface in node.interfaces:
        if iface.name == CONTROL:
            connection.register_object("/org/dorvex/standin", iface, on_call, None, None)
        elif served(iface.name):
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
