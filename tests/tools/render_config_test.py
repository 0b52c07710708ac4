"""tools/render-config against a data directory prepared on disk.

Usage: render_config_test.py PATH-TO-RENDER-CONFIG PATH-TO-TEMPLATE-FIXTURES
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

RENDER_CONFIG = None
TEMPLATES = None
RESOURCE_VERSION = "2026-05-06"
UUID = "9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"


def node(node_id, node_type, port, **extra):
    value = {"id": node_id, "type": node_type, "uuid": UUID, "address": "127.0.0.1", "client_port": port}
    value.update(extra)
    return value


LOGIN = {
    "dynamicRateCases": {},
    "packages": [
        {"sid": 11, "node": [node("n-socks", "socks", 1080)]},
        {
            "sid": 12,
            "uuid": UUID,
            "node": [
                node("n-trojan", "trojan", 443, snidomain="localhost", network="ws",
                     network_settings_json='{"path":"/tj"}'),
                node("n-ss2022", "shadowsocks", 8388, encryption="2022-blake3-aes-128-gcm"),
                node("n-bad-port", "http", 70000),
            ],
        },
    ],
    "purchasableProducts": [],
    "serverTimezone": None,
    "user": {"email": "alice@example.test"},
}


def singbox_binary():
    path = os.environ.get("SINGBOX_TEST_BINARY", "")
    return path if path and os.access(path, os.X_OK) else None


def tree_snapshot(top):
    """Every path below `top` with its size, modification time and mode."""
    entries = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, top)] = (info.st_size, info.st_mtime_ns, info.st_mode)
    return entries


class RenderConfigTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tamri-render-config-")
        self.data_dir = os.path.join(self.top, "data")
        template_dir = os.path.join(self.data_dir, "sing-box", RESOURCE_VERSION, "templatejsons")
        os.makedirs(template_dir)
        for name in ("mainland-china.json", "russia.json", "iran.json", "other.json"):
            shutil.copy(os.path.join(TEMPLATES, name), template_dir)

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def write_store(self, documents):
        store = {key: json.dumps(value, separators=(",", ":")) for key, value in documents.items()}
        with open(os.path.join(self.data_dir, "secure-store.json"), "w", encoding="utf-8") as out:
            json.dump(store, out, separators=(",", ":"), sort_keys=True)

    def run_tool(self, *args, env=None):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("SINGBOX_CLASH_API_")}
        environment.update(env or {})
        return subprocess.run(
            [RENDER_CONFIG, "--data-dir", self.data_dir, "--ss2022-key-material",
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ab", *args],
            capture_output=True, env=environment, timeout=30, check=False)

    def test_prints_the_configuration_and_writes_nothing(self):
        self.write_store({
            "auth.login.cache": LOGIN,
            "user.settings": {"usageRegion": "russia", "secureDns": "dns.example", "adBlockPrimaryEnabled": True},
            "user.selection": {"modeKey": "mode.global", "nodeId": "n-trojan", "productSid": 12},
            "singbox.clashApi.secret": "stored-secret",
        })
        before = tree_snapshot(self.top)
        result = self.run_tool(env={"SINGBOX_CLASH_API_EXTERNAL_CONTROLLER": "127.0.0.1:23456"})
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(before, tree_snapshot(self.top))

        text = result.stdout.decode("utf-8")
        self.assertTrue(text.endswith("}\n"))
        config = json.loads(text)
        self.assertEqual({"external_controller": "127.0.0.1:23456", "default_mode": "rule", "secret": "stored-secret"},
                         config["experimental"]["clash_api"])
        tags = [outbound["tag"] for outbound in config["outbounds"]]
        self.assertIn("n-trojan", tags)
        self.assertIn("n-ss2022", tags)
        self.assertNotIn("n-bad-port", tags)
        main = next(outbound for outbound in config["outbounds"] if outbound["tag"] == "selectorMain")
        self.assertEqual("n-trojan", main["default"])
        self.assertEqual("dns_secure", config["dns"]["servers"][0]["tag"])
        self.assertEqual(b"render-config: skipped node n-bad-port: port outside 1-65535\n", result.stderr)

        binary = singbox_binary()
        if binary is None:
            if os.environ.get("CI") == "true":
                self.fail("SINGBOX_TEST_BINARY does not name an executable sing-box")
            self.skipTest("no sing-box: set SINGBOX_TEST_BINARY")
        config_path = os.path.join(self.top, "printed.json")
        with open(config_path, "wb") as out:
            out.write(result.stdout)
        checked = subprocess.run([binary, "check", "-c", config_path], capture_output=True, timeout=30, check=False)
        self.assertEqual(0, checked.returncode, checked.stdout + checked.stderr)

    def test_defaults_without_settings_or_selection(self):
        self.write_store({"auth.login.cache": LOGIN})
        before = tree_snapshot(self.top)
        result = self.run_tool()
        self.assertEqual(0, result.returncode, result.stderr)
        # load_settings would store the defaults on first use; the tool must not.
        self.assertEqual(before, tree_snapshot(self.top))
        config = json.loads(result.stdout)
        self.assertEqual("dns_resolver", config["outbounds"][3]["domain_resolver"])
        self.assertNotIn("secret", config["experimental"]["clash_api"])
        self.assertEqual("127.0.0.1:16756", config["experimental"]["clash_api"]["external_controller"])

    def test_errors_go_to_standard_error(self):
        cases = [
            ("no store", None, [], 1),
            ("no plans", {"auth.login.cache": {"packages": []}}, [], 1),
            ("unknown option", {"auth.login.cache": LOGIN}, ["--nonsense"], 2),
        ]
        for name, documents, args, status in cases:
            with self.subTest(name):
                if documents is not None:
                    self.write_store(documents)
                result = self.run_tool(*args)
                self.assertEqual(status, result.returncode, result.stderr)
                self.assertEqual(b"", result.stdout)
                self.assertEqual(1, result.stderr.count(b"\n"), result.stderr)
                self.assertTrue(result.stderr.startswith(b"render-config: "), result.stderr)

        # A damaged store is the tool's error; only the client moves it aside.
        for content in (b'{"auth.login.cache": ', b"\xff{}"):
            with self.subTest(store=content):
                with open(os.path.join(self.data_dir, "secure-store.json"), "wb") as out:
                    out.write(content)
                before = tree_snapshot(self.top)
                result = self.run_tool()
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertEqual(b"", result.stdout)
                self.assertEqual(1, result.stderr.count(b"\n"), result.stderr)
                self.assertIn(b'code: "APP_STORE_READ_FAILED"', result.stderr)
                self.assertEqual(before, tree_snapshot(self.top))

        self.write_store({"auth.login.cache": LOGIN})
        shutil.rmtree(os.path.join(self.data_dir, "sing-box"))
        result = self.run_tool()
        self.assertEqual(1, result.returncode)
        self.assertIn(b"SINGBOX_TEMPLATE_NOT_FOUND", result.stderr)
        # It says where it looked and how that folder gets filled.
        folder = os.path.join(self.data_dir, "sing-box", RESOURCE_VERSION, "templatejsons").encode()
        self.assertIn(b"no region template in " + folder + b" ", result.stderr)
        self.assertIn(b"cp tests/fixtures/templates/*.json '" + folder + b"'", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "sing-box")))


    def test_help_prints_the_usage(self):
        result = subprocess.run([RENDER_CONFIG, "--help"], capture_output=True, timeout=30, check=False)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(b"", result.stderr)
        self.assertTrue(result.stdout.startswith(b"usage: render-config --data-dir DIR"), result.stdout)
        self.assertIn(b"--latency-probe-url URL", result.stdout)


if __name__ == "__main__":
    RENDER_CONFIG = sys.argv[1]
    TEMPLATES = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
