#!/usr/bin/env python3
"""Holds the core's floors: reads every #include "..." of src/ and fails on one that runs up
the floors or on a circle of modules, and on a function defined outside the module whose
header declares it, naming the file and line of each.

The rules:
- A folder includes only itself and folders on lower floors. Two folders on one floor do not
  include each other (viewhost and the kernel both stand on common alone; no platform folder
  of the runtime includes another).
- A folder of the table counts on its own (src/runtime/linux/ stands above the neutral
  src/runtime/); any other subfolder counts as the table's folder that holds it. An entry may
  also name one module (the platform picker, runtime/default_platform): its files stand on
  that entry's floor, above the platform folders it picks from.
- A module is a .cpp with the .h of the same stem in the same folder (a lone .h or .cpp is a
  module of its own). No module may reach itself through its includes.
- A free function that a module's header declares is defined in that module's .cpp, and so
  is a member of a class that the header declares: a module that filled another's
  declaration would be a dependency that no include shows. A .cpp that is meant as part of
  another module is named in PART_OF.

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
    ["runtime/linux", "runtime/macos", "runtime/windows"],
    ["runtime/default_platform"],
    ["tray"],
    ["lib/channels", "lib/startup"],
    ["lib/host"],
    ["app"],
]

FLOOR_OF = {folder: number for number, folders in enumerate(FLOORS, start=1) for folder in folders}

# The .cpp files (by module) that define what other modules' headers declare, on purpose: the
# transport behind the HTTP client and the URL helpers, the channel table beside its
# dispatcher, the startup hooks of the shell, the stop and exit monitor of the Linux runtime.
PART_OF = {
    "common/curl_backend": ("common/http_client", "common/url"),
    "lib/channels/channel_table": ("lib/channels/dispatch",),
    "lib/startup/startup_hooks": ("lib/startup/shell",),
    "runtime/linux/local_stop": ("runtime/linux/local_runtime",),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".h")


def folder_of(relative):
    """The table's folder (or module) that holds a path relative to src/ (the longest that
    matches)."""
    best = None
    for folder in FLOOR_OF:
        if relative == folder or relative.startswith(folder + "/") or module_of(relative) == folder:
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


COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
LITERAL = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
PREPROCESSOR = re.compile(r"^[ \t]*#[^\n]*(?:\\\n[^\n]*)*", re.M)
# The first name called in a statement, with the class it is qualified by: "Result<json>
# sync_status(" or "ToggleAction RuntimePlatform::resolve_toggle(".
CALLED = re.compile(r"(?:\b(\w+)\s*::\s*)?(~?\b\w+)\s*\(")
NOT_A_FUNCTION = re.compile(r"(using|typedef|namespace|template|friend|enum|class|struct|union|static_assert|"
                            r'extern\s*"|return|if|for|while|switch)\b')
CLASS = re.compile(r"(?:class|struct)\s+(\w+)")
TEMPLATE_ARGUMENTS = re.compile(r"<[^<>;{}]*>")


def blanked(text):
    """The text without comments, literals and preprocessor lines, its lines kept in place."""
    keep_lines = lambda match: "\n" * match.group(0).count("\n")
    text = COMMENT.sub(keep_lines, text)
    text = LITERAL.sub('""', text)
    return PREPROCESSOR.sub(keep_lines, text)


def namespace_statements(text):
    """(line, statement, "{" or ";", in an unnamed namespace) for each statement at namespace
    scope: a declaration ends with ";", a definition of a function or class opens with "{"."""
    text = blanked(text)
    stack = []  # "named", "unnamed" or "body"
    start = 0
    found = []
    for index, char in enumerate(text):
        if char not in "{};":
            continue
        statement = text[start:index]
        line = text.count("\n", 0, start + len(statement) - len(statement.lstrip())) + 1
        statement = " ".join(statement.split())
        start = index + 1
        at_namespace_scope = "body" not in stack
        if char == "}":
            if stack:
                stack.pop()
            continue
        if char == "{" and at_namespace_scope and statement.split()[:1] == ["namespace"]:
            stack.append("unnamed" if statement == "namespace" else "named")
            continue
        if at_namespace_scope and statement:
            found.append((line, statement, char, "unnamed" in stack))
        if char == "{":
            stack.append("body")
    return found


def function_named(statement):
    """(class or None, name) of the function that a statement declares or defines, or None."""
    if NOT_A_FUNCTION.match(statement):
        return None
    # Template arguments hold no function's name: "std::function<bool(int)> check(".
    while True:
        shorter = TEMPLATE_ARGUMENTS.sub("", statement)
        if shorter == statement:
            break
        statement = shorter
    match = CALLED.search(statement)
    if not match:
        return None
    before = statement[: match.start()]
    if "=" in before or "(" in before or (not before.strip() and not match.group(1)):
        return None  # a variable's initialiser or a call, not a function
    return match.group(1), match.group(2)


def misplaced_definitions(src):
    """A function defined in a .cpp of another module than the one whose header declares it
    (or declares its class), unless PART_OF says that .cpp belongs to that module."""
    declared = {}  # free function name -> modules whose header declares it
    classes = {}  # class name -> modules whose header declares it
    definitions = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        module = module_of(relative)
        for line, statement, end, unnamed in namespace_statements(path.read_text(encoding="utf-8", errors="replace")):
            if path.suffix == ".h":
                class_match = CLASS.match(statement)
                if end == "{" and class_match:
                    classes.setdefault(class_match.group(1), set()).add(module)
                named = function_named(statement) if end == ";" else None
                if named and named[0] is None:
                    declared.setdefault(named[1], set()).add(module)
            elif end == "{" and not unnamed:
                named = function_named(statement)
                if named:
                    definitions.append((relative, line, module, named))
    faults = []
    for relative, line, module, (owner, name) in definitions:
        homes = classes.get(owner, set()) if owner else declared.get(name, set())
        if not homes or module in homes or homes & set(PART_OF.get(module, ())):
            continue
        what = f"{owner}::{name}" if owner else name
        faults.append(
            f"src/{relative}:{line}: defines {what}, which the header of {' and '.join(sorted(homes))} "
            f"declares: a module defines what its own header declares"
        )
    return faults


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
    faults.extend(misplaced_definitions(src))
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
            "runtime/platform.h": "#pragma once\nclass Platform {\npublic:\n    virtual int stop();\n};\nint status();\n",
            "runtime/platform.cpp": '#include "runtime/platform.h"\nint Platform::stop() {\n    return 0;\n}\n'
            "int status() {\n    return 1;\n}\n",
            "runtime/default_platform.cpp": '#include "runtime/linux/platform.h"\n#include "runtime/platform.h"\n',
            "runtime/linux/platform.h": "#pragma once\n",
            # A helper of an unnamed namespace may share a declared name; a part named in
            # PART_OF fills its module's header.
            "runtime/other.cpp": "namespace {\nint status() {\n    return 2;\n}\n} // namespace\n",
            "lib/startup/shell.h": "#pragma once\n// hooks() is the table below.\nint hooks();\n",
            "lib/startup/startup_hooks.cpp": '#include "lib/startup/shell.h"\nint hooks() {\n    return 0;\n}\n',
        },
        [],
    ),
    (
        "the neutral runtime includes a platform folder or the picker",
        {
            "runtime/linux/record.h": "#pragma once\n",
            "runtime/default_platform.h": "#pragma once\n",
            "runtime/operation.cpp": '#include "runtime/linux/record.h"\n#include "runtime/default_platform.h"\n',
        },
        [
            'src/runtime/operation.cpp:1: includes "runtime/linux/record.h": runtime (floor 5) may not include '
            "runtime/linux (floor 6)",
            'src/runtime/operation.cpp:2: includes "runtime/default_platform.h": runtime (floor 5) may not include '
            "runtime/default_platform (floor 7)",
        ],
    ),
    (
        "one platform folder includes another",
        {
            "runtime/linux/listener.h": "#pragma once\n",
            "runtime/macos/runtime.cpp": '#include "runtime/linux/listener.h"\n',
        },
        [
            'src/runtime/macos/runtime.cpp:1: includes "runtime/linux/listener.h": runtime/macos (floor 6) may not '
            "include runtime/linux (floor 6)"
        ],
    ),
    (
        "a declaration that another module defines",
        {
            "runtime/control_api.h": "#pragma once\n#include <functional>\n\n"
            "std::function<bool(int)> listener_check(const App& app);\n",
            "runtime/control_api.cpp": '#include "runtime/control_api.h"\n',
            "runtime/platform.h": "#pragma once\nstruct Platform {\n    virtual bool resolve(int pid);\n};\n",
            "runtime/operation.cpp": '#include "runtime/platform.h"\n\nbool Platform::resolve(int pid) {\n'
            "    return pid > 0;\n}\n",
            "runtime/default_platform.cpp": '#include "runtime/control_api.h"\n\n'
            "std::function<bool(int)>\nlistener_check(const App& app) {\n    return nullptr;\n}\n",
        },
        [
            "src/runtime/default_platform.cpp:3: defines listener_check, which the header of runtime/control_api "
            "declares",
            "src/runtime/operation.cpp:3: defines Platform::resolve, which the header of runtime/platform declares",
        ],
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
    print("layering: every include runs down the floors, no module is part of a circle, and each module "
          "defines what its header declares")
    return 0


if __name__ == "__main__":
    sys.exit(main())
