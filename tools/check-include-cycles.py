#!/usr/bin/env python3
"""Fails when the server's or the command-line client's modules include each other in a circle.

A module is a header with its sources (config/config.h and config/config.cpp are one module), so a
cycle is any circle of `#include "..."` between modules, however long. Usage:
    check-include-cycles.py REPOSITORY_ROOT
"""
import os
import re
import sys

# Folders scanned, and where their quoted includes are looked for (after the includer's folder).
ROOTS = ["server/src", "server/include", "map-client/src"]
SOURCE_ENDINGS = (".h", ".cpp", ".cpp.in")

# Known cycles, each a set of modules, allowed until the code is untangled. Remove an entry once
# the check reports it as gone.
ALLOWED = []

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def module_of(path):
    for ending in SOURCE_ENDINGS[::-1]:
        if path.endswith(ending):
            return path[: -len(ending)]
    return path


def read_graph(repo):
    files = []
    for root in ROOTS:
        for folder, _, names in os.walk(os.path.join(repo, root)):
            files += [os.path.join(folder, n) for n in names if n.endswith(SOURCE_ENDINGS)]
    known = {os.path.relpath(f, repo) for f in files}
    edges = {}
    for f in files:
        source = os.path.relpath(f, repo)
        with open(f, encoding="utf-8") as text:
            included = INCLUDE.findall(text.read())
        for name in included:
            candidates = [os.path.normpath(os.path.join(os.path.dirname(source), name))]
            candidates += [os.path.normpath(os.path.join(root, name)) for root in ROOTS]
            target = next((c for c in candidates if c in known), None)
            if target is None:
                continue  # a generated or outside header
            a, b = module_of(source), module_of(target)
            if a != b:
                edges.setdefault(a, set()).add(b)
            edges.setdefault(b, set())
    return edges


def cycles(edges):
    """The strongly connected components with more than one module (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.add(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(component)

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    edges = read_graph(sys.argv[1])
    failed = False
    found = cycles(edges)
    for component in found:
        members = " <-> ".join(sorted(component))
        if component in ALLOWED:
            print(f"known cycle, allowed for now: {members}")
        else:
            print(f"include cycle: {members}")
            failed = True
    for allowed in ALLOWED:
        if allowed not in found:
            print("gone, remove its entry from ALLOWED: " + " <-> ".join(sorted(allowed)))
    print(f"{len(edges)} modules, {'cycles found' if failed else 'no cycle besides the known ones'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
