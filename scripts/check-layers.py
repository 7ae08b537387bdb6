#!/usr/bin/env python3
"""Fails when a file includes a folder that docs/layers.md does not allow it.

Usage: scripts/check-layers.py [--root DIR]
       scripts/check-layers.py --self-test

Every finding is printed as FILE:LINE: what, so that an editor can jump to it.
--self-test copies the tree into a temporary folder, plants includes the
table forbids and checks that each is found at its file and line.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

TABLE = "docs/layers.md"
SOURCE_ENDINGS = (".cc", ".h", ".c", ".cpp", ".hpp", ".cc.in", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
FOLDER_CELL = re.compile(r"`([^`]+)/`")
EVERY_FOLDER = "every folder"


class TableError(Exception):
    pass


def table_rows(text, heading):
    """The body rows of the first Markdown table after `heading`, as cells."""
    lines = text.splitlines()
    try:
        start = lines.index(heading)
    except ValueError:
        raise TableError(f"{TABLE}: no section '{heading}'")
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(set(c) <= set("-: ") for c in cells):
            continue  # the rule under the header
        rows.append(cells)
    if not rows:
        raise TableError(f"{TABLE}: no table under '{heading}'")
    return rows[1:]  # less the header


class Layers:
    """The order of docs/layers.md: who may include whom."""

    def __init__(self, text):
        self.order = []  # folders, top down
        self.allowed = {}  # folder -> set of folders, or None for all
        for cells in table_rows(text, "## The order"):
            names = FOLDER_CELL.findall(cells[0])
            if len(names) != 1:
                raise TableError(f"{TABLE}: a row names no folder: {cells}")
            folder = names[0]
            may = cells[1] if len(cells) > 1 else ""
            self.order.append(folder)
            self.allowed[folder] = (None if may == EVERY_FOLDER else
                                    set(FOLDER_CELL.findall(may)))
        # A row may name only folders further down: no cycles.
        for i, folder in enumerate(self.order):
            for other in self.allowed[folder] or ():
                if other not in self.order:
                    raise TableError(
                        f"{TABLE}: {folder}/ names {other}/, which has no row")
                if self.order.index(other) <= i:
                    raise TableError(
                        f"{TABLE}: {folder}/ names {other}/, which is not "
                        f"below it")
        self.extra = {}  # file -> folders it may include besides its row's
        for cells in table_rows(text, "## Edges allowed one file at a time"):
            files = re.findall(r"`([^`]+)`", cells[0])
            if len(files) != 1 or len(cells) < 3 or not cells[2]:
                raise TableError(
                    f"{TABLE}: an edge needs one file, a folder and a "
                    f"reason: {cells}")
            self.extra.setdefault(files[0], set()).update(
                FOLDER_CELL.findall(cells[1]))

    def may_include(self, path, folder, other):
        if folder == other:
            return True
        allowed = self.allowed[folder]
        if allowed is None or other in allowed:
            return True
        if path.endswith("_test.cc") and other == "tests":
            return True
        return other in self.extra.get(path, ())


def resolve(root, path, quote, name):
    """The repository path an include names, or None when it is not ours."""
    candidates = [os.path.join(os.path.dirname(path), name)] if quote == '"' \
        else []
    candidates.append(name)
    for c in candidates:
        c = os.path.normpath(c)
        if c.startswith("..") or os.path.isabs(c):
            continue
        if os.path.isfile(os.path.join(root, c)):
            return c.replace(os.sep, "/")
    return None


def read_layers(path):
    try:
        with open(path, encoding="utf-8") as f:
            return Layers(f.read())
    except OSError as e:
        raise TableError(f"cannot read {path}: {e.strerror}")


def check(root, table=None):
    """Findings (strings) for the tree at `root`; raises TableError."""
    layers = read_layers(table or os.path.join(root, TABLE))
    findings = []
    for folder in layers.order:
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_ENDINGS):
                    continue
                full = os.path.join(dirpath, filename)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, path, m.group(1), m.group(2))
                        if target is None:
                            continue
                        other = target.split("/")[0]
                        if other not in layers.allowed:
                            continue  # docs, build files: not a layer
                        if not layers.may_include(path, folder, other):
                            findings.append(
                                f"{path}:{number}: includes {target}: "
                                f"{folder}/ may not include {other}/ "
                                f"(see {TABLE})")
    return findings


def self_test(root):
    """Plants forbidden includes in a copy of the tree; all must be found."""
    # (file, include, the folder named in the finding)
    plants = [
        ("json/json_util.cc", '#include "cli/handlers.h"', "cli/"),  # upward
        ("sim/server.cc", '#include "image/screen_frame.h"', "image/"),  # beside
        ("platform/files.cc", "#include <control/framing.h>", "control/"),
        ("control/framing.cc", '#include "../mcp/mcp_server.h"', "mcp/"),
        ("control/framing_test.cc", '#include "updater/sync_event.h"',
         "updater/"),  # a unit test keeps its folder's rule
        ("image/screen_frame.cc", '#include "tests/sandbox.h"', "tests/"),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "tree")
        layers = read_layers(os.path.join(root, TABLE))
        for folder in layers.order:
            shutil.copytree(os.path.join(root, folder),
                            os.path.join(copy, folder),
                            ignore=shutil.ignore_patterns("build"))
        os.makedirs(os.path.join(copy, "docs"))
        shutil.copy(os.path.join(root, TABLE), os.path.join(copy, TABLE))
        if check(copy):
            print("self-test: the unchanged copy does not pass")
            return 1
        for path, include, folder in plants:
            full = os.path.join(copy, path)
            if not os.path.isfile(full):
                print(f"self-test: {path} is missing; choose another file")
                failures += 1
                continue
            with open(full, encoding="utf-8") as f:
                original = f.read()
            lines = original.split("\n")
            at = next((i for i, l in enumerate(lines) if INCLUDE.match(l)), 0)
            lines.insert(at + 1, include)
            with open(full, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
            expected = f"{path}:{at + 2}: "
            found = check(copy)
            if len(found) != 1 or not found[0].startswith(expected) or \
                    f"may not include {folder}" not in found[0]:
                print(f"self-test: planted {include} in {path}: got {found}")
                failures += 1
            with open(full, "w", encoding="utf-8") as f:
                f.write(original)
        # A table that lets a folder reach upward is itself refused.
        with open(os.path.join(copy, TABLE), encoding="utf-8") as f:
            table = f.read()
        bad = table.replace("| `json/`        |", "| `json/`        | `cli/`", 1)
        with open(os.path.join(copy, TABLE), "w", encoding="utf-8") as f:
            f.write(bad)
        try:
            check(copy)
            print("self-test: a table naming a folder above was accepted")
            failures += 1
        except TableError:
            pass
    print("layer check self-test: " + ("passed" if not failures else
                                       f"{failures} failed"))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--table", help="the table to read (default: the "
                        f"tree's {TABLE})")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    try:
        if args.self_test:
            return self_test(root)
        findings = check(root, args.table)
    except TableError as e:
        print(f"layer check: {e}", file=sys.stderr)
        return 2
    for line in findings:
        print(line, file=sys.stderr)
    if findings:
        print(f"layer check: {len(findings)} include(s) against {TABLE}",
              file=sys.stderr)
        return 1
    print(f"layer check: every include keeps to {TABLE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
