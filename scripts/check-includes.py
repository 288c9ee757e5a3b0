#!/usr/bin/env python3
"""Checks every `#include "..."` of src/ against the rooms of docs/source-map.md.

A file may include headers of its own room freely; a header of another room only when
that room is among those its room may include and the header is one of that room's
public headers, or when the pair is listed among the known exceptions. A listed
exception that no longer occurs fails too, so the page stays true. Exits 1 and names
every offending file, line and include.
"""

import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
MAP = "docs/source-map.md"
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TICKED = re.compile(r"`([^`]+)`")


def pattern_regex(pattern):
    # `*` stands for any name within one folder.
    return re.compile("^" + "[^/]*".join(re.escape(part) for part in pattern.split("*")) + "$")


def table_rows(text, heading_cells):
    """The rows of the Markdown table whose header row starts with `heading_cells`."""
    rows = []
    inside = False
    for line in text.splitlines():
        if not line.startswith("|"):
            inside = False
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if cells[: len(heading_cells)] == heading_cells:
            inside = True
            continue
        if inside and not set("".join(cells)) <= set("-: "):
            rows.append(cells)
    return rows


def read_map(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    rooms = {}
    for cells in table_rows(text, ["Room", "Owns", "May include", "Public headers"]):
        names = TICKED.findall(cells[0])
        if len(names) != 1 or len(cells) != 4:
            raise SystemExit(f"{MAP}: a room line needs one room name and four cells: {' | '.join(cells)}")
        rooms[names[0]] = {
            "may": set(TICKED.findall(cells[2])),
            "public": [pattern_regex(p) for p in TICKED.findall(cells[3])],
        }
    exceptions = set()
    for cells in table_rows(text, ["File", "Includes"]):
        files, includes = TICKED.findall(cells[0]), TICKED.findall(cells[1])
        if len(files) != 1 or len(includes) != 1:
            raise SystemExit(f"{MAP}: an exception line needs one file and one include: {' | '.join(cells)}")
        exceptions.add((files[0], includes[0]))
    if not rooms:
        raise SystemExit(f"{MAP}: no room table found")
    for name, room in rooms.items():
        for other in room["may"] - set(rooms):
            raise SystemExit(f"{MAP}: room `{name}` may include `{other}`, which is no room")
    return rooms, exceptions


def room_of(relative):
    parts = relative.split("/")
    if len(parts) == 2:  # a file right in src/
        return "main" if parts[1] == "main.cpp" else None
    return parts[1]


def check(root):
    rooms, exceptions = read_map(os.path.join(root, MAP))
    failures = []
    seen_exceptions = set()
    src = os.path.join(root, "src")
    for folder, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            own = room_of(relative)
            if own is None:
                failures.append(f"{relative}: a file right in src/ other than main.cpp")
                continue
            if own not in rooms:
                failures.append(f"{relative}: its folder `{own}` is no room of {MAP}")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    found = INCLUDE.match(line)
                    if not found:
                        continue
                    header = found.group(1)
                    target = header.split("/")[0] if "/" in header else None
                    if target is None or target == own or target not in rooms:
                        continue  # its own room, or a generated or third-party header
                    if (relative, header) in exceptions:
                        seen_exceptions.add((relative, header))
                        continue
                    if target not in rooms[own]["may"]:
                        failures.append(f'{relative}:{number}: includes "{header}", but {own} may not include {target}')
                    elif not any(p.match(header) for p in rooms[target]["public"]):
                        failures.append(
                            f'{relative}:{number}: includes "{header}", which is not a public header of {target}')
    for relative, header in sorted(exceptions - seen_exceptions):
        failures.append(f'{relative}: no longer includes "{header}": take the line out of the known exceptions')
    return failures


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else ROOT
    failures = check(root)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print(f"include check: {len(failures)} include(s) against {MAP}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
