#!/usr/bin/python3
"""The installed application: `cmake --install --strip` into a temporary DESTDIR, the files it puts
there, the desktop entry and AppStream file through Debian's validators, and the installed
program itself under Xvfb with the source and build trees hidden from it (the real-window
"installed" scenario, tests/e2e/window/installed.py), so that it can only use what the install
gave it.

    install_test.py --cmake CMAKE --build DIR --source DIR --artifacts DIR

Needs root for the hidden trees: elsewhere it skips (exit 77); with CI=true it fails.
"""

import argparse
import contextlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "fixtures"))
from checks import Failure, check  # noqa: E402
from window.installed import desktop_entry_keys  # noqa: E402

SKIP = 77
PREFIX = "/usr/local"
ICON_SIZES = ("32x32", "128x128", "256x256", "512x512")


@contextlib.contextmanager
def kept_install_manifest(build):
    """Every install writes the list of its files to the build folder's install_manifest.txt,
    which a user's uninstall reads: a test's temporary install must not replace the list of the
    user's own."""
    path = os.path.join(build, "install_manifest.txt")
    try:
        with open(path, "rb") as manifest:
            kept = manifest.read()
    except FileNotFoundError:
        kept = None
    try:
        yield
    finally:
        if kept is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "wb") as manifest:
                manifest.write(kept)


def png_size(path):
    with open(path, "rb") as picture:
        head = picture.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path + " is not a PNG file")
    return struct.unpack(">II", head[16:24])


def installed_files(root):
    found = set()
    for folder, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def validate(tool, path):
    """A validator's verdict on path: it must pass and have nothing to say."""
    result = subprocess.run(tool + [path], capture_output=True, text=True, timeout=60)
    said = (result.stdout + result.stderr).strip()
    print("%s %s: exit %d %s" % (tool[0], os.path.basename(path), result.returncode, said))
    check(result.returncode == 0, "%s rejects %s: %s" % (tool[0], path, said))
    return said


def check_install(prefix, manifest):
    identifier, executable = manifest["identifier"], "tamri-desktop"
    expected = {"bin/" + executable,
                "share/applications/%s.desktop" % identifier,
                "share/metainfo/%s.metainfo.xml" % identifier}
    expected |= {"share/icons/hicolor/%s/apps/%s.png" % (size, identifier) for size in ICON_SIZES}
    found = installed_files(prefix)
    check(found == expected, "the install differs: missing %s, unexpected %s" %
          (sorted(expected - found), sorted(found - expected)))

    program = os.path.join(prefix, "bin", executable)
    check(os.access(program, os.X_OK), program + " is not executable")
    # The build keeps its debugging symbols (a RelWithDebInfo executable is about 100 MB); the
    # install the README gives strips them.
    sections = subprocess.run(["readelf", "-S", "-W", program], capture_output=True, text=True, timeout=30).stdout
    check(".text" in sections, "readelf found no sections in " + program)
    check(not {".symtab", ".debug_info"} & set(sections.split()), "the installed program is not stripped")
    libraries = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=30).stdout
    check("not found" not in libraries, "the installed program lacks libraries:\n" + libraries)
    for size in ICON_SIZES:
        width, height = png_size(os.path.join(prefix, "share/icons/hicolor", size, "apps", identifier + ".png"))
        check("%dx%d" % (width, height) == size, "the %s icon is %dx%d" % (size, width, height))

    entry_path = os.path.join(prefix, "share/applications", identifier + ".desktop")
    entry = desktop_entry_keys(entry_path)
    check(entry.get("Type") == "Application" and entry.get("Name") == manifest["productName"],
          "unexpected desktop entry %s" % entry)
    check(entry.get("Icon") == identifier, "the desktop entry's icon is %r" % entry.get("Icon"))
    check(entry.get("Exec") == executable and entry.get("TryExec") == executable,
          "the desktop entry runs %r" % entry.get("Exec"))
    check("Network" in entry.get("Categories", "").split(";"), "the desktop entry is not in Network")
    check(entry.get("StartupWMClass"), "the desktop entry has no StartupWMClass")

    metainfo_path = os.path.join(prefix, "share/metainfo", identifier + ".metainfo.xml")
    component = ElementTree.parse(metainfo_path).getroot()
    check(component.get("type") == "desktop-application", "the metainfo is not a desktop application")
    check(component.findtext("id") == identifier and component.findtext("name") == manifest["productName"],
          "the metainfo names another application")
    check(component.find("launchable").text == identifier + ".desktop", "the metainfo launches another entry")
    check(component.findtext("provides/binary") == executable, "the metainfo provides another program")
    check(component.find("releases/release").get("version") == manifest["version"],
          "the metainfo's release is not the manifest's version")

    validate(["desktop-file-validate"], entry_path)
    validate(["appstreamcli", "validate", "--no-net", "--pedantic"], metainfo_path)
    return program, entry_path


def missing_tools():
    tools = ["desktop-file-validate", "appstreamcli", "unshare", "xprop", "Xvfb", "dbus-run-session", "readelf"]
    return [tool for tool in tools if shutil.which(tool) is None]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    source, build = os.path.realpath(args.source), os.path.realpath(args.build)

    missing = missing_tools()
    if missing:
        print(("FAIL" if os.environ.get("CI") == "true" else "SKIP") + ": missing " + ", ".join(missing) +
              " (scripts/setup installs them)")
        return 1 if os.environ.get("CI") == "true" else SKIP
    with open(os.path.join(source, "src/app/manifest.json")) as text:
        manifest = json.load(text)

    stage = tempfile.mkdtemp(prefix="tamri-install-")
    try:
        for tree in (source, build):
            check(not os.path.realpath(stage).startswith(tree + os.sep),
                  "the temporary folder %s lies inside %s" % (stage, tree))
        with kept_install_manifest(build):
            result = subprocess.run([args.cmake, "--install", build, "--strip", "--prefix", PREFIX],
                                    env=dict(os.environ, DESTDIR=stage), capture_output=True, text=True,
                                    timeout=120)
        check(result.returncode == 0, "cmake --install failed:\n" + result.stdout + result.stderr)
        program, entry = check_install(stage + PREFIX, manifest)
        print("installed files checked and validated")

        window_test = os.path.join(source, "tests/e2e/window_test.py")
        return subprocess.run([sys.executable, window_test, "installed", "--app", program,
                               "--artifacts", args.artifacts, "--desktop-entry", entry,
                               "--hide", source, "--hide", build], timeout=200).returncode
    except Failure as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        shutil.rmtree(stage, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
