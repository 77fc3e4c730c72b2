#!/usr/bin/env python3
"""Derive the store's operation-wrapper files from its schema files.

Reads a serialized FileDescriptorSet that holds every store schema file
(talvor/ozn/velkdb/velkdb_schema_<area>.proto) with its imports, and writes
one wrapper file talvor/ozn/velkdb/velkdb_ops_<area>.proto per schema file:
a message <Name>OpMsg per schema message <Name>Msg, with `self` (5001, OpMsg)
first and then every schema field under its name, number and label, typed
OpMsg for values and by the field type's wrapper for messages.

Anything the rule cannot express is refused, and nothing is written then.
A file is rewritten only when its text changes, so unchanged wrappers do not
trigger recompilation.
"""

import argparse
import os
import re
import sys

from google.protobuf import descriptor_pb2

DIR = "talvor/ozn/velkdb/"
COMMON_OPTIONS = DIR + "velkdb_common.proto"
SCHEMA_RE = re.compile(r"^talvor/ozn/velkdb/velkdb_schema_([A-Za-z0-9_]+)\.proto$")
SELF_NUMBER = 5001
OPMSG = ".talvor.ozn.velkdb.OpMsg"

F = descriptor_pb2.FieldDescriptorProto


class RuleError(Exception):
    pass


def ops_path(schema_path):
    m = SCHEMA_RE.match(schema_path)
    return DIR + "velkdb_ops_" + m.group(1) + ".proto"


def wrapper_name(name):
    # Only the final "Msg" takes the "Op".
    return name[:-3] + "OpMsg"


def message_index(fds):
    """Full name (with leading dot) of every message -> declaring file."""
    where = {}

    def walk(prefix, messages, path):
        for m in messages:
            full = prefix + "." + m.name
            where[full] = path
            walk(full, m.nested_type, path)

    for f in fds.file:
        walk("." + f.package if f.package else "", f.message_type, f.name)
    return where


def check_message(fd, msg, where, errors):
    ctx = "%s: message %s" % (fd.name, msg.name)
    if not msg.name.endswith("Msg"):
        errors.append("%s: name does not end in Msg" % ctx)
    elif msg.name.endswith("OpMsg"):
        errors.append("%s: name already ends in OpMsg" % ctx)
    if msg.nested_type:
        errors.append("%s: nested messages are not supported (%s)"
                      % (ctx, ", ".join(n.name for n in msg.nested_type)))
    allowed = set([fd.name]) | set(fd.dependency)
    for fld in msg.field:
        fctx = "%s: field %s = %d" % (ctx, fld.name, fld.number)
        if fld.name == "self":
            errors.append("%s: a field named self clashes with the wrapper's own" % fctx)
        if fld.number >= SELF_NUMBER:
            errors.append("%s: field numbers from %d up are reserved" % (fctx, SELF_NUMBER))
        if fld.label == F.LABEL_REQUIRED:
            errors.append("%s: required fields are not supported" % fctx)
        if fld.type == F.TYPE_GROUP:
            errors.append("%s: groups are not supported" % fctx)
        if fld.type == F.TYPE_MESSAGE:
            decl = where.get(fld.type_name)
            if decl is None or not SCHEMA_RE.match(decl):
                errors.append("%s: type %s is declared outside the store schema files (%s)"
                              % (fctx, fld.type_name.lstrip("."), decl or "unknown file"))
            elif decl not in allowed:
                errors.append("%s: type %s comes from %s, which the file does not import"
                              % (fctx, fld.type_name.lstrip("."), decl))
            elif not fld.type_name.endswith("Msg"):
                errors.append("%s: type %s does not end in Msg" % (fctx, fld.type_name.lstrip(".")))


def render(fd):
    out = ["// Generated from %s by velkdb_ops_gen.py. Do not edit." % fd.name, ""]
    if fd.package:
        out += ["package %s;" % fd.package, ""]
    for dep in fd.dependency:
        out.append('import "%s";' % (dep if dep == COMMON_OPTIONS else ops_path(dep)))
    if fd.dependency:
        out.append("")
    labels = {F.LABEL_OPTIONAL: "optional", F.LABEL_REPEATED: "repeated"}
    for msg in fd.message_type:
        out.append("message %s {" % wrapper_name(msg.name))
        out.append("  optional %s self = %d;" % (OPMSG, SELF_NUMBER))
        for fld in msg.field:
            if fld.type == F.TYPE_MESSAGE:
                ftype = wrapper_name(fld.type_name)
            else:
                ftype = OPMSG
            out.append("  %s %s %s = %d;" % (labels[fld.label], ftype, fld.name, fld.number))
        out.append("}")
        out.append("")
    return "\n".join(out)


def generate(fds):
    where = message_index(fds)
    errors = []
    files = []
    for fd in fds.file:
        if not SCHEMA_RE.match(fd.name):
            continue
        for dep in fd.dependency:
            if dep != COMMON_OPTIONS and not SCHEMA_RE.match(dep):
                errors.append("%s: import %s is neither %s nor a store schema file"
                              % (fd.name, dep, COMMON_OPTIONS))
        if fd.public_dependency or fd.weak_dependency:
            errors.append("%s: public and weak imports are not supported" % fd.name)
        for msg in fd.message_type:
            check_message(fd, msg, where, errors)
        files.append(fd)
    if errors:
        raise RuleError("\n".join(errors))
    if not files:
        raise RuleError("the descriptor set holds no %svelkdb_schema_*.proto file" % DIR)
    return [(ops_path(fd.name), render(fd)) for fd in files]


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return False
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
    return True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--descriptor-set", required=True,
                    help="FileDescriptorSet of the schema files with their imports")
    ap.add_argument("--out-dir", required=True, help="root under which the wrapper files go")
    ap.add_argument("--expect", nargs="*", default=None,
                    help="wrapper paths the build expects; anything else is an error")
    args = ap.parse_args(argv)

    fds = descriptor_pb2.FileDescriptorSet()
    try:
        with open(args.descriptor_set, "rb") as f:
            fds.ParseFromString(f.read())
    except Exception as e:  # unreadable file or not a descriptor set
        print("velkdb_ops_gen: error: cannot read %s: %s" % (args.descriptor_set, e), file=sys.stderr)
        return 2
    try:
        outputs = generate(fds)
    except RuleError as e:
        for line in str(e).splitlines():
            print("velkdb_ops_gen: error: " + line, file=sys.stderr)
        return 1
    if args.expect is not None:
        got = sorted(p for p, _ in outputs)
        want = sorted(args.expect)
        if got != want:
            print("velkdb_ops_gen: error: wrapper files %s do not match the expected %s"
                  % (got, want), file=sys.stderr)
            return 1
    for path, text in outputs:
        write_if_changed(os.path.join(args.out_dir, path), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
