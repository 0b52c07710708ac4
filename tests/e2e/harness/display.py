"""The application's windows on the test's X display, seen through xdotool and xwininfo, clicks
and drags on them, and screenshots of the screen."""

import ctypes
import time

from harness.common import check, run_tool, wait_until

TITLE = "^Tamri$"


def tamri_windows(visible_only):
    """The application's top-level windows named Tamri (GTK's small helper windows, which carry
    the application name too, are left out)."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", TITLE]
    result = run_tool(*args)
    windows = []
    for window_id in result.stdout.split():
        width, height, _ = window_geometry(window_id)
        if width >= 100 and height >= 100:
            windows.append(window_id)
    return windows


def window_geometry(window_id):
    out = run_tool("xwininfo", "-id", window_id).stdout
    values = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            values[key.strip()] = value.strip()
    return int(values.get("Width", "0")), int(values.get("Height", "0")), values.get("Map State", "")


def window_origin(window_id):
    out = run_tool("xwininfo", "-id", window_id).stdout
    x = y = 0
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Absolute upper-left X:"):
            x = int(line.split(":")[1])
        elif line.startswith("Absolute upper-left Y:"):
            y = int(line.split(":")[1])
    return x, y


def screenshot(path):
    result = run_tool("/usr/bin/import", "-window", "root", path)
    check(result.returncode == 0, "screenshot failed: " + result.stderr)


def pixel(path, x, y):
    out = run_tool("/usr/bin/convert", path, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:").stdout.strip()
    inner = out[out.index("(") + 1 : out.index(")")]
    return tuple(int(float(v.rstrip("%")) * (2.55 if v.endswith("%") else 1)) for v in inner.split(",")[:3])


def close_to(colour, expected, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def click(window_id, x, y):
    run_tool("xdotool", "mousemove", "--window", window_id, str(x), str(y), "click", "1")


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def request_close(window_id):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW), which
    the test display has none of; xdotool's windowclose would destroy it instead."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    check(display, "the test display cannot be opened")
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window_id)
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        check(xlib.XSendEvent(display, int(window_id), 0, 0, ctypes.byref(event)), "XSendEvent failed")
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


def drag(window_id, x, y, dx, dy):
    """Presses at (x, y) of the window, moves by (dx, dy) in two steps and releases."""
    run_tool("xdotool", "mousemove", "--window", window_id, str(x), str(y), "mousedown", "1")
    time.sleep(0.3)
    run_tool("xdotool", "mousemove_relative", "--", str(dx // 2), str(dy // 2))
    time.sleep(0.2)
    run_tool("xdotool", "mousemove_relative", "--", str(dx - dx // 2), str(dy - dy // 2))
    time.sleep(0.3)
    run_tool("xdotool", "mouseup", "1")
    time.sleep(0.5)


def crop(shot, window_id, path):
    x, y = window_origin(window_id)
    width, height, _ = window_geometry(window_id)
    result = run_tool("/usr/bin/convert", shot, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", path)
    check(result.returncode == 0, "cropping %s failed: %s" % (path, result.stderr))
    colours = int(run_tool("/usr/bin/convert", path, "-format", "%k", "info:").stdout.strip() or "0")
    check(colours > 40, "%s shows next to nothing (%d colours)" % (path, colours))


def wait_visible_main_window(app, timeout=15):
    return wait_until("a visible window Tamri",
                      lambda: (tamri_windows(True) or [None])[0] or (not app.alive() and "ended"), timeout)
