#!/usr/bin/env python3
"""Sign-in, session restore by a new process, refresh, the website link, the latency upload,
the avatar and sign-out, driven through ipc-cli against the account-service stand-in
(account-stub) and the real Secret Service of with-keyring.sh (mode unlocked).

usage: signin_cli_test.py IPC_CLI IPC_CLI_TEST_SEAMS ACCOUNT_STUB DATA_FILE
"""
import http.server
import json
import os
import stat
import subprocess
import sys
import tempfile
import threading

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "account_stub"))
sys.path.insert(0, FIXTURES)
from checks import Checks  # noqa: E402
from ipc_cli import IpcCli  # noqa: E402
from stub_client import Stub  # noqa: E402
from waits import wait_until  # noqa: E402

IPC_CLI, IPC_CLI_SEAMS, ACCOUNT_STUB, DATA_FILE = sys.argv[1:5]
# The four region templates that the download stand-in would serve (tests/fixtures/templates).
TEMPLATES_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(DATA_FILE))), "templates")
RESOURCE_VERSION = "2026-05-06"
EMAIL = "alice@example.test"
PASSWORD = " alice-password "  # spaces and all: kept and sent as typed
failures = Checks()
check = failures.check


class AvatarService(http.server.ThreadingHTTPServer):
    PICTURE = b"\x89PNG\r\n\x1a\npicture"

    def __init__(self):
        picture = self.PICTURE

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                handler.send_response(200)
                handler.send_header("Content-Type", "image/png")
                handler.send_header("Content-Length", str(len(picture)))
                handler.end_headers()
                handler.wfile.write(picture)

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class Cli(IpcCli):
    """One ipc-cli process whose standard error close() gives back."""

    def __init__(self, program, options, env):
        super().__init__([program, *options], env=env, stderr="capture")

    def close(self):
        code, text = super().close(20)
        if code != 0:
            failures.append("ipc-cli exited non-zero")
        return text


def keyring_items():
    """The application's password items on the private Secret Service (unlocked ones)."""
    out = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'application': 'com.tamri.desktop', 'key': 'auth.login.password'}"],
        capture_output=True, text=True, timeout=10, check=True).stdout
    return out.count("/org/freedesktop/secrets/collection/")


def files_holding(root, needle):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if needle in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


def main():
    tmp = tempfile.TemporaryDirectory(prefix="signin-cli-")
    data_dir = os.path.join(tmp.name, "data")
    cache_dir = os.path.join(tmp.name, "cache")
    opened = os.path.join(tmp.name, "opened")
    bin_dir = os.path.join(tmp.name, "bin")
    os.makedirs(bin_dir)
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "' + opened + '"\n')
    os.chmod(opener, stat.S_IRWXU)
    env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")

    stub = Stub(ACCOUNT_STUB, DATA_FILE)
    avatars = AvatarService()
    options = ["--data-dir", data_dir, "--cache-dir", cache_dir, "--account-endpoint", stub.endpoint,
               "--ca-file", stub.ca_file,
               "--avatar-base-url", "http://127.0.0.1:%d/avatar/" % avatars.server_address[1]]
    logs = []
    try:
        # Sign-in in a first process.
        first = Cli(IPC_CLI, options, env)
        reply = first.reply_to("auth:getSession")
        check("no session at first", reply == {"ok": True, "data": None, "error": None}, f"{reply}")
        reply = first.reply_to("auth:login", {"email": "  " + EMAIL, "password": PASSWORD})
        check("sign-in", reply.get("ok") is True, f"{reply}")
        login_data = reply.get("data") or {}
        check("sign-in data", (login_data.get("user") or {}).get("email") == EMAIL, f"{login_data}")
        logs.append(first.close())
        check("password in the keyring", keyring_items() == 1, "no item after sign-in")

        # A new process restores the same session and works with the stored password.
        second = Cli(IPC_CLI, options, env)
        reply = second.reply_to("auth:getSession")
        check("restored session", reply == {"ok": True, "data": login_data, "error": None}, f"{reply}")
        reply = second.reply_to("auth:refreshSession", {"checkRuntimeConfigChange": True})
        refreshed = dict(reply.get("data") or {})
        check("refresh", reply.get("ok") is True and refreshed.pop("runtimeConfigChanged", None) is False,
              f"{reply}")
        check("refreshed data", refreshed == login_data, f"{refreshed}")

        reply = second.reply_to("auth:getAutoAuth", {"redirectPath": "supporttickets.php", "openExternal": False})
        link = reply.get("data") or {}
        check("link kept", reply.get("ok") is True and link.get("clientId") == 101
              and link.get("redirectPath") == "supporttickets.php", f"{reply}")
        reply = second.reply_to("auth:getAutoAuth", {"redirectPath": "affiliates.php"})
        check("link opened", reply.get("ok") is True, f"{reply}")
        # The opener appends its line after the shell has created the file: wait for the line.

        def opened_lines():
            if os.path.exists(opened):
                with open(opened) as f:
                    text = f.read()
                return text.endswith("\n") and text.splitlines()
            return None

        try:
            lines = wait_until("the opener's line", opened_lines, 10, poll_s=0.02)
        except AssertionError:
            lines = []
        check("opener started once with the link", lines == [(reply.get("data") or {}).get("autoauthUrl")],
              f"{lines}")
        reply = second.reply_to("auth:getAutoAuth", {"redirectPath": "a.php\r\nX-Injected: 1"})
        check("header in the redirect path", (reply.get("error") or {}).get("message")
              == "redirectPath contains invalid characters", f"{reply}")

        upload = {"tested_at": 1700000000000, "latencies": {"n-vless-reality": 42, "n-socks": None}}
        reply = second.reply_to("nodeLatency:uploadResults", upload)
        check("upload", reply == {"ok": True, "data": {"ok": True}, "error": None}, f"{reply}")
        sent = stub.requests("uploadnodelatency")
        check("upload body", len(sent) == 1 and json.loads(sent[0]["body"]) == upload
              and sent[0]["violations"] == [], f"{sent}")

        reply = second.reply_to("app:getAvatar", {"email": EMAIL, "size": 200})
        check("avatar", reply.get("ok") is True
              and str((reply.get("data") or {}).get("dataUrl", "")).startswith("data:image/png;base64,"),
              f"{reply}")

        # The service refuses the stored password: an error for the page, the session stays.
        stub.control({"fault": {"action": "login", "kind": "service_error",
                                "message": "Email or Password Invalid!"}})
        reply = second.reply_to("auth:refreshSession")
        check("refused refresh", (reply.get("error") or {}).get("code") == "AUTH_INVALID_CREDENTIALS", f"{reply}")
        reply = second.reply_to("auth:getSession")
        check("session after a refused refresh", reply.get("data") == login_data, f"{reply}")
        stub.control({"clearFaults": True})
        logs.append(second.close())

        # The runtime marked active (test build): the refresh compares the running
        # configuration with a fresh render.
        templates = os.path.join(data_dir, "sing-box", RESOURCE_VERSION, "templatejsons")
        os.makedirs(templates, exist_ok=True)
        for name in os.listdir(TEMPLATES_DIR):
            with open(os.path.join(TEMPLATES_DIR, name), "rb") as src, open(os.path.join(templates, name), "wb") as dst:
                dst.write(src.read())
        with open(os.path.join(data_dir, "sing-box", "config.json"), "w") as f:
            f.write("{}\n")
        seams = Cli(IPC_CLI_SEAMS, [*options, "--test-runtime-active"], env)
        reply = seams.reply_to("auth:refreshSession", {"checkRuntimeConfigChange": False})
        check("not asked to check", (reply.get("data") or {}).get("runtimeConfigChanged") is False, f"{reply}")
        reply = seams.reply_to("auth:refreshSession", {"checkRuntimeConfigChange": True})
        check("changed configuration", (reply.get("data") or {}).get("runtimeConfigChanged") is True, f"{reply}")
        logs.append(seams.close())

        # Every file the client wrote, and the keyring's own files, are free of the password.
        for root in (data_dir, cache_dir, os.environ.get("TAMRI_KEYRING_HOME", tmp.name)):
            holding = files_holding(root, PASSWORD.strip().encode())
            check("password in no file", holding == [], f"{holding}")
        for text in logs:
            check("password in no log line", PASSWORD.strip().encode() not in text, "ipc-cli logged it")

        # Sign-out in a third process: the keyring item and the cache are gone.
        third = Cli(IPC_CLI, options, env)
        reply = third.reply_to("auth:logout")
        check("sign-out", reply == {"ok": True, "data": {"ok": True}, "error": None}, f"{reply}")
        check("keyring item gone", keyring_items() == 0, "item left after sign-out")
        reply = third.reply_to("auth:getSession")
        check("no session after sign-out", reply == {"ok": True, "data": None, "error": None}, f"{reply}")
        reply = third.reply_to("auth:refreshSession")
        check("refresh after sign-out", (reply.get("error") or {}).get("code") == "AUTH_REAUTH_REQUIRED", f"{reply}")
        reply = third.reply_to("nodeLatency:uploadResults", upload)
        check("upload after sign-out", reply.get("data") == {"ok": True}, f"{reply}")
        check("nothing uploaded after sign-out", len(stub.requests("uploadnodelatency")) == 1, "a second upload")
        third.close()

        # A password left by an earlier installation moves into the keyring once.
        legacy_dir = os.path.join(tmp.name, "legacy")
        os.makedirs(legacy_dir)
        with open(os.path.join(legacy_dir, "secure-store.json"), "w") as f:
            json.dump({"auth.login.cache": json.dumps(login_data)}, f)
        with open(os.path.join(legacy_dir, "credential-store.json"), "w") as f:
            json.dump({"auth.login.password": json.dumps(PASSWORD)}, f)
        legacy = Cli(IPC_CLI, ["--data-dir", legacy_dir, *options[2:]], env)
        reply = legacy.reply_to("auth:getSession")
        check("legacy session", reply.get("data") == login_data, f"{reply}")
        with open(os.path.join(legacy_dir, "credential-store.json")) as f:
            check("legacy key removed", json.load(f) == {}, "key still there")
        check("legacy password in the keyring", keyring_items() == 1, "no item")
        reply = legacy.reply_to("auth:refreshSession")
        check("refresh with the moved password", reply.get("ok") is True, f"{reply}")
        reply = legacy.reply_to("auth:logout")
        check("legacy sign-out", reply.get("ok") is True, f"{reply}")
        legacy.close()
    finally:
        stub.close()
        avatars.shutdown()
        tmp.cleanup()

    if failures:
        print("\n".join(failures))
        return 1
    print("signin_cli: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
