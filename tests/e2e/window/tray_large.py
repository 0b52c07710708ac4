"""A signed-in plan of 10,000 nodes: the tray's exported menu becomes the core's model item for
item (the node list in pages), and a node picked deep in a later page is stored and announced."""

from harness.common import check, wait_until
from harness.tray import TRAY_LOGIN
from window.tray import model_form, pick_in_tray

NODES = 10000


def large_login():
    login = {"user": TRAY_LOGIN["user"], "packages": [dict(TRAY_LOGIN["packages"][0])]}
    login["packages"][0]["node"] = [
        {"id": "node-%05d" % i, "name": "Node %d" % i, "country": ("de", "JP", "us")[i % 3], "type": "socks",
         "address": "127.0.0.1", "client_port": 9}
        for i in range(NODES)]
    return login


def run(session):
    session.start_keyring()
    session.store_password("alice-password")
    session.seed_store({
        "auth.login.cache": large_login(),
        "user.settings": {"language": "en-US"},
        "user.selection": {"modeKey": "mode.global", "nodeId": "node-00001", "productSid": 11},
    })
    expected = model_form(session.tray_model()["menu"])
    pages = expected[3]["children"]
    check(len(pages) > 1 and all(page["kind"] == "submenu" and 0 < len(page["children"]) <= 200 for page in pages),
          "the model's node list is not in pages: %s" % [len(page.get("children", [])) for page in pages])
    check(sum(len(page["children"]) for page in pages) == NODES, "the model's pages do not hold every node")

    session.start_tray_watcher()
    app = session.launch()
    app.wait("bootstrapped")
    item = session.tray_item()
    wait_until("the exported menu of %d nodes to equal the model" % NODES,
               lambda: session.watcher.plain(session.watcher.menu_layout(item)) == expected or None, 90, poll_s=0.5)

    page = pages[-1]
    node = page["children"][-1]
    pick_in_tray(session, app, item, [expected[3]["label"], page["label"], node["label"]],
                 {"modeKey": "mode.global", "nodeId": "node-%05d" % (NODES - 1), "productSid": 11})
    expected = model_form(session.tray_model()["menu"])
    check(expected[3]["label"] == node["label"], "the model does not name the picked node")
    wait_until("the menu redrawn after the node pick",
               lambda: session.watcher.plain(session.watcher.menu_layout(item)) == expected or None, 60, poll_s=0.5)
