#!/usr/bin/env python3
"""Lists which source folder includes which, and fails on a cycle.

Every folder of the gateway is a room; its includes of another room are the
edges of a graph that must have no cycle, so that every room can be read,
built and tested on top of the rooms below it. On a cycle the script names,
for each step of it, one file and the include that makes the step, and exits
with status 1.

    python3 tools/layering.py [source root] [-v]
"""
import os
import re
import sys

# Folders that are not rooms of the code: tests, fuzzers, benchmarks, build
# output and the packaging scripts look at every room on purpose.
NOT_ROOMS = {"tests", "fuzz", "bench", "docs", "packaging", "tools", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]+"')
SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")


def rooms(root):
    out = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if (not os.path.isdir(path) or name.startswith(".") or name in NOT_ROOMS
                or name.startswith("build")):
            continue
        out.append(name)
    return out


def edges(root, room_names):
    """{(from, to): (file, line number, include line)} of the first include
    that makes each step."""
    found = {}
    names = set(room_names)
    for room in room_names:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, room)):
            dirnames[:] = sorted(d for d in dirnames if d not in NOT_ROOMS)
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, fn)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for no, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) == room or m.group(1) not in names:
                            continue
                        key = (room, m.group(1))
                        if key not in found:
                            found[key] = (os.path.relpath(path, root), no, line.strip())
    return found


def find_cycle(room_names, found):
    """One cycle as a list of rooms [a, b, ..., a], or None."""
    graph = {r: sorted(t for (f, t) in found if f == r) for r in room_names}
    state = {r: 0 for r in room_names}  # 0 unseen, 1 on the path, 2 done
    path = []

    def visit(r):
        state[r] = 1
        path.append(r)
        for t in graph[r]:
            if state[t] == 1:
                return path[path.index(t):] + [t]
            if state[t] == 0:
                c = visit(t)
                if c:
                    return c
        path.pop()
        state[r] = 2
        return None

    for r in room_names:
        if state[r] == 0:
            c = visit(r)
            if c:
                return c
    return None


def main(argv):
    verbose = "-v" in argv
    args = [a for a in argv if a != "-v"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    names = rooms(root)
    found = edges(root, names)
    if verbose:
        for r in names:
            below = sorted(t for (f, t) in found if f == r)
            print(f"{r}: {' '.join(below) if below else '-'}")
    cycle = find_cycle(names, found)
    if cycle is None:
        print("layering: no cycle among " + ", ".join(names))
        return 0
    print("layering: include cycle " + " -> ".join(cycle), file=sys.stderr)
    for a, b in zip(cycle, cycle[1:]):
        path, no, line = found[(a, b)]
        print(f"  {path}:{no}: {line}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
