"""Recorded outputs of the hypervisor's tools that are not here: a command
line (the tool's name and its arguments, joined by single blanks) maps to
what the tool printed. <root>/etc/tool-outputs.json is looked at first,
then tool_outputs.json beside this file. An entry is an object:
  "out"     the text written to standard output,
  "repeat"  how many times it is written (default 1),
  "status"  the exit status (default 0),
  "hang"    true: after writing, the tool never ends."""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def lookup(root, tool, args, shipped=True):
    line = " ".join([tool] + list(args))
    entry = _load(os.path.join(root, "etc", "tool-outputs.json")).get(line)
    if entry is None and shipped:
        entry = _load(os.path.join(HERE, "tool_outputs.json")).get(line)
    return entry


def play(entry):
    """Writes the entry's output and returns its exit status."""
    out = entry.get("out", "")
    try:
        for _ in range(int(entry.get("repeat", 1))):
            sys.stdout.write(out)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader had enough; what it read stands.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    if entry.get("hang"):
        while True:
            time.sleep(3600)
    return int(entry.get("status", 0))
