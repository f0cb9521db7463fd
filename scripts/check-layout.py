#!/usr/bin/env python3
"""Checks that every `#include "..."` under src/ follows the allowed directions between rooms.

A room is a folder of src/ (main.cpp sits in the room "."). The rooms and the rooms each may use are the table
under "### Rooms of src/" in DEVELOPERS.md, the one place they are written down. "May use" is transitive: a room
may include headers of the rooms it lists and of everything those may use. The table itself must have no circle,
so an include that passes can never close a circle of folders. Each room's README.md repeats its row in a line
"May use: ..."; the two must agree. The README also keeps the map of its folder complete: a line "Read first:"
names (in backticks) one module of the room, and the paragraph that starts with "Modules:" names, each once, every
module of the folder and nothing else (a module is the stem of a .hpp, .cpp or .h file directly in the folder).

Usage: check-layout.py [TOP]  (TOP, the repository's top folder, defaults to the one holding this script)
Exit 0 when every include is allowed; 1 naming each file, line and the two rooms otherwise (or a fault of the
table or of a README); 2 when the table cannot be found.
"""
import os
import re
import sys

TABLE_HEADING = "### Rooms of `src/`"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h")


def read_table(path):
    """The room table: {room: [rooms it lists]}, in the order written."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index(TABLE_HEADING)
    except ValueError:
        return None
    rows = {}
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].startswith("`"):
            continue
        room = cells[0].strip("`")
        rows[room] = re.findall(r"`([^`]+)`", cells[-1])
    return rows


def table_faults(table):
    """Names that are not rooms, and the first circle of the table."""
    faults = []
    for room, uses in table.items():
        for used in uses:
            if used not in table:
                faults.append(f"DEVELOPERS.md: room '{room}' lists '{used}', which is not a room")
    state = {}

    def visit(room, path):
        state[room] = "open"
        for used in table.get(room, []):
            if state.get(used) == "open":
                return path[path.index(used):] + [used]
            if used not in state:
                circle = visit(used, path + [used])
                if circle:
                    return circle
        state[room] = "done"
        return None

    for room in table:
        if room not in state:
            circle = visit(room, [room])
            if circle:
                faults.append("DEVELOPERS.md: the rooms form a circle: " + " -> ".join(circle))
                break
    return faults


def reachable(table):
    """For each room, every room it may use (transitively)."""
    closure = {}

    def walk(room):
        if room not in closure:
            closure[room] = set()
            for used in table.get(room, []):
                closure[room] |= {used} | walk(used)
        return closure[room]

    for room in table:
        walk(room)
    return closure


def modules_of(folder):
    """The stems of the folder's own source files (not of its subfolders)."""
    if not os.path.isdir(folder):
        return set()
    return {os.path.splitext(name)[0] for name in os.listdir(folder)
            if name.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(folder, name))}


def paragraph_from(lines, prefix):
    """The text of the paragraph whose first line starts with `prefix` (up to the next blank line), or None."""
    for index, line in enumerate(lines):
        if line.startswith(prefix):
            end = index + 1
            while end < len(lines) and lines[end].strip():
                end += 1
            return " ".join(lines[index:end])
    return None


def module_map_faults(name, lines, modules):
    """The "Read first:" and "Modules:" lines against the modules of the folder."""
    faults = []
    first = next((line for line in lines if line.startswith("Read first:")), None)
    first_named = re.findall(r"`([^`]+)`", first) if first else []
    if first is None:
        faults.append(f"{name}: no \"Read first:\" line")
    elif not first_named or first_named[0] not in modules:
        faults.append(f"{name}: its \"Read first:\" line names no module of the room")
    listed = paragraph_from(lines, "Modules:")
    if listed is None:
        faults.append(f"{name}: no \"Modules:\" line")
        return faults
    named = re.findall(r"`([^`]+)`", listed)
    for module in sorted(modules - set(named)):
        faults.append(f"{name}: module '{module}' is missing from its Modules: line")
    for other in sorted(set(named) - modules):
        faults.append(f"{name}: '{other}' on its Modules: line is no module of the folder")
    for twice in sorted({n for n in named if named.count(n) > 1}):
        faults.append(f"{name}: '{twice}' is named more than once on its Modules: line")
    return faults


def readme_faults(src, table):
    """Each room's README.md must exist, name the rooms of its row on its "May use:" line and map its modules."""
    faults = []
    for room, uses in table.items():
        if room == ".":
            continue
        name = f"src/{room}/README.md"
        readme = os.path.join(src, room, "README.md")
        if not os.path.isfile(readme):
            faults.append(f"{name}: missing (what the room holds and which rooms it may use)")
            continue
        with open(readme, encoding="utf-8") as f:
            lines = f.read().splitlines()
        may_use = [line for line in lines if line.startswith("May use:")]
        named = re.findall(r"`([^`]+)`", may_use[0]) if may_use else None
        if named is None or sorted(named) != sorted(uses):
            faults.append(f"{name}: its \"May use:\" line differs from DEVELOPERS.md ({', '.join(uses)})")
        faults += module_map_faults(name, lines, modules_of(os.path.join(src, room)))
    return faults


def room_of(relative_path):
    folder = os.path.dirname(relative_path)
    return folder if folder else "."


def check(src, table):
    faults = []
    allowed = reachable(table)
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
            room = room_of(relative)
            if room not in table:
                faults.append(f"src/{relative}: its folder '{room}' is not a room of DEVELOPERS.md")
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    # Only headers of src/ are ruled; generated and third-party headers are not rooms.
                    if not os.path.isfile(os.path.join(src, target)):
                        continue
                    used = room_of(target)
                    if used != room and used not in allowed[room]:
                        faults.append(f"src/{relative}:{number}: room '{room}' may not include room '{used}'"
                                      f" ({target})")
    return faults


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    table = read_table(os.path.join(top, "DEVELOPERS.md"))
    if not table:
        print(f"DEVELOPERS.md: no room table under '{TABLE_HEADING}'", file=sys.stderr)
        return 2
    src = os.path.join(top, "src")
    faults = table_faults(table) or readme_faults(src, table) + check(src, table)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
