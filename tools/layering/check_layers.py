#!/usr/bin/env python3
"""Holds the core's floors: reads every #include "..." of src/ and fails on one that runs up
the floors or on a circle of modules, naming the file and line of each.

The rules:
- A folder includes only itself and folders on lower floors. Two folders on one floor do not
  include each other (viewhost and the kernel both stand on common alone).
- A subfolder (src/runtime/linux/) belongs to its folder's floor and counts as that folder.
- A module is a .cpp with the .h of the same stem in the same folder (a lone .h or .cpp is a
  module of its own). No module may reach itself through its includes.

Needs no build: it reads the tree it lies in (or --root DIR), so it runs from a fresh clone.
  python3 tools/layering/check_layers.py              # the check; exit 1 on a fault
  python3 tools/layering/check_layers.py --graph      # which folder includes which
  python3 tools/layering/check_layers.py --self-test  # the check on fixture trees
"""

import argparse
import re
import sys
import tempfile
from pathlib import Path

# The floors, from the bottom up; the folders are relative to src/. Adding a folder is one
# entry here.
FLOORS = [
    ["common"],
    ["viewhost", "lib/kernel"],
    ["account"],
    ["singbox"],
    ["runtime"],
    ["tray"],
    ["lib/channels", "lib/startup"],
    ["lib/host"],
    ["app"],
]

FLOOR_OF = {folder: number for number, folders in enumerate(FLOORS, start=1) for folder in folders}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".h")


def folder_of(relative):
    """The table's folder that holds a path relative to src/ (the longest that matches)."""
    best = None
    for folder in FLOOR_OF:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def module_of(relative):
    """A module is named by its folder and stem: "singbox/renderer" for renderer.cpp and .h."""
    return relative.rsplit(".", 1)[0]


def read_includes(src):
    """(file, line, include text, resolved path or None) for every quoted include of src/."""
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            # As the compiler looks: beside the includer first, then from src/ (the project's
            # own form, "runtime/vpn_status.h").
            resolved = None
            for candidate in (path.parent / name, src / name):
                if candidate.is_file() and candidate.resolve().is_relative_to(src.resolve()):
                    resolved = candidate.resolve().relative_to(src.resolve()).as_posix()
                    break
            found.append((relative, number, name, resolved))
    return found


def strongly_connected(graph):
    """The components of the module graph (Tarjan's algorithm, without recursion)."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    components = []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                components.append(sorted(component))
    return components


def check(root):
    """The faults of the tree at `root`, one text each; none when it holds its floors."""
    src = root / "src"
    faults = []
    graph = {}
    edges = {}
    for relative, number, name, resolved in read_includes(src):
        where = f"src/{relative}:{number}"
        if resolved is None:
            faults.append(f'{where}: includes "{name}", which is no file of src/')
            continue
        including = folder_of(relative)
        included = folder_of(resolved)
        if including is None or included is None:
            stray = relative if including is None else resolved
            faults.append(f'{where}: includes "{name}"; src/{stray} lies in no folder of the floors')
            continue
        if including != included and FLOOR_OF[included] >= FLOOR_OF[including]:
            faults.append(
                f'{where}: includes "{name}": {including} (floor {FLOOR_OF[including]}) '
                f"may not include {included} (floor {FLOOR_OF[included]})"
            )
        source, target = module_of(relative), module_of(resolved)
        graph.setdefault(source, set())
        graph.setdefault(target, set())
        if source != target:
            graph[source].add(target)
            edges.setdefault((source, target), []).append((relative, number, name))
    for component in strongly_connected(graph):
        if len(component) < 2:
            continue
        members = set(component)
        closing = sorted(
            include
            for (source, target), includes in edges.items()
            if source in members and target in members
            for include in includes
        )
        faults.append(
            f"circle of modules: {', '.join(component)}; the includes that close it:"
            + "".join(f'\n  src/{relative}:{number}: includes "{name}"' for relative, number, name in closing)
        )
    return faults


def folder_graph(root):
    """Which folder of the floors includes which, from the bottom up."""
    src = root / "src"
    graph = {folder: set() for folder in FLOOR_OF}
    for relative, _, _, resolved in read_includes(src):
        including = folder_of(relative)
        included = folder_of(resolved) if resolved else None
        if including and included and including != included:
            graph[including].add(included)
    lines = []
    for folder in sorted(FLOOR_OF, key=lambda name: (FLOOR_OF[name], name)):
        below = sorted(graph[folder], key=lambda name: (FLOOR_OF[name], name))
        lines.append(f"{FLOOR_OF[folder]} {folder:<13} -> {', '.join(below) or '-'}")
    return lines


# Fixture trees: each maps files below src/ to their text, with the faults the check must
# name (a text each fault list must hold) or none for a tree that holds its floors.
SELF_TEST_TREES = [
    (
        "clean",
        {
            "common/text.h": "#pragma once\n",
            "singbox/renderer.h": '#pragma once\n#include "common/text.h"\n',
            "singbox/renderer.cpp": '#include "singbox/renderer.h"\n#include "outbounds.h"\n',
            "singbox/outbounds.h": '#pragma once\n#include "common/text.h"\n',
            "runtime/linux/platform.cpp": '#include "runtime/platform.h"\n#include "singbox/renderer.h"\n',
            "runtime/platform.h": "#pragma once\n",
        },
        [],
    ),
    (
        "an include that runs up",
        {
            "common/text.h": "#pragma once\n",
            "singbox/renderer.h": '#pragma once\n#include "common/text.h"\n',
            "account/settings.cpp": '#include "common/text.h"\n\n#include "singbox/renderer.h"\n',
        },
        ['src/account/settings.cpp:3: includes "singbox/renderer.h": account (floor 3) may not include singbox'],
    ),
    (
        "two folders on one floor",
        {
            "lib/kernel/app.h": "#pragma once\n",
            "viewhost/window.cpp": '#include "lib/kernel/app.h"\n',
        },
        ['src/viewhost/window.cpp:1: includes "lib/kernel/app.h": viewhost (floor 2) may not include lib/kernel'],
    ),
    (
        "two modules in a circle",
        {
            "singbox/renderer.h": '#pragma once\n#include "singbox/outbound_list.h"\n',
            "singbox/renderer.cpp": '#include "singbox/renderer.h"\n',
            "singbox/outbound_list.h": "#pragma once\n",
            "singbox/outbound_list.cpp": '#include "singbox/outbound_list.h"\n\n#include "renderer.h"\n',
        },
        [
            "circle of modules: singbox/outbound_list, singbox/renderer",
            'src/singbox/outbound_list.cpp:3: includes "renderer.h"',
            'src/singbox/renderer.h:2: includes "singbox/outbound_list.h"',
        ],
    ),
]


def self_test():
    failures = 0
    for name, files, expected in SELF_TEST_TREES:
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            for relative, text in files.items():
                path = root / "src" / relative
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            faults = check(root)
        report = "\n".join(faults)
        missing = [text for text in expected if text not in report]
        if missing or bool(faults) != bool(expected):
            failures += 1
            print(f"self-test '{name}': expected {expected or 'no fault'}, got:\n{report or '(no fault)'}")
        else:
            print(f"self-test '{name}': ok")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parents[2],
                        help="the tree to check (default: the one this script lies in)")
    parser.add_argument("--graph", action="store_true", help="print which folder includes which")
    parser.add_argument("--self-test", action="store_true", help="run the check on fixture trees")
    arguments = parser.parse_args()
    if arguments.self_test:
        return self_test()
    if arguments.graph:
        print("\n".join(folder_graph(arguments.root)))
        return 0
    faults = check(arguments.root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} fault(s); the floors, from the bottom up: "
              + "; ".join(" and ".join(folders) for folders in FLOORS))
        return 1
    print("layering: every include runs down the floors and no module is part of a circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
