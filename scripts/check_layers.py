#!/usr/bin/env python3
"""Checks that the code keeps its layers.

    scripts/check_layers.py [BUILD_DIR [TREE]]   (default: build-asan of this tree)

Reads every #include line of the .h and .cc files in the tree, resolves it as
the compiler does for each translation unit of a configured build (its own
folder first, then the unit's -I folders from BUILD_DIR/compile_commands.json),
and the targets' link lines (BUILD_DIR/ozn-targets.tsv, written by
cmake/OznLayers.cmake). Prints every offending file:line with the rule it
breaks and exits 1 when there is one. Only quoted includes that land on a
file of the tree count: the tree's headers are included that way, angle
brackets are for system and third-party headers (common/core/reactor_shim/
stands in for one of those), and generated headers are not in the tree.
"""

import collections
import json
import os
import re
import shlex
import sys

# ---------------------------------------------------------------------------
# The rules. Folders are paths from the top of the tree; a pattern ending in
# "/" covers everything below it, "*" stands for one name, "**/" for any
# number of folders, and "<m>" for the module the including file is part of.
# ---------------------------------------------------------------------------

RPC_NET = ["rpc/net/"]
RPC_CORE = ["rpc/core/", "rpc/metrics/", "rpc/proto/", "rpc/binding/"]
RPC_RUNTIME = ["rpc/daemon/", "rpc/export/", "rpc/monitoring/", "rpc/proxy/"]
MODULE = "datapath/qev/modules/<m>/"
MODULE_INCLUDES = ["datapath/qev/modules/*/include/", "datapath/qev/modules/include/"]
# Code built for tests, benchmarks and fuzzing, beside what it tests.
TEST_CODE = ["**/tests/", "**/bench/", "**/fuzz/"]
MODULE_TEST_CODE = ["datapath/qev/modules/*/" + p for p in TEST_CODE]
# What the modules' tests and benchmarks lend to the tests of others.
MODULE_TEST_SUPPORT = ["datapath/qev/modules/*/tests/", "datapath/qev/modules/*/bench/"]
TEST_SUPPORT = ["common/testing/", "platform/hxktest/"]
# Libraries a module folder builds for user space: the agent's side of the
# overlay channel and of the port-control channel.
USER_SIDE = ["datapath/qev/modules/gnl2/wire/", "datapath/qev/modules/kcp/tests/kcp_agent.h"]
# The platform's user-side library stands for one the hypervisor installs, so
# shared libraries below everything else may call it (the rule library does).
PLATFORM_USER_SIDE = ["platform/hxkdev/include/hxkuser/"]
PLATFORM_USER_TARGETS = ["libhxkuser"]
# The tests of a shared library may host the devices it talks to; the test
# support library itself stays below the platform.
COMMON_TEST_CODE = ["common/" + p for p in TEST_CODE] + ["!common/testing/"]
AGENTS = ["agents/"]
AGENT_TEST_CODE = ["agents/" + p for p in TEST_CODE]

# (name, files the rule is about ("!" leaves some out), files they may not
# reach, exceptions to that)
RULES = [
    ("rpc-net sits below rpc-core and rpc-runtime",
     RPC_NET, RPC_CORE + RPC_RUNTIME, []),
    ("rpc-core sits below rpc-runtime",
     RPC_CORE, RPC_RUNTIME, []),
    ("a datapath module reaches only the platform, its own folder and the modules' include/ folders",
     ["datapath/qev/modules/*/"] + ["!" + p for p in MODULE_TEST_CODE], [""], ["platform/", MODULE] + MODULE_INCLUDES),
    ("the tests of a datapath module reach, beyond that, only the test support and other modules' tests",
     MODULE_TEST_CODE, [""], ["platform/", MODULE] + MODULE_INCLUDES + TEST_SUPPORT + MODULE_TEST_SUPPORT),
    ("agents reach the datapath only through the modules' include/ folders and their user-side libraries",
     AGENTS + ["!" + p for p in AGENT_TEST_CODE], ["datapath/"], MODULE_INCLUDES + USER_SIDE),
    ("the agents' tests reach the datapath, beyond that, only through the modules' test support",
     AGENT_TEST_CODE, ["datapath/"], MODULE_INCLUDES + USER_SIDE + MODULE_TEST_SUPPORT),
    ("common/ reaches nothing above it but the platform's user-side library",
     ["common/"] + ["!" + p for p in COMMON_TEST_CODE if not p.startswith("!")], [""], ["common/"] + PLATFORM_USER_SIDE),
    ("the tests of common/ reach, beyond that, only the platform",
     COMMON_TEST_CODE, [""], ["common/", "platform/"]),
]

# Targets declared under these folders link only targets declared there too,
# the named targets, and for their test code also targets of the named folders.
LINK_RULES = [
    ("common/ links nothing above it but the platform's user-side library",
     "common/", PLATFORM_USER_TARGETS, COMMON_TEST_CODE, ["platform/"]),
]

# ---------------------------------------------------------------------------

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".c")


def rel(root, path):
    return os.path.relpath(path, root).replace(os.sep, "/")


def matches(pattern, path, own=None):
    """Whether a tree path falls under a pattern (see the table's notes)."""
    if own is not None:
        pattern = pattern.replace("<m>", own)
    elif "<m>" in pattern:
        return False
    regex = ""
    for piece in re.split(r"(\*\*/|\*)", pattern):
        regex += {"**/": "(?:[^/]+/)*", "*": "[^/]*"}.get(piece, re.escape(piece))
    return re.match(regex + ("" if pattern.endswith("/") or not pattern else "$"), path) is not None


def applies(files, path):
    return (any(matches(p, path) for p in files if not p.startswith("!"))
            and not any(matches(p[1:], path) for p in files if p.startswith("!")))


def module_of(path):
    parts = path.split("/")
    if path.startswith("datapath/qev/modules/") and len(parts) > 4:
        return parts[3]
    return None


class Tree:
    """The source files of the tree and their include lines."""

    def __init__(self, root, skip):
        self.root = root
        self.files = set()
        for base, dirs, names in os.walk(root):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                             and os.path.join(base, d) not in skip and not d.startswith("build"))
            for n in names:
                if n.endswith(SOURCE_SUFFIXES):
                    self.files.add(rel(root, os.path.join(base, n)))
        self._lines = {}

    def includes(self, path):
        if path not in self._lines:
            found = []
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) == '"':
                        found.append((number, m.group(2)))
            self._lines[path] = found
        return self._lines[path]

    def resolve(self, includer, name, dirs):
        """The tree file an include lands on, or None."""
        search = [os.path.dirname(includer)] + list(dirs)
        for d in search:
            candidate = os.path.normpath(os.path.join(d, name)).replace(os.sep, "/")
            if candidate in self.files:
                return candidate
        return None


class Targets:
    """Targets, the folders they own and what each one reaches by linking."""

    def __init__(self, root, table):
        self.root = root
        self.kind, self.folder, self.links, self.hands_on, self.exports = {}, {}, {}, {}, {}
        with open(table, encoding="utf-8") as f:
            for line in f:
                name, kind, folder, links, iface, idirs = (line.rstrip("\n").split("\t") + [""] * 6)[:6]
                self.kind[name] = kind
                self.folder[name] = rel(root, folder)
                self.links[name] = self._names(links, link_only=True)
                self.hands_on[name] = self._names(iface, link_only=False)
                self.exports[name] = [rel(root, d) for d in idirs.split(";")
                                      if d and not d.startswith("$<") and os.path.isabs(d)
                                      and not rel(root, d).startswith("..")]
        self.sources = collections.defaultdict(set)  # folder -> libraries compiling a file there
        self.compiles = collections.defaultdict(set)  # source -> libraries compiling it
        self._reach = {}

    @staticmethod
    def _names(value, link_only):
        out = []
        for item in value.split(";"):
            if not item or item.startswith("::@") or item.startswith("-"):
                continue
            m = re.fullmatch(r"\$<LINK_ONLY:([^>]+)>", item)
            if m:
                if link_only:
                    out.append(m.group(1))
                continue
            out.append(item)
        return out

    def reach(self, target):
        """The target and every target whose headers its compile lines get."""
        if target not in self._reach:
            seen, todo = {target}, list(self.links.get(target, [])) + list(self.hands_on.get(target, []))
            while todo:
                t = todo.pop()
                if t in seen or t not in self.kind:
                    continue
                seen.add(t)
                todo.extend(self.hands_on.get(t, []))
            self._reach[target] = seen
        return self._reach[target]

    def owners(self, header):
        """Libraries that a header belongs to: those compiling its own source
        and those handing on the deepest include folder above it; else those
        compiling a file beside it (but test folders are shared freely unless
        a library hands them on)."""
        stem = os.path.splitext(header)[0]
        own = set()
        for suffix in (".cc", ".cpp", ".c"):
            own |= self.compiles.get(stem + suffix, set())
        best, depth = set(), -1
        for t, dirs in self.exports.items():
            for d in dirs:
                if d == "." or not (header.startswith(d + "/")):
                    continue
                if d.count("/") > depth:
                    best, depth = {t}, d.count("/")
                elif d.count("/") == depth:
                    best.add(t)
        if own or best:
            return own | best
        folder = os.path.dirname(header)
        if matches("**/tests/", folder + "/"):
            return set()
        return set(self.sources.get(folder, ()))


def load_units(root, build):
    """(source, target, include folders) of every compiled file of the tree."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units = []
    for e in entries:
        args = e.get("arguments") or shlex.split(e["command"])
        dirs, target = [], None
        i = 0
        while i < len(args):
            a = args[i]
            for flag in ("-I", "-iquote", "-isystem"):
                if a == flag and i + 1 < len(args):
                    dirs.append(args[i + 1])
                    i += 1
                elif a.startswith(flag) and len(a) > len(flag):
                    dirs.append(a[len(flag):])
            if a == "-o" and i + 1 < len(args):
                m = re.search(r"CMakeFiles/([^/]+)\.dir/", args[i + 1])
                target = m.group(1) if m else None
            i += 1
        source = os.path.normpath(os.path.join(e["directory"], e["file"]))
        path = rel(root, source)
        if path.startswith("..") or target is None:
            continue
        tree_dirs = tuple(rel(root, os.path.normpath(os.path.join(e["directory"], d))) for d in dirs)
        units.append((path, target, tuple(d for d in tree_dirs if not d.startswith(".."))))
    return units


class Check:
    def __init__(self, root, build):
        self.root = os.path.abspath(root)
        self.build = os.path.abspath(build)
        self.tree = Tree(self.root, {self.build})
        self.targets = Targets(self.root, os.path.join(self.build, "ozn-targets.tsv"))
        self.units = load_units(self.root, self.build)
        # Programs own no headers: nothing links them (and each one compiles
        # the logger in).
        for path, target, _ in self.units:
            if self.targets.kind.get(target, "EXECUTABLE") != "EXECUTABLE":
                self.targets.sources[os.path.dirname(path)].add(target)
                self.targets.compiles[path].add(target)
        self.edges = {}  # (file, line) -> (included file, text)
        self.seen_by_units = set()
        self.problems = set()

    def walk_units(self):
        """Follows every unit's includes; flags headers of targets it does not link."""
        done = set()
        for source, target, dirs in self.units:
            reach = self.targets.reach(target)
            todo = [source]
            seen = set()
            while todo:
                f = todo.pop()
                if f in seen or f not in self.tree.files:
                    continue
                seen.add(f)
                for number, name in self.tree.includes(f):
                    to = self.tree.resolve(f, name, dirs)
                    if to is None:
                        continue
                    self.edges[(f, number)] = (to, name)
                    todo.append(to)
                    key = (f, number, target)
                    if key in done:
                        continue
                    done.add(key)
                    self.check_reach(f, number, name, to, target, reach)
            self.seen_by_units |= seen

    def check_reach(self, f, number, name, to, target, reach):
        if self.same_home(f, to):
            return
        owners = self.targets.owners(to)
        if owners and not owners & reach:
            self.problems.add((f, number, "a header is reached only through a target that is linked",
                               f'#include "{name}" is {to}, of {", ".join(sorted(owners))}, '
                               f'which {target} does not link'))

    @staticmethod
    def same_home(a, b):
        """Files of one module, or of one second-level folder, see each other."""
        ma, mb = module_of(a), module_of(b)
        if ma or mb:
            return ma == mb
        return a.split("/")[:2] == b.split("/")[:2]

    def walk_rest(self):
        """Files no unit compiles: resolved against the units of the nearest folder."""
        by_folder = {}
        for path, _, dirs in self.units:
            by_folder.setdefault(os.path.dirname(path), dirs)
        for f in sorted(self.tree.files - self.seen_by_units):
            folder = os.path.dirname(f)
            dirs = None
            while dirs is None:
                dirs = by_folder.get(folder)
                if folder in ("", "."):
                    break
                folder = os.path.dirname(folder)
            dirs = tuple(dirs or ()) + (".",)
            for number, name in self.tree.includes(f):
                to = self.tree.resolve(f, name, dirs)
                if to is not None:
                    self.edges[(f, number)] = (to, name)

    def check_rules(self):
        for (f, number), (to, name) in self.edges.items():
            own = module_of(f)
            for rule, files, deny, allow in RULES:
                if not applies(files, f):
                    continue
                if any(matches(p, to, own) for p in deny) and not any(matches(p, to, own) for p in allow):
                    self.problems.add((f, number, rule, f'#include "{name}" is {to}'))

    def check_links(self):
        for rule, folder, allowed, test_code, test_allowed in LINK_RULES:
            for t, where in self.targets.folder.items():
                if not matches(folder, where + "/"):
                    continue
                folders = [folder] + (test_allowed if applies(test_code, where + "/") else [])
                for linked in self.targets.links[t] + self.targets.hands_on[t]:
                    other = self.targets.folder.get(linked)
                    if (other is not None and linked not in allowed
                            and not any(matches(f, other + "/") for f in folders)):
                        self.problems.add((f"{where}/CMakeLists.txt", 0, rule,
                                           f"{t} links {linked}, declared in {other}/"))

    def check_circles(self):
        graph = collections.defaultdict(dict)
        for (f, number), (to, _) in sorted(self.edges.items()):
            a, b = os.path.dirname(f), os.path.dirname(to)
            if a != b:
                graph[a].setdefault(b, (f, number, to))
        for group in strongly_connected(graph):
            if len(group) < 2:
                continue
            cycle = one_cycle(graph, group)
            steps = [f"{graph[a][b][0]}:{graph[a][b][1]} ({a}/ -> {b}/)" for a, b in zip(cycle, cycle[1:])]
            f, number, _ = graph[cycle[0]][cycle[1]]
            self.problems.add((f, number, "no include circle between folders",
                               "circle of " + ", ".join(sorted(g + "/" for g in group)) + ": " + "; ".join(steps)))

    def run(self):
        self.walk_units()
        self.walk_rest()
        self.check_rules()
        self.check_links()
        self.check_circles()
        return sorted(self.problems)


def strongly_connected(graph):
    """Tarjan's components of a graph given as {node: {successor: ...}}."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]
    nodes = set(graph) | {b for a in graph for b in graph[a]}

    def visit(v):
        work = [(v, iter(sorted(graph.get(v, {}))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        while work:
            node, successors = work[-1]
            advanced = False
            for w in successors:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(graph.get(w, {})))))
                    advanced = True
                    break
                if w in on:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    group.append(w)
                    if w == node:
                        break
                out.append(group)

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def one_cycle(graph, group):
    """A shortest way around from the group's first folder back to it."""
    members = set(group)
    start = min(group)
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        a = queue.popleft()
        for b in sorted(graph.get(a, {})):
            if b == start:
                path = [a]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if b in members and b not in previous:
                previous[b] = a
                queue.append(b)
    return [start, start]


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = argv[1] if len(argv) > 1 else os.path.join(root, "build-asan")
    if len(argv) > 2:
        root = argv[2]
    if not os.path.exists(os.path.join(build, "ozn-targets.tsv")):
        print(f"check_layers: {build} is not a configured build (cmake -S . -B {build} first)", file=sys.stderr)
        return 2
    problems = Check(root, build).run()
    for f, number, rule, what in problems:
        print(f"{f}:{number}: {rule}: {what}")
    if problems:
        print(f"check_layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print("check_layers: the layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
