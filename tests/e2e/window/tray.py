"""A signed-in state in Russian: the tray registers, its exported menu is the core's model
item for item, and mode and node picks in the menu are stored, announced to the page and
redrawn."""

import os
import time

from harness.common import SOURCE_DIR, check, wait_until
from harness.tray import sign_in_for_tray


def model_form(entries):
    """The core model's menu in the form menu_layout gives."""
    out = []
    for entry in entries:
        if entry["kind"] == "separator":
            out.append({"kind": "separator"})
            continue
        converted = {"kind": entry["kind"], "label": entry["label"].replace("_", ""), "enabled": entry["enabled"],
                     "children": model_form(entry["children"])}
        if entry["kind"] == "check":
            converted["checked"] = entry["checked"]
        out.append(converted)
    return out


def wait_for_menu(session, item, expected, what):
    return wait_until(what, lambda: session.watcher.plain(session.watcher.menu_layout(item)) == expected
                      or None, 10)


def pick_in_tray(session, app, item, path, selection):
    """Clicks a pick in the tray; the page hears the new selection and reads the same back."""
    start = len(app.records)
    session.watcher.click_path(item, path)
    _, event = app.wait("event", start=start, event="selection:onChange")
    check(event["payload"]["selection"] == selection, "unexpected selection event %s" % event)
    check(app.reply("selection:get", start=start)["data"] == selection, "the stored selection is not %s" % selection)


def run(session):
    sign_in_for_tray(session, "ru-RU")
    model = session.tray_model()
    check(model["icon"] == "mode.smart.off.png" and model["tooltip"] == "Tamri · Умный · VPN выключен",
          "unexpected model %s" % model)
    expected = model_form(model["menu"])
    # The model's own texts, as a check on the comparison itself.
    check([e.get("label") for e in expected] ==
          ["Включить VPN", None, "Умный", "\U0001F1E9\U0001F1EA Берлин", None, "Открыть окно", "Выход"],
          "unexpected model menu %s" % expected)

    session.start_tray_watcher()
    app = session.launch()
    app.wait("bootstrapped")
    item = session.tray_item()
    properties = session.watcher.item_properties(item)
    check(properties.get("Id") == "zuf-main-tray", "unexpected tray id %s" % properties.get("Id"))
    # The picture is the client's own copy, written from the program into the user's cache: a
    # build moved away from its source tree still has it.
    icon = properties.get("IconName", "")
    own = os.path.join(session.env["XDG_CACHE_HOME"], "com.tamri.desktop", "tray", "mode.smart.off.png")
    check(icon == own, "the tray's picture is %r, not the client's own copy" % icon)
    with open(icon, "rb") as shown, open(os.path.join(SOURCE_DIR, "resources", "tray", "mode.smart.off.png"), "rb") as shipped:
        check(shown.read() == shipped.read(), "the tray's picture differs from the shipped one")
    wait_for_menu(session, item, expected, "the exported menu to equal the model")

    # A mode pick: stored, announced, and the menu redrawn with the node list enabled.
    pick_in_tray(session, app, item, ["Умный", "Глобальный"],
                 {"modeKey": "mode.global", "nodeId": "n1", "productSid": 11})
    expected = model_form(session.tray_model()["menu"])
    check(expected[2]["label"] == "Глобальный" and expected[3]["enabled"], "unexpected model after the pick")
    wait_for_menu(session, item, expected, "the menu redrawn after the mode pick")

    # A node pick.
    pick_in_tray(session, app, item, ["\U0001F1E9\U0001F1EA Берлин", "\U0001F1EF\U0001F1F5 Tokyo"],
                 {"modeKey": "mode.global", "nodeId": "n2", "productSid": 11})
    wait_for_menu(session, item, model_form(session.tray_model()["menu"]), "the menu redrawn after the node pick")

    # Picking the chosen node again stores it, but announces nothing.
    start = len(app.records)
    session.watcher.click_path(item, ["\U0001F1EF\U0001F1F5 Tokyo", "\U0001F1EF\U0001F1F5 Tokyo"])
    time.sleep(1.0)
    check(not app.find("event", start, event="selection:onChange"), "an unchanged pick was announced")

    session.watcher.click(item, "Выход")
    check(app.wait_exit(20) == 0, "the tray's quit did not end the process with code 0")
    wait_until("the tray icon to go", lambda: not session.watcher.current_items(), 10)
