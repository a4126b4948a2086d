#!/usr/bin/env python3
"""Fails when the folders of the agent or the app model depend on each other in a circle.

Each program is a graph of folders: its entry sits above the features, its
other top files below them, and each feature folder is a node of its own. An
include that goes up that order, or a feature that ends up including itself
through others, is printed as file:line with the include, and the exit status
is 1. With program folders as arguments only those are checked.
Usage: scripts/check_one_way_folders.py [agent/src | app/model]...
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Each program: its folder and the names of the files that make its entry.
PROGRAMS = {
    "agent/src": re.compile(r"(main\.(hpp|cpp)|agent_main\.cpp)$"),
    # AppModel's own files, with the desktop facilities it is made with.
    "app/model": re.compile(r"(app_model\w*\.(hpp|cpp)|app_platform\.hpp)$"),
}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
ENTRY, TOP = "(entry)", "(top)"


def node_of(program, relative):
    parts = relative.split("/")
    if len(parts) > 1:
        return parts[0]
    return ENTRY if PROGRAMS[program].match(parts[0]) else TOP


def include_lines(program):
    """Every include between two nodes: (from, to, 'file:line: text')."""
    base = ROOT / program
    for path in sorted(p for p in base.rglob("*") if p.suffix in (".hpp", ".cpp")):
        source = node_of(program, path.relative_to(base).as_posix())
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            found = INCLUDE.match(line)
            if found and found.group(1).startswith(program + "/"):
                target = node_of(program, found.group(1)[len(program) + 1 :])
                if target != source:
                    yield source, target, f"{program}/{path.relative_to(base)}:{number}: {line.strip()}"


def circles(nodes, edges):
    """The groups of nodes that reach each other (Tarjan), each with more than one node."""
    index, low, stack, groups = {}, {}, [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        for target in sorted(edges.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = {stack.pop()}
            while node not in group:
                group.add(stack.pop())
            if len(group) > 1:
                groups.append(group)

    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return groups


def report(title, lines):
    if lines:
        print(title)
        for source, target, text in lines:
            print(f"  {text}  ({source} -> {target})")
    return bool(lines)


def check(program):
    lines = list(include_lines(program))
    # The entry is above everything and the top below: an include from the top
    # or into the entry closes a circle with that order.
    upward = [line for line in lines if line[0] == TOP or line[1] == ENTRY]
    failed = report(f"{program}: includes up from the top or into the entry", upward)
    features = [line for line in lines if {line[0], line[1]}.isdisjoint({ENTRY, TOP})]
    edges = {}
    for source, target, _ in features:
        edges.setdefault(source, set()).add(target)
    for group in circles(edges, edges):
        inside = [line for line in features if line[0] in group and line[1] in group]
        failed |= report(f"{program}: circle through {', '.join(sorted(group))}", inside)
    return failed


def main(argv):
    programs = argv or list(PROGRAMS)
    unknown = [p for p in programs if p not in PROGRAMS]
    if unknown:
        sys.exit(f"usage: {sys.argv[0]} [{' | '.join(PROGRAMS)}]...")
    failed = [p for p in programs if check(p)]
    if failed:
        return 1
    print(f"One-way folders: {', '.join(programs)} OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
