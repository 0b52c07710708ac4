"""The page's title bar moves the undecorated window, its border resizes it down to the
minimum of 400 x 720 and no further, and its buttons reach the window channels."""

from harness.app import MAXIMIZE
from harness.common import check, wait_until
from harness.display import click, drag, wait_visible_main_window, window_geometry, window_origin


def run(session):
    app = session.launch()
    window = wait_visible_main_window(app)
    check(window != "ended", "the application ended before showing its window")
    app.wait("bootstrapped")

    x, y = window_origin(window)
    drag(window, 200, 18, 60, 80)
    check(window_origin(window) == (x + 60, y + 80), "dragging the title bar did not move the window")

    drag(window, 398, 718, 60, 70)
    check(window_geometry(window)[:2] == (460, 790), "the border did not resize the window: %s"
          % (window_geometry(window)[:2],))
    drag(window, 458, 788, -160, -160)
    check(window_geometry(window)[:2] == (400, 720), "the window shrank below its minimum: %s"
          % (window_geometry(window)[:2],))

    moved = window_origin(window)
    events = app.count("event", event=MAXIMIZE)
    click(window, 331, 18)  # maximize: a control inside the drag region
    check(app.reply("window:toggleMaximize")["ok"], "window:toggleMaximize failed")
    wait_until("the maximize event", lambda: app.count("event", event=MAXIMIZE) > events, 10)
    click(window, 285, 18)  # minimize
    check(app.reply("window:minimize") == {"ok": True, "data": {"ok": True}, "error": None}, "window:minimize failed")
    check(window_origin(window) == moved, "a click on a control moved the window")
