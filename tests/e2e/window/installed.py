"""The installed release program, with the source and build trees hidden from it: the page's
bootstrap shows the 400 x 720 window, whose class is the desktop entry's StartupWMClass and
whose icon comes from the installed icon theme; the tray shows the program's own picture; the
page's close control closes it to the tray and a second start shows it again; the tray's quit
ends it with code 0."""

import os
import time

from harness.common import Failure, Skip, check, run_tool, wait_until
from harness.display import click, crop, tamri_windows, wait_visible_main_window, window_geometry


def desktop_entry_keys(path):
    """The keys of a desktop entry's [Desktop Entry] group."""
    keys, group = {}, None
    with open(path) as entry:
        for line in entry:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                keys[key.strip()] = value.strip()
    return keys


def run(session):
    check(session.args.hide and session.args.desktop_entry,
          "the installed scenario needs --hide and --desktop-entry")
    if os.geteuid() != 0:
        problem = "needs root (a mount namespace hides the source and build trees)"
        if os.environ.get("CI") == "true":
            raise Failure(problem)
        raise Skip(problem)
    entry = desktop_entry_keys(session.args.desktop_entry)
    share = os.path.dirname(os.path.dirname(os.path.abspath(session.args.desktop_entry)))
    session.env["XDG_DATA_DIRS"] = share + ":" + os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share")

    session.start_tray_watcher()
    app = session.launch()
    window = wait_visible_main_window(app, 30)
    check(window != "ended", "the installed program ended before showing its window")
    for folder in session.args.hide:
        seen = "/proc/%d/root%s" % (app.process.pid, os.path.realpath(folder))
        # Empty, or gone with a hidden folder that held it.
        check(not os.path.exists(seen) or os.listdir(seen) == [], "the program sees the contents of " + folder)
    check(os.path.realpath("/proc/%d/cwd" % app.process.pid) == os.path.join(session.root, "home"),
          "the program does not run from the sandbox")
    width, height, state = window_geometry(window)
    check((width, height, state) == (400, 720, "IsViewable"),
          "the window is %dx%d (%s), not a viewable 400x720" % (width, height, state))
    classes = run_tool("xprop", "-id", window, "WM_CLASS").stdout.split("=", 1)[-1]
    classes = [part.strip().strip('"') for part in classes.split(",")]
    check(len(classes) == 2 and classes[1] == entry.get("StartupWMClass"),
          "the window's class %s is not the desktop entry's StartupWMClass %r" % (classes, entry.get("StartupWMClass")))
    icon = run_tool("xprop", "-id", window, "_NET_WM_ICON").stdout
    check("Icon (32 x 32)" in icon, "the window has no icon from the installed theme")
    time.sleep(1.0)  # let the sign-in screen fade in, for the picture
    crop(session.shot("window"), window, os.path.join(session.args.artifacts, "installed-window.png"))

    item = session.tray_item()
    picture = session.watcher.item_properties(item).get("IconName", "")
    check(picture == os.path.join(session.env["XDG_CACHE_HOME"], "com.tamri.desktop", "tray", "mode.smart.off.png"),
          "the tray's picture is %r, not the program's own copy" % picture)

    # The page's own close control (the top right corner of its title bar) asks the bridge to
    # close the window, which leaves the program in the tray; a second start shows it again.
    click(window, width - 24, 18)
    wait_until("the window to close to the tray", lambda: not tamri_windows(True), 15)
    check(app.alive(), "the program ended when its window closed")
    second = session.launch()
    check(second.wait_exit(20) == 0, "the second start did not exit 0")
    wait_visible_main_window(app, 30)
    check(len(tamri_windows(False)) == 1, "the second start made another window")
    session.watcher.click(item, "Quit App")
    check(app.wait_exit(20) == 0, "the tray's quit did not end the process with code 0")
    logs = os.path.join(session.env["XDG_DATA_HOME"], "com.tamri.desktop", "logs")
    for name in sorted(os.listdir(logs)):
        with open(os.path.join(logs, name), errors="replace") as log:
            errors = [line.strip() for line in log
                      if "[error]" in line or ("[warning]" in line and "tray" in line.lower())]
        check(not errors, "the log %s has errors: %s" % (name, errors[:3]))
