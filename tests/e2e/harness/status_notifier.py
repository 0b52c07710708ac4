"""The tray seen as a desktop's panel sees it: a StatusNotifierWatcher on the test bus, with
which the application's item registers, whose exported menu it reads and clicks."""

import shutil
import subprocess
import threading
import time

from harness.common import Failure, check
from waits import Deadline

# The registration follows the application's start and its first look at the stored state;
# this limit only turns a lost registration into a message.
REGISTRATION_LIMIT_S = 60


class TrayWatcher:
    XML = """<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>"""

    def __init__(self):
        from gi.repository import Gio, GLib

        self.Gio, self.GLib = Gio, GLib
        self.items = []  # (bus name, object path)
        self.calls = []  # (seconds since the watcher started, sender, argument) of each registration
        self.started = time.monotonic()
        # Cleared, the watcher says no panel shows items: the desktop has no tray to return to.
        self.host_registered = True
        self.lock = threading.Lock()
        self.registered = threading.Condition(self.lock)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._method, self._property, None)
        self.owned = threading.Event()
        Gio.bus_own_name_on_connection(
            self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
            lambda *_: self.owned.set(), None)
        self.bus.signal_subscribe(
            "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            None, Gio.DBusSignalFlags.NONE, self._owner_changed)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        check(self.owned.wait(10), "the watcher did not get its bus name")

    def _method(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.calls.append((time.monotonic() - self.started, sender, service))
                if item not in self.items:
                    self.items.append(item)
                self.registered.notify_all()
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        GLib = self.GLib
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [bus + path for bus, path in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host_registered)
        return GLib.Variant("i", 0)

    def _owner_changed(self, connection, sender, path, interface, signal_name, parameters):
        name, _, new_owner = parameters.unpack()
        if not new_owner:
            with self.lock:
                self.items = [item for item in self.items if item[0] != name]

    def current_items(self):
        with self.lock:
            return list(self.items)

    def wait_item(self, alive, pids=()):
        """The first registered item, once its registration arrives; Failure as soon as the
        application ends without one (`alive()` false). On a timeout the failure says what the
        processes `pids` show on the bus and where their GUI threads are."""
        deadline = Deadline(REGISTRATION_LIMIT_S)
        with self.lock:
            while not self.items:
                if not alive():
                    raise Failure("the application ended before its tray icon registered")
                if deadline.passed():
                    break
                self.registered.wait(0.2)
            else:
                return self.items[0]
            calls = list(self.calls)
        raise Failure("timed out waiting for the tray icon to register (registrations seen: %s)\n%s" % (
            calls or "none", "\n".join(self.diagnosis(pid) for pid in pids)))

    def diagnosis(self, pid):
        """What the process shows on the bus (its connections, the items it exports, whether its
        GUI thread answers a property read) and its GUI thread's stack."""
        GLib = self.GLib
        lines = ["process %d:" % pid]
        try:
            names = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", None, "(as)")[0]
        except GLib.Error as error:
            return "\n".join(lines + ["  the bus does not list its names: %s" % error.message])
        for name in (n for n in names if n.startswith(":")):
            try:
                owner_pid = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
                if owner_pid != pid:
                    continue
                xml = self._call(name, "/org/ayatana/NotificationItem", "org.freedesktop.DBus.Introspectable",
                                 "Introspect", None, "(s)")[0]
            except GLib.Error as error:
                lines.append("  %s: %s" % (name, error.message))
                continue
            children = self.Gio.DBusNodeInfo.new_for_xml(xml).nodes
            if not children:
                lines.append("  %s exports no notification item" % name)
            for child in children:
                path = "/org/ayatana/NotificationItem/" + child.path
                try:
                    self._call(name, path, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")), "(v)")
                    lines.append("  %s exports %s and its GUI thread answers" % (name, path))
                except GLib.Error as error:
                    lines.append("  %s exports %s; reading it: %s" % (name, path, error.message))
        if shutil.which("gdb"):
            try:
                stack = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread 1", "-ex", "bt 30"],
                                       capture_output=True, text=True, timeout=60).stdout
                frames = [line for line in stack.splitlines() if line.startswith("#")]
                # gdb names the frame it switches to before the backtrace repeats it.
                lines += ["  " + line for at, line in enumerate(frames) if line not in frames[:at]]
            except (OSError, subprocess.TimeoutExpired) as error:
                lines.append("  no stack: %s" % error)
        return "\n".join(lines)

    def _call(self, bus, path, interface, method, args, reply_type):
        GLib = self.GLib
        result = self.bus.call_sync(
            bus, path, interface, method, args, GLib.VariantType(reply_type) if reply_type else None,
            self.Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack() if result is not None else None

    def item_properties(self, item):
        return self._call(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                          self.GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]

    def menu_entries(self, item):
        """[(id, label)] of the item's top-level menu entries."""
        menu = self.item_properties(item)["Menu"]
        _, layout = self._call(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            entry_id, props, _ = child
            if props.get("type") != "separator":
                entries.append((entry_id, props.get("label", "")))
        return entries

    def menu_layout(self, item):
        """The whole menu as (dbusmenu id, entry) pairs, each entry in the core model's form:
        {"kind", "label", "enabled", "checked", "children"}."""
        menu = self.item_properties(item)["Menu"]
        _, layout = self._call(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

        def convert(node):
            entry_id, props, children = node
            if props.get("type") == "separator":
                return entry_id, {"kind": "separator"}
            if props.get("children-display") == "submenu":
                kind = "submenu"
            elif props.get("toggle-type") == "checkmark":
                kind = "check"
            else:
                kind = "item"
            entry = {"kind": kind, "label": props.get("label", "").replace("_", ""),
                     "enabled": bool(props.get("enabled", True)), "children": [convert(c) for c in children]}
            if kind == "check":
                entry["checked"] = props.get("toggle-state") == 1
            return entry_id, entry

        return [convert(child) for child in layout[2] if child[1].get("visible", True)]

    @staticmethod
    def plain(layout):
        """The entries of a menu_layout without their dbusmenu ids."""
        out = []
        for _, entry in layout:
            entry = dict(entry)
            if "children" in entry:
                entry["children"] = TrayWatcher.plain(entry["children"])
            out.append(entry)
        return out

    def click_path(self, item, labels):
        """Clicks the entry reached through the submenus labelled labels[:-1]."""
        def resolve():
            entries = self.menu_layout(item)
            for depth, label in enumerate(labels):
                matches = [(entry_id, entry) for entry_id, entry in entries if entry.get("label") == label]
                check(matches, "no tray menu entry %s" % labels[: depth + 1])
                entry_id, entry = matches[0]
                entries = entry.get("children", [])
            return entry_id
        self._click_entry(item, resolve)

    def click(self, item, label):
        def resolve():
            matches = [entry_id for entry_id, text in self.menu_entries(item) if text.replace("_", "") == label]
            check(matches, "no tray menu entry " + label)
            return matches[0]
        self._click_entry(item, resolve)

    def _click_entry(self, item, resolve):
        """The tray rebuilds its whole menu after every change it shows, which gives the entries
        new ids: a click that raced a rebuild is tried again on the new layout (a few times)."""
        GLib = self.GLib
        for attempt in range(5):
            entry_id = resolve()
            menu = self.item_properties(item)["Menu"]
            try:
                self._call(item[0], menu, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)), None)
                return
            except GLib.GError as error:
                if "does not refer to a menu item" not in str(error) or attempt == 4:
                    raise
                time.sleep(0.1)
