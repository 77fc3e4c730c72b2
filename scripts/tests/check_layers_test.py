#!/usr/bin/env python3
"""The layering check over small planted trees: each case writes a tree and
the build files that configuring it would give, runs the check and reads
what it prints."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check_layers.py")

# The tree every case starts from: an rpc-core file over rpc-net, a module
# using the core module's include/ target, and a test of it.
BASE_FILES = {
    "rpc/net/endpoint.h": "#pragma once\n",
    "rpc/net/endpoint.cc": '#include "rpc/net/endpoint.h"\n',
    "rpc/core/frame.h": '#pragma once\n#include "rpc/net/endpoint.h"\n',
    "rpc/core/frame.cc": '#include "rpc/core/frame.h"\n',
    "datapath/qev/modules/core/include/ozn_core.h": "#pragma once\n",
    "datapath/qev/modules/core/core_main.cc": '#include "ozn_core.h"\n',
    "datapath/qev/modules/fc/fc_int.h": '#pragma once\n#include "ozn_core.h"\n',
    "datapath/qev/modules/fc/fc_main.cc": '#include "fc_int.h"\n',
    "common/core/clock.h": "#pragma once\n",
    "common/core/clock.cc": '#include "common/core/clock.h"\n',
}
# name: (folder, sources, links, handed-on links, handed-on include folders)
BASE_TARGETS = {
    "rpc-net": ("rpc", ["rpc/net/endpoint.cc"], [], [], []),
    "rpc-core": ("rpc", ["rpc/core/frame.cc"], ["rpc-net"], ["rpc-net"], []),
    "oznt-core-include": ("datapath/qev/modules/core", [], [], [], ["datapath/qev/modules/core/include"]),
    "oznt-core": ("datapath/qev/modules/core", ["datapath/qev/modules/core/core_main.cc"], ["oznt-core-include"],
                  ["oznt-core-include"], []),
    "oznt-fc": ("datapath/qev/modules/fc", ["datapath/qev/modules/fc/fc_main.cc"], ["oznt-core"], [], []),
    "common-runtime": ("common", ["common/core/clock.cc"], [], [], []),
}


class Tree:
    def __init__(self, files=None, targets=None):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "src")
        self.build = os.path.join(self.root, "build-asan")
        os.makedirs(self.build)
        self.files = dict(BASE_FILES, **(files or {}))
        self.targets = dict(BASE_TARGETS, **(targets or {}))

    def write(self):
        for path, text in self.files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        units, table = [], []
        for name, (folder, sources, links, hands_on, dirs) in self.targets.items():
            include_dirs = {self.root}
            for t in [name] + links:
                include_dirs |= {os.path.join(self.root, d) for d in self.targets.get(t, ("", [], [], [], []))[4]}
                for h in self.targets.get(t, ("", [], [], [], []))[3]:
                    include_dirs |= {os.path.join(self.root, d) for d in self.targets[h][4]}
            for s in sources:
                flags = " ".join("-I" + d for d in sorted(include_dirs))
                units.append({"directory": self.build, "file": os.path.join(self.root, s),
                              "command": f"c++ {flags} -o {folder}/CMakeFiles/{name}.dir/{os.path.basename(s)}.o "
                                         f"-c {os.path.join(self.root, s)}"})
            kind = "STATIC_LIBRARY" if sources else "INTERFACE_LIBRARY"
            if name.endswith("_tests"):
                kind = "EXECUTABLE"
            table.append("\t".join([name, kind, os.path.join(self.root, folder), ";".join(links), ";".join(hands_on),
                                    ";".join(os.path.join(self.root, d) for d in dirs)]))
        with open(os.path.join(self.build, "compile_commands.json"), "w") as f:
            json.dump(units, f)
        with open(os.path.join(self.build, "ozn-targets.tsv"), "w") as f:
            f.write("\n".join(table) + "\n")

    def check(self):
        self.write()
        run = subprocess.run([sys.executable, CHECK, self.build, self.root], capture_output=True, text=True)
        return run.returncode, run.stdout


class CheckLayersTest(unittest.TestCase):
    def check(self, files=None, targets=None):
        tree = Tree(files, targets)
        self.addCleanup(tree.dir.cleanup)
        return tree.check()

    def test_clean_tree_passes(self):
        code, out = self.check()
        self.assertEqual(code, 0, out)
        self.assertIn("the layers hold", out)

    def test_planted_includes_fail_with_their_line_and_rule(self):
        cases = [
            ("rpc-net reaching rpc-core",
             {"rpc/net/endpoint.cc": '#include "rpc/net/endpoint.h"\n#include "rpc/core/frame.h"\n'},
             "rpc/net/endpoint.cc:2: rpc-net sits below rpc-core and rpc-runtime"),
            ("rpc-core reaching rpc-runtime",
             {"rpc/daemon/health.h": "#pragma once\n",
              "rpc/core/frame.cc": '#include "rpc/core/frame.h"\n\n#include "rpc/daemon/health.h"\n'},
             "rpc/core/frame.cc:3: rpc-core sits below rpc-runtime"),
            ("a module reaching another module's own folder",
             {"datapath/qev/modules/core/core_main.cc": '#include "ozn_core.h"\n'
                                                          '#include "datapath/qev/modules/fc/fc_int.h"\n'},
             "datapath/qev/modules/core/core_main.cc:2: a datapath module reaches only the platform"),
            ("common reaching above it",
             {"common/core/clock.cc": '#include "rpc/net/endpoint.h"\n'},
             "common/core/clock.cc:1: common/ reaches nothing above it"),
            ("an agent reaching a module's own folder",
             {"agents/config/main/main.cc": '#include "datapath/qev/modules/fc/fc_int.h"\n'},
             "agents/config/main/main.cc:1: agents reach the datapath only through"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = self.check(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_header_of_a_library_not_linked(self):
        # A test that includes the core's header through the tree's root
        # without linking the core or its include/ target.
        files = {"tests/fc_host/fc_host_test.cc": '#include "datapath/qev/modules/core/include/ozn_core.h"\n'}
        unlinked = {"fc_host_tests": ("tests/fc_host", ["tests/fc_host/fc_host_test.cc"], [], [], [])}
        code, out = self.check(files, unlinked)
        self.assertEqual(code, 1, out)
        self.assertIn("tests/fc_host/fc_host_test.cc:1: a header is reached only through a target that is linked", out)
        self.assertIn("of oznt-core-include, which fc_host_tests does not link", out)
        linked = {"fc_host_tests": ("tests/fc_host", ["tests/fc_host/fc_host_test.cc"], ["oznt-core-include"], [], [])}
        code, out = self.check(files, linked)
        self.assertEqual(code, 0, out)

    def test_include_circle_between_folders(self):
        files = {"store/server/engine.h": '#pragma once\n#include "store/client/session.h"\n',
                 "store/server/engine.cc": '#include "store/server/engine.h"\n',
                 "store/client/session.h": '#pragma once\n#include "store/server/engine.h"\n'}
        targets = {"store": ("store", ["store/server/engine.cc"], [], [], [])}
        code, out = self.check(files, targets)
        self.assertEqual(code, 1, out)
        self.assertIn("no include circle between folders: circle of store/client/, store/server/", out)
        self.assertIn("store/client/session.h:2 (store/client/ -> store/server/)", out)

    def test_common_linking_above_it(self):
        targets = {"common-runtime": ("common", ["common/core/clock.cc"], ["rpc-net"], [], [])}
        code, out = self.check(None, targets)
        self.assertEqual(code, 1, out)
        self.assertIn("common/ links nothing above it but the platform's user-side library: "
                      "common-runtime links rpc-net, declared in rpc/", out)

    def test_common_calls_only_the_platforms_user_side_library(self):
        # The rule library talks to a device through libhxkuser, and its tests
        # host that device; the test support library may do neither.
        files = {"platform/hxkdev/include/hxkuser/hxku.h": "#pragma once\n",
                 "platform/hxkdev/include/hxk/chardev.h": "#pragma once\n",
                 "platform/hxkdev/hxku.cc": '#include "hxkuser/hxku.h"\n',
                 "platform/hxkdev/chardev.cc": '#include "hxk/chardev.h"\n',
                 "common/lcp/rules.cc": '#include "hxkuser/hxku.h"\n',
                 "common/lcp/tests/rules_test.cc": '#include "hxk/chardev.h"\n'}
        platform = {"libhxkuser": ("platform/hxkdev", ["platform/hxkdev/hxku.cc"], [], [],
                                   ["platform/hxkdev/include"]),
                    "hxkdev": ("platform/hxkdev", ["platform/hxkdev/chardev.cc"], ["libhxkuser"], ["libhxkuser"],
                               ["platform/hxkdev/include"])}
        allowed = dict(platform, rules=("common/lcp", ["common/lcp/rules.cc"], ["libhxkuser"], [], []),
                       rules_tests=("common/lcp/tests", ["common/lcp/tests/rules_test.cc"], ["rules", "hxkdev"], [], []))
        code, out = self.check(files, allowed)
        self.assertEqual(code, 0, out)
        files["common/testing/files.cc"] = '#include "hxk/chardev.h"\n'
        files["common/lcp/rules.cc"] = '#include "hxkuser/hxku.h"\n#include "hxk/chardev.h"\n'
        denied = dict(allowed, rules=("common/lcp", ["common/lcp/rules.cc"], ["hxkdev"], [], []),
                      **{"ozn-testing": ("common/testing", ["common/testing/files.cc"], ["hxkdev"], [], [])})
        code, out = self.check(files, denied)
        self.assertEqual(code, 1, out)
        self.assertIn("common/lcp/rules.cc:2: common/ reaches nothing above it but the platform's user-side library", out)
        self.assertIn("common/testing/files.cc:1: common/ reaches nothing above it", out)
        self.assertIn("rules links hxkdev, declared in platform/hxkdev/", out)
        self.assertIn("ozn-testing links hxkdev, declared in platform/hxkdev/", out)


if __name__ == "__main__":
    unittest.main()
