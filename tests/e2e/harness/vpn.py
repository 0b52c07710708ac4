"""The client's own sing-box in the scenarios that run it (as root, in a network namespace of
their own): whether it can run here, the environment that points the client at the stand-ins,
and what shows it running."""

import json
import os
import socket

from harness.common import Failure, Skip, run_tool


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def tun_links():
    """Names of the TUN links in this network namespace."""
    out = run_tool("ip", "-j", "link", "show", "type", "tun").stdout
    return [link["ifname"] for link in json.loads(out or "[]")]


def singbox_processes(root):
    """Pids of running executables that live under the sandbox (the client's own sing-box)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % entry).startswith(os.path.realpath(root) + os.sep):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def singbox_for_client():
    """The real sing-box for scenarios in which the client runs its own (as root, in a network
    namespace of their own, with its TUN): a failure in CI when it cannot run, a skip elsewhere."""
    binary = os.environ.get("SINGBOX_TEST_BINARY", "")
    problem = None
    if os.geteuid() != 0:
        problem = "needs root (a network namespace for the TUN, the capability grant of the client's own start)"
    elif not binary or not os.access(binary, os.X_OK):
        problem = "SINGBOX_TEST_BINARY is not set to a sing-box executable"
    if problem:
        if os.environ.get("CI") == "true":
            raise Failure(problem)
        raise Skip(problem)
    return binary


def client_singbox_env(stand_in, controller, secret):
    return {
        "TAMRI_E2E_DOWNLOAD_PREFIX": stand_in.prefix,
        "TAMRI_E2E_SINGBOX_SHA256": stand_in.sha256,
        "SINGBOX_CLASH_API_EXTERNAL_CONTROLLER": controller,
        "SINGBOX_CLASH_API_SECRET": secret,
    }
