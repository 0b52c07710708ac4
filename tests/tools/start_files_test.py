#!/usr/bin/env python3
"""A start whose sing-box files have been replaced by something that is not a regular file of
the client's own: a FIFO (which a plain read would wait on for good), a link to a huge file (which
a plain read would read whole) and a huge file, at "sing-box/config.json" and at
"sing-box/config-choices.json". Each start fails at once with the read error that names the file,
before sing-box is spawned, and leaves the thing it found as it was. Driven through ipc-cli,
signed in against the account-service stand-in, with the real Secret Service of with-keyring.sh
(mode unlocked); a hang fails the test through its CTest time budget.

usage: start_files_test.py IPC_CLI ACCOUNT_STUB DATA_FILE
"""
import hashlib
import os
import shutil
import socket
import stat
import sys
import tempfile

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "account_stub"))
sys.path.insert(0, FIXTURES)
from checks import Checks  # noqa: E402
from ipc_cli import IpcCli  # noqa: E402
from stub_client import Stub  # noqa: E402

IPC_CLI, ACCOUNT_STUB, DATA_FILE = sys.argv[1:4]
TEMPLATES_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(DATA_FILE))), "templates")
RESOURCE_VERSION = "2026-05-06"
HUGE = 1 << 40  # sparse: costs no disk
# Each reply comes at once; a start that waits on what it found stops the test here.
REPLY_LIMIT_S = 30
failures = Checks()
check = failures.check


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    tmp = tempfile.TemporaryDirectory(prefix="start-files-")
    data_dir = os.path.join(tmp.name, "data")
    runtime = os.path.join(data_dir, "sing-box")
    resources = os.path.join(runtime, RESOURCE_VERSION)
    shutil.copytree(TEMPLATES_DIR, os.path.join(resources, "templatejsons"))
    # What the client takes for its sing-box: an executable with the digest it is given. It
    # never runs in the cases below; the control case shows that the start gets past the files.
    binary = os.path.join(resources, "binaries", "linux-x64", "sing-box")
    os.makedirs(os.path.dirname(binary))
    with open(binary, "w") as f:
        f.write("#!/bin/sh\nexit 7\n")
    os.chmod(binary, 0o755)
    with open(binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    huge = os.path.join(tmp.name, "huge")
    with open(huge, "wb") as f:
        f.truncate(HUGE)

    stub = Stub(ACCOUNT_STUB, DATA_FILE)
    env = {k: v for k, v in os.environ.items() if not k.startswith("SINGBOX_CLASH_API_")}
    env["SINGBOX_CLASH_API_EXTERNAL_CONTROLLER"] = "127.0.0.1:%d" % free_port()
    options = ["--data-dir", data_dir, "--cache-dir", os.path.join(tmp.name, "cache"),
               "--account-endpoint", stub.endpoint, "--ca-file", stub.ca_file,
               "--singbox-sha256", "linux-x64=" + digest]
    cli = IpcCli([IPC_CLI, *options], env=env, stderr="capture")

    def call(channel, payload=None):
        return cli.reply_to(channel, payload, REPLY_LIMIT_S)

    log = ""
    try:
        reply = call("auth:login", {"email": "alice@example.test", "password": "alice-password"})
        check("sign-in", reply.get("ok") is True, f"{reply}")

        # The control case: with nothing in the way the start writes both files and goes on to
        # the executable, which fails it in its own way.
        reply = call("vpn:start", {"profileId": "n1"})
        code = (reply.get("error") or {}).get("code")
        check("the start gets past the files", code not in (None, "SINGBOX_CONFIG_READ_FAILED"), f"{reply}")
        for name in ("config.json", "config-choices.json"):
            check("written: " + name, os.path.isfile(os.path.join(runtime, name)), f"{os.listdir(runtime)}")
        if failures:
            raise AssertionError("the control case did not get past the files: %s" % reply)

        def fifo(path):
            os.mkfifo(path)

        def link_to_huge(path):
            os.symlink(huge, path)

        def huge_file(path):
            with open(path, "wb") as f:
                f.truncate(32 << 20)

        for name in ("config.json", "config-choices.json"):
            target = os.path.join(runtime, name)
            for kind, make, reason in (("a FIFO", fifo, "not a regular file"),
                                       ("a link to a huge file", link_to_huge, "the file is a symbolic link"),
                                       ("a huge file", huge_file, "the file is larger than its size limit")):
                case = f"{kind} at {name}"
                others = {n: os.path.getmtime(os.path.join(runtime, n))
                          for n in ("config.json", "config-choices.json") if n != name}
                os.remove(target)
                make(target)
                before = os.lstat(target)
                reply = call("vpn:start", {"profileId": "n1"})
                check(case + ": fails with the read error", reply.get("error") == {
                    "code": "SINGBOX_CONFIG_READ_FAILED", "message": "Failed to read sing-box config file",
                    "details": {"path": target, "reason": reason}}, f"{reply}")
                after = os.lstat(target)
                check(case + ": left as found", (after.st_ino, after.st_mode, after.st_size)
                      == (before.st_ino, before.st_mode, before.st_size), f"{before} {after}")
                check(case + ": nothing else written", all(
                    os.path.getmtime(os.path.join(runtime, n)) == t for n, t in others.items()), f"{others}")
                status = call("vpn:getStatus")
                check(case + ": not connected", (status.get("data") or {}).get("state") != "connected", f"{status}")
                os.remove(target)
                # The next start writes the file anew.
                call("vpn:start", {"profileId": "n1"})
                check(case + ": written again", stat.S_ISREG(os.lstat(target).st_mode), "")
        check("the huge file untouched", os.path.getsize(huge) == HUGE, "")
    except AssertionError as error:
        failures.append(str(error))
    finally:
        code, text = cli.close(60)
        check("ipc-cli exits 0", code == 0, "")
        log = text.decode("utf-8", "replace")
        stub.close()
        tmp.cleanup()
    if failures:
        print("\n".join(failures))
        print(log[-4000:])
        return 1
    print("start files: every case failed with its read error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
