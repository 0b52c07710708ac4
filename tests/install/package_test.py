#!/usr/bin/python3
"""The Debian package: cpack builds it from the build folder into a temporary folder; its control
fields and files are read with dpkg-deb; every library its executable needs (ldd, and the
libraries it loads at run time by name) must belong to a package that its Depends names, directly
for the libraries it links and loads, or through those packages' own dependencies for the rest;
and dpkg installs and purges it in a dpkg root of its own whose status is a copy of this
machine's, so that its dependencies are checked against real packages while nothing is installed
on the machine itself.

    package_test.py --cpack CPACK --build DIR
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from install_test import kept_install_manifest  # also puts tests/fixtures on the path
from checks import Failure, check

SKIP = 77
EXECUTABLE = "usr/bin/tamri-desktop"
ICON_SIZES = ("32x32", "128x128", "256x256", "512x512")
# A library name the executable hands to dlopen.
SONAME = re.compile(rb"lib[A-Za-z0-9_+-]+(?:-[0-9.]+)?\.so(?:\.[0-9]+)+")


def run(*args, **options):
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=240, **options)
    check(result.returncode == 0, "%s failed (%d):\n%s%s" % (" ".join(args), result.returncode,
                                                             result.stdout, result.stderr))
    return result.stdout


def relation_groups(field):
    """A Depends-style field as a list of alternatives, each a list of package names."""
    groups = []
    for group in field.split(","):
        names = [re.sub(r"\s*\(.*?\)|:\w+", "", name).strip() for name in group.split("|")]
        names = [name for name in names if name]
        if names:
            groups.append(names)
    return groups


def owning_packages(paths):
    """{path: package} for the files that dpkg knows, trying each path as given and resolved, in
    /lib and /usr/lib (a merged /usr records either)."""
    candidates = {}
    for path in paths:
        forms = {path, os.path.realpath(path)}
        for form in list(forms):
            if form.startswith("/usr/lib/"):
                forms.add(form[len("/usr"):])
            elif form.startswith("/lib/"):
                forms.add("/usr" + form)
        for form in forms:
            candidates[form] = path
    result = subprocess.run(["dpkg", "-S"] + sorted(candidates), capture_output=True, text=True, timeout=60)
    owners = {}
    for line in result.stdout.splitlines():
        packages, _, form = line.partition(": ")
        if form in candidates and not packages.startswith("diversion"):
            owners[candidates[form]] = packages.split(",")[0].split(":")[0].strip()
    return owners


def installed_packages():
    """{package: (its dependency groups, the virtual names it provides)} of this machine."""
    listing = run("dpkg-query", "-W", "-f", "${Package}\t${db:Status-Status}\t${Depends}, ${Pre-Depends}\t${Provides}\n")
    packages = {}
    for line in listing.splitlines():
        name, status, depends, provides = (line.split("\t") + ["", "", ""])[:4]
        if status == "installed":
            packages[name] = (relation_groups(depends), [n for g in relation_groups(provides) for n in g])
    return packages


def dependency_closure(groups, packages):
    """The installed packages that the groups reach, with their dependencies."""
    providers = {}
    for name, (_, provides) in packages.items():
        providers.setdefault(name, set()).add(name)
        for virtual in provides:
            providers.setdefault(virtual, set()).add(name)
    reached, pending = set(), [name for group in groups for name in group]
    while pending:
        for package in providers.get(pending.pop(), ()):
            if package not in reached:
                reached.add(package)
                pending.extend(name for group in packages[package][0] for name in group)
    return reached


def check_fields(deb, manifest):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Section", "Depends", "Recommends"):
        fields[name] = run("dpkg-deb", "-f", deb, name).strip()
    print("control:", json.dumps(fields, indent=1))
    check(fields["Package"] == manifest["productName"].lower(), "the package is named %r" % fields["Package"])
    check(fields["Version"] == manifest["version"], "the package's version is %r" % fields["Version"])
    check(fields["Architecture"] == run("dpkg", "--print-architecture").strip(), "unexpected architecture")
    check(fields["Maintainer"] == manifest["authors"][0], "the maintainer is %r" % fields["Maintainer"])
    # The flags of the tray's node menu are emoji.
    check(["fonts-noto-color-emoji"] in relation_groups(fields["Recommends"]),
          "the package does not recommend a colour emoji font: %r" % fields["Recommends"])
    return relation_groups(fields["Depends"])


def check_contents(deb, manifest):
    identifier = manifest["identifier"]
    expected = {EXECUTABLE, "usr/share/applications/%s.desktop" % identifier,
                "usr/share/metainfo/%s.metainfo.xml" % identifier}
    expected |= {"usr/share/icons/hicolor/%s/apps/%s.png" % (size, identifier) for size in ICON_SIZES}
    files = set()
    for line in run("dpkg-deb", "-c", deb).splitlines():
        mode, path = line.split()[0], line.split()[-1]
        if not mode.startswith("d"):
            files.add(path[2:] if path.startswith("./") else path)
    check(files == expected, "the package's files differ: missing %s, unexpected %s" %
          (sorted(expected - files), sorted(files - expected)))


def check_libraries(program, depends):
    """Every library of the program is named by the package's dependencies."""
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", program)))
    resolved = {}
    for line in run("ldd", program).splitlines():
        match = re.match(r"\s*(\S+) => (\S+)", line)
        if match:
            check(match.group(2) != "not", "ldd cannot find " + match.group(1))
            resolved[match.group(1)] = match.group(2)
    with open(program, "rb") as binary:
        named = {name.decode() for name in SONAME.findall(binary.read())}
    loaded = named - needed
    # The loader's cache, for the program's own architecture: the flags of its C library.
    entries = re.findall(r"^\s*(\S+) \(([^)]*)\) => (\S+)$", run("ldconfig", "-p"), re.M)
    libc = os.path.realpath(resolved["libc.so.6"])
    flags = [entry[1] for entry in entries if entry[0] == "libc.so.6" and os.path.realpath(entry[2]) == libc]
    cache = {}
    for soname, entry_flags, path in entries:
        if entry_flags in flags:
            cache.setdefault(soname, path)
    present = {name: cache[name] for name in loaded if name in cache}
    print("loaded at run time: %s; on this machine: %s" % (sorted(loaded), sorted(present)))
    check(present, "none of the libraries that the program loads at run time is on this machine")

    owners = owning_packages(set(resolved.values()) | set(present.values()))
    packages = installed_packages()
    direct = {name for group in depends for name in group}
    for soname in sorted(needed | set(present)):
        path = resolved.get(soname) or present.get(soname)
        check(path in owners, "no package owns %s (%s)" % (soname, path))
        # Named by itself, or by a name it provides (a library package names its ABI that way).
        names = {owners[path]} | set(packages.get(owners[path], ((), ()))[1])
        check(names & direct, "%s (package %s) is not named by Depends" % (soname, owners[path]))
    reached = dependency_closure(depends, packages)
    for soname, path in sorted(resolved.items()):
        check(path in owners, "no package owns %s (%s)" % (soname, path))
        check(owners[path] in reached, "%s (package %s) is not reached through Depends" % (soname, owners[path]))
    print("%d libraries linked, %d loaded by name, %d by ldd: all named by the dependencies" %
          (len(needed), len(present), len(resolved)))


def dpkg_root(folder):
    """A dpkg root of its own whose status is this machine's: dpkg checks the package's
    dependencies against real packages, and installs only below the folder."""
    admin = os.path.join(folder, "var/lib/dpkg")
    for name in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, name))
    shutil.copy("/var/lib/dpkg/status", os.path.join(admin, "status"))
    open(os.path.join(admin, "available"), "w").close()
    return ["dpkg", "--root=" + folder, "--log=/dev/null"]


def check_install_and_purge(deb, folder, name):
    dpkg = dpkg_root(folder)
    print(run(*dpkg, "--install", deb))
    check(run(*dpkg, "--status", name).count("Status: install ok installed") == 1, "dpkg did not install it")
    listed = set(run(*dpkg, "--listfiles", name).split())
    check("/" + EXECUTABLE in listed and os.access(os.path.join(folder, EXECUTABLE), os.X_OK),
          "the installed package has no executable")
    print(run(*dpkg, "--purge", name))
    left = [os.path.join(top, entry) for top, folders, files in os.walk(os.path.join(folder, "usr"))
            for entry in folders + files]
    check(not os.path.exists(os.path.join(folder, "usr")) or not left, "the purge left %s" % left[:5])
    status = subprocess.run(dpkg + ["--status", name], capture_output=True, text=True, timeout=60)
    check("install ok installed" not in status.stdout, "the package is still installed after the purge")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    missing = [tool for tool in ("dpkg-deb", "dpkg-shlibdeps", "file", "readelf", "ldd") if shutil.which(tool) is None]
    if missing:
        in_ci = os.environ.get("CI") == "true"
        print(("FAIL" if in_ci else "SKIP") + ": missing " + ", ".join(missing) + " (scripts/setup installs them)")
        return 1 if in_ci else SKIP
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        source = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache.read(), re.M).group(1)
    with open(os.path.join(source, "src/app/manifest.json")) as text:
        manifest = json.load(text)

    work = tempfile.mkdtemp(prefix="tamri-package-")
    try:
        out = os.path.join(work, "out")
        with kept_install_manifest(build):
            print(run(args.cpack, "-G", "DEB", "-B", out, "--config", os.path.join(build, "CPackConfig.cmake"),
                      cwd=work))
        debs = glob.glob(os.path.join(out, "*.deb"))
        check(len(debs) == 1, "cpack made %s" % debs)
        deb = debs[0]
        name = manifest["productName"].lower()
        check(os.path.basename(deb) == "%s_%s_%s.deb" % (name, manifest["version"], run("dpkg", "--print-architecture").strip()),
              "the package file is named " + os.path.basename(deb))
        depends = check_fields(deb, manifest)
        check_contents(deb, manifest)
        unpacked = os.path.join(work, "unpacked")
        run("dpkg-deb", "--extract", deb, unpacked)
        program = os.path.join(unpacked, EXECUTABLE)
        check(run("file", "-b", program).strip().endswith(", stripped"), "the packaged program is not stripped")
        check_libraries(program, depends)
        if os.geteuid() != 0:
            # dpkg installs only as root, even into a root of its own.
            problem = "the install and purge need root"
            check(os.environ.get("CI") != "true", problem)
            print("SKIP: " + problem)
            return SKIP
        check_install_and_purge(deb, os.path.join(work, "root"), name)
        print("PASS package_deb")
        return 0
    except Failure as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
