"""The tray scenarios' signed-in account and the tray's VPN toggle."""

from harness.common import Skip, check, wait_until
from harness.vpn import tun_links

# A signed-in account with one plan of two nodes, for the tray scenarios. The plan's uuid is the
# nodes' credential; they point at a closed loopback port.
TRAY_LOGIN = {
    "user": {"email": "alice@example.test"},
    "packages": [{"sid": 11, "name": "Plan", "uuid": "5b0c7e1a-3f2d-4c8b-9a6e-0000000000aa", "node": [
        {"id": "n1", "name": "Берлин", "country": "de", "type": "socks", "address": "127.0.0.1", "client_port": 9},
        {"id": "n2", "name": "Tokyo", "country": "JP", "type": "socks", "address": "127.0.0.1", "client_port": 9},
    ]}],
}


def sign_in_for_tray(session, language):
    """A signed-in account (password in the keyring, login cache) in smart mode on node n1."""
    session.start_keyring()
    session.store_password("alice-password")
    session.seed_store({
        "auth.login.cache": TRAY_LOGIN,
        "user.settings": {"language": language},
        "user.selection": {"modeKey": "mode.smart", "nodeId": "n1", "productSid": 11},
    })


def toggle_in_tray(session, app, item, label, state):
    """Clicks the toggle once it is enabled and waits for the VPN status it leads to."""
    wait_until("the toggle %s to be enabled" % label,
               lambda: any(e.get("label") == label and e.get("enabled")
                           for e in session.watcher.plain(session.watcher.menu_layout(item))), 20)
    start = len(app.records)
    lines = len(app.lines)
    session.watcher.click(item, label)

    def outcome():
        with app.lock:
            if any("VIEWHOST_COMMAND_STUB" in line for line in app.lines[lines:]):
                return "stand-in"
        return app.find_status(start, state)

    found = wait_until("the VPN status %s after %s" % (state, label), outcome, 90)
    if found == "stand-in":
        raise Skip("the VPN runtime operation is still a stand-in (VIEWHOST_COMMAND_STUB)")
    # "connected" means the tunnel is up: sing-box's TUN link exists while the client says so.
    if state == "connected":
        check(tun_links(), "no TUN link in the namespace while the client says \"connected\"")
