"""Sign in, connect in global mode, the traffic figures move while the target answers through
the tunnel, another node by the page and again by the tray, split mode and back to global,
disconnect, with no request direct while the page says connected; a plan that the running
sing-box cannot serve picked while connected; the tray's toggle, closing
to the tray, reopening and "Quit App"; the connected home screen photographed in three
languages."""

import time

import leak
import net
import truth_cases
from driver import (DIRECT, SETTLE_S, STEP_S, check, choose_language, choose_mode, close_window, connect,
                    disconnect, fetch, launch_signed_in, leftovers, node_log_count, pick_node, quit_from_tray,
                    singbox_pids, traffic_moves, tray_connected, tray_node_label, tray_node_menu, tun_links,
                    tunnel_works, wait_until)


def plan_text(sid):
    """How a plan's card ends its name: the product's name (from the catalog) is the same for
    both plans of the account, the service id tells them apart."""
    return "-%d" % sid


def unservable_plan(client, app, page):
    """Connected on Tunnel A, the plan without nodes is picked in the page: it is saved for the
    next start, while the home card and the tray go on naming the node that runs and no request
    goes direct; once the VPN is off the page shows the saved plan, and the next start fails
    instead of sending traffic direct. Ends with the VPN off, on the plan with the nodes again."""
    running = net.NODES[0]
    # The plans stay open while the tray switches the VPN on: while connected the home screen
    # offers no way to them.
    page.click("the plan card", cls="home-product-card")
    page.wait("the plans", cls="products-row")
    since = leak.now_ms()
    client.tray_click("Enable VPN")
    tray_connected(client)
    wait_until("the target through the tunnel", tunnel_works, STEP_S)
    page.click("the plan without nodes", cls="products-row", text=plan_text(net.SPARE_PLAN_SID))
    page.wait("the configuration-changed notice", cls="notice-card", text="Node Configuration Changed")
    page.wait_state("connected", STEP_S)
    wait_until("the home card to name " + running["name"],
               lambda: any(running["name"] in c["text"] for c in page.controls(cls="home-node-card")), STEP_S)
    node_menu = wait_until("the tray's node submenu", lambda: tray_node_menu(client), STEP_S)
    check(node_menu == (tray_node_label(running), [(tray_node_label(node), node is running) for node in net.NODES]),
          "the tray does not name the running node: %s" % (node_menu,))
    check(tunnel_works(), "the target is not reached through the node after the unservable plan")
    time.sleep(SETTLE_S)
    client.no_leak("a plan without nodes picked while connected", since)

    # Off, the page shows the saved plan; the next start fails rather than sending traffic direct.
    disconnect(page)
    page.wait("the saved plan on the home screen", cls="home-product-card", text=plan_text(net.SPARE_PLAN_SID))
    page.click("the plan card", cls="home-product-card")
    page.wait("the plans", cls="products-row")
    lines = len(app.lines)
    client.tray_click("Enable VPN")
    check(app.has_line_after(lines, "SINGBOX_SELECTED_NODE_UNUSABLE", STEP_S),
          "the start with the plan without nodes did not fail with SINGBOX_SELECTED_NODE_UNUSABLE")
    check(not singbox_pids(), "sing-box runs after the failed start: %s" % singbox_pids())
    check("Enable VPN" in client.tray_labels(), "the tray says the VPN is on after the failed start")
    page.click("the plan with the nodes", cls="products-row", text=plan_text(net.PLAN_SID))
    page.ring()
    wait_until("the home card to name " + running["name"],
               lambda: any(running["name"] in c["text"] for c in page.controls(cls="home-node-card")), STEP_S)


def run(client, network_log):
    client.start_tray_watcher()
    check(fetch() == DIRECT, "the target is not reached directly before any tunnel exists")
    client.start_leak_probe()
    app, page = launch_signed_in(client)

    since = leak.now_ms()
    connect(page)
    check(len(singbox_pids()) == 1, "not one sing-box: %s" % singbox_pids())
    check(tun_links(), "no TUN link while connected")
    before_a = node_log_count(network_log, "tunnel-a")
    seen = traffic_moves(page)
    print("traffic figures seen:", seen)
    check(node_log_count(network_log, "tunnel-a") > before_a, "the node Tunnel A carried none of the fetches")
    client.no_leak("connect in global mode", since)

    for language in ("zh-CN", "ru-RU", "en-US"):
        choose_language(page, language)
        page.wait_state("connected", STEP_S)
        time.sleep(1.5)  # a traffic sample or two on the chart
        client.shot("connected-" + language, page.window())

    # Another node by the page's node list ("selection:set"), then back by the tray's menu.
    since = leak.now_ms()
    before_b = node_log_count(network_log, "tunnel-b")
    pick_node(page, "Tunnel B")
    page.wait_state("connected", STEP_S)
    wait_until("a fetch carried by Tunnel B",
               lambda: tunnel_works() and node_log_count(network_log, "tunnel-b") > before_b, STEP_S)
    check(len(singbox_pids()) == 1, "switching nodes left not one sing-box: %s" % singbox_pids())
    time.sleep(SETTLE_S)
    client.no_leak("node switch by selection:set", since)

    since = leak.now_ms()
    before_a = node_log_count(network_log, "tunnel-a")
    client.watcher.click_path(client.tray_item(), [tray_node_label(net.NODES[1]), tray_node_label(net.NODES[0])])
    wait_until("the home screen to show Tunnel A",
               lambda: any("Tunnel A" in c["text"] for c in page.controls(cls="home-node-card")), STEP_S)
    wait_until("a fetch carried by Tunnel A",
               lambda: tunnel_works() and node_log_count(network_log, "tunnel-a") > before_a, STEP_S)
    time.sleep(SETTLE_S)
    client.no_leak("node switch by the tray", since)

    # Split mode sends only the region's own lists direct; the target is on none of them.
    since = leak.now_ms()
    for mode in ("split", "global"):
        choose_mode(page, mode)
        page.wait_state("connected", STEP_S)
        time.sleep(SETTLE_S)
        check(tunnel_works(), "the target is not reached through the node in %s mode" % mode)
    client.no_leak("mode changes global, split, global", since, tunnelled_at_least=20)

    since = leak.now_ms()
    disconnect(page)
    check(not tun_links(), "the TUN link stayed after the disconnect: %s" % tun_links())
    time.sleep(SETTLE_S)
    client.no_leak("disconnect", since, tunnelled_at_least=0)
    # Direct requests are seen when there are any: those after "disconnected".
    check(client.ledger.span("after the disconnect", since).under("disconnected", leak.DIRECT) > 10,
          "the leak probe saw no direct request after the disconnect")

    unservable_plan(client, app, page)
    truth_cases.sign_out_while_connected(client, page)

    # The tray.
    client.tray_click("Enable VPN")
    page.wait_state("connected")
    wait_until("the target after the tray's toggle", tunnel_works, STEP_S)
    close_window(page)
    time.sleep(1.0)
    check(app.alive(), "closing the window ended the application")
    check(tunnel_works(), "the tunnel went down with the window")
    start = len(app.records)
    client.tray_click("Open window")
    app.wait("view", timeout=STEP_S, start=start)
    page.wait_state("connected", STEP_S)
    client.tray_click("Disable VPN")
    page.wait_state("disconnected")
    wait_until("sing-box to end after the tray's toggle", lambda: not singbox_pids(), STEP_S)
    client.tray_click("Enable VPN")
    page.wait_state("connected")
    quit_from_tray(client, app)
    check(not tunnel_works(), "the target answers through the node after the quit")
    wait_until("nothing left after the quit", lambda: not leftovers(), STEP_S)
