"""The desktop settings portal on the test bus, as far as the colour scheme goes."""

import threading

from harness.common import check


class SettingsPortal:
    """The desktop settings portal, as far as the colour scheme goes: it answers "prefer dark"."""

    XML = """<node><interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="v" direction="out"/></method>
    </interface></node>"""

    def __init__(self, bus):
        from gi.repository import Gio, GLib

        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        bus.register_object("/org/freedesktop/portal/desktop", info, self._method, None, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: owned.set(), None)
        self.GLib = GLib
        check(owned.wait(10), "the settings portal did not get its bus name")

    def _method(self, connection, sender, path, interface, method, parameters, invocation):
        name_space, key = parameters.unpack()
        if (name_space, key) == ("org.freedesktop.appearance", "color-scheme"):
            GLib = self.GLib
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", 1)),)))
        else:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
