"""What the real-window tests drive and observe the application with, shared by the window
scenarios (window/, run by window_test.py), the tunnel runs (tunnel/) and the window benchmark:

- common: failures, skips, waits, the tools the tests call and a loopback HTTP server;
- session: one scenario's sandbox (display, bus, keyring, store) and the launches in it;
- app: one launch of the application and what its page wrote ("E2E {json}" lines);
- display: the windows on the X display, clicks, drags and screenshots;
- status_notifier: a StatusNotifier host on the test bus, which sees and clicks the tray;
- portal: the desktop's settings portal (the dark colour scheme);
- download: the download server's stand-in, which serves the templates and sing-box;
- vpn and tray: the client's own sing-box and the signed-in tray of the namespace scenarios.
"""
