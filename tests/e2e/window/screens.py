"""The real page, over a scripted core, walks through every screen in the real window; each
screen is photographed in both themes, and once more in Russian (whose texts are the longest),
into the screenshots folder, and none may show a text of the dictionary cut. The page reports
a screen once it is drawn and waits until the pointer reaches the title-bar spot it named,
which the test does only after the picture is taken."""

import os
import signal

from harness.common import Failure, check, run_tool, wait_until
from harness.display import crop, tamri_windows, wait_visible_main_window


# The screens the page's tour shows, in order (renderer/e2e/desktop/tour.ts).
TOUR_SCREENS = [
    "login", "login-error", "home", "home-notice", "home-connected", "nodes", "nodes-tested",
    "nodes-search", "products", "store", "settings", "settings-bottom", "user-center",
    "sign-out-dialog", "download-dialog",
]


def run(session):
    folder = session.args.screenshots
    check(folder, "the screens scenario needs --screenshots")
    os.makedirs(folder, exist_ok=True)
    for theme, language in (("dark", "en-US"), ("light", "en-US"), ("dark", "ru-RU")):
        app = session.launch({"TAMRI_E2E_START_QUERY": "theme=%s&lang=%s" % (theme, language)})
        suffix = theme if language == "en-US" else "%s-%s" % (theme, language)
        window = wait_visible_main_window(app)
        check(window != "ended", "the application ended before showing its window")
        # The pointer rests on the empty title bar, away from anything that reacts to it.
        run_tool("xdotool", "mousemove", "--window", window, "200", "18")
        seen = []
        start = 0
        while True:
            found = wait_until("the page's next screen (%s, after %s)" % (suffix, seen[-1:] or "start"),
                               lambda: app.next_of(("screen", "tour-done", "tour-failed"), start)
                               or (not app.alive() and "ended"), 60)
            check(found != "ended", "the application ended during the tour")
            index, record = found
            start = index + 1
            if record["kind"] == "tour-failed":
                raise Failure("the tour stopped after %s: %s" % (seen, record.get("message")))
            if record["kind"] == "tour-done":
                check(record.get("unexpected") == [], "the page called unscripted channels: %s" % record)
                break
            name = record["name"]
            check(record.get("cut") == [], "texts shown cut on %s (%s): %s" % (name, suffix, record.get("cut")))
            shot = session.shot("%s-%s" % (name, suffix))
            crop(shot, window, os.path.join(folder, "%s-%s.png" % (name, suffix)))
            os.remove(shot)
            seen.append(name)
            x, y = record["pointer"]
            run_tool("xdotool", "mousemove", "--window", window, str(x), str(y))
        check(seen == TOUR_SCREENS, "the tour showed %s" % seen)
        os.kill(app.process.pid, signal.SIGTERM)
        check(app.wait_exit(20) == 0, "SIGTERM did not end the process with code 0")
        wait_until("the window to go", lambda: tamri_windows(False) == [], 10)
