#!/usr/bin/env python3
"""Asks KWin about its windows through a KWin script, the way KDE's own tools do.

  kde_kwin.py focus TITLE   activates the top-level window with this caption (as a click on it
                            would) and prints {"found": bool, "active": caption of the active window}
  kde_kwin.py active        prints {"active": caption of the active window, "windows": [captions]}

The script reports back with callDBus to an object of this process's own on the session bus.
"""
import json
import os
import sys
import tempfile

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NODE = Gio.DBusNodeInfo.new_for_xml("""
<node><interface name="ru.dorvex.KdeCheck"><method name="Report"><arg type="s" direction="in"/></method>
</interface></node>""")
SCRIPT = """
const title = %(title)s;
const windows = workspace.windowList().filter((w) => w.normalWindow || w.dialog);
const found = title === null ? null : windows.find((w) => w.caption === title);
if (found) workspace.activeWindow = found;
const active = workspace.activeWindow;
callDBus(%(service)s, "/ru/dorvex/KdeCheck", "ru.dorvex.KdeCheck", "Report", JSON.stringify({
  found: title === null ? undefined : !!found,
  active: active ? active.caption : null,
  windows: windows.map((w) => w.caption),
}));
"""


def main():
    if sys.argv[1:2] == ["focus"] and len(sys.argv) == 3:
        title = sys.argv[2]
    elif sys.argv[1:] == ["active"]:
        title = None
    else:
        raise SystemExit(__doc__)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    loop = GLib.MainLoop()
    reports = []

    def on_call(_bus, _sender, _path, _iface, _method, params, invocation):
        reports.append(params.unpack()[0])
        invocation.return_value(None)
        loop.quit()

    bus.register_object("/ru/dorvex/KdeCheck", NODE.interfaces[0], on_call)
    plugin = f"dorvex-check-{os.getpid()}"
    with tempfile.NamedTemporaryFile("w", suffix=".js") as script:
        script.write(SCRIPT % {"title": json.dumps(title), "service": json.dumps(bus.get_unique_name())})
        script.flush()
        os.chmod(script.name, 0o644)

        def kwin(path, iface, method, params=None, reply=None):
            return bus.call_sync("org.kde.KWin", path, iface, method, params,
                                 GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 10000, None)

        number = kwin("/Scripting", "org.kde.kwin.Scripting", "loadScript",
                      GLib.Variant("(ss)", (script.name, plugin)), "(i)").unpack()[0]
        try:
            kwin(f"/Scripting/Script{number}", "org.kde.kwin.Script", "run")
            GLib.timeout_add_seconds(10, loop.quit)
            loop.run()
        finally:
            kwin("/Scripting", "org.kde.kwin.Scripting", "unloadScript", GLib.Variant("(s)", (plugin,)))
    if not reports:
        raise SystemExit("kde_kwin.py: the KWin script did not report within 10 s")
    print(reports[0], flush=True)


if __name__ == "__main__":
    main()
