#!/usr/bin/env python3
"""Turns the layer-7 attribute vocabulary (data/l7_attributes.tsv) into the
rows the rule library builds its tables from, or, with --engine, into the
firewall engine's key names and value-name tables.

    gen_l7_tables.py [--engine] DATA_FILE OUTPUT.cc
"""

import sys


def number(text):
    return int(text, 0)


def c_string(text):
    if any(c in text for c in '"\\') or not text.isprintable():
        raise ValueError(f"name not plain: {text!r}")
    return f'"{text}"'


def read(path):
    keys, values, order = [], {}, []
    with open(path, encoding="ascii") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            try:
                if fields[0] == "key" and len(fields) == 9:
                    keys.append((number(fields[1]), fields[2], *map(number, fields[3:])))
                elif fields[0] == "value" and len(fields) == 4:
                    if fields[1] not in values:
                        values[fields[1]] = []
                        order.append(fields[1])
                    values[fields[1]].append((number(fields[2]), fields[3]))
                else:
                    raise ValueError("unknown row")
            except ValueError as e:
                sys.exit(f"{path}:{lineno}: {e}")
    if [k[0] for k in keys] != list(range(len(keys))):
        sys.exit(f"{path}: key ids are not 0, 1, ... in order")
    names = {k[1]: k[0] for k in keys}
    for key in order:
        if key not in names:
            sys.exit(f"{path}: values of an unknown key {key}")
    return keys, [(names[k], k, values[k]) for k in order]


def engine_tables(keys, lists):
    """The engine's tables: key names by id, and per enumerated key its value
    names in row order with the row count beside."""
    lines = ["// Generated from l7_attributes.tsv by gen_l7_tables.py --engine; do not edit.",
             '#include "lumo_pf/pf_attr_names.h"', "", "namespace lumo {", ""]
    lines.append("const char* const pfa_keyid2str_array[] = {")
    lines += [f"    {c_string(k[1])}," for k in keys]
    lines += ["};", f"const uint32_t pfa_keyid2str_array_length = {len(keys)};", ""]
    for _, name, rows in lists:
        lines.append(f"const char* const {name}_value2str[] = {{")
        lines += [f"    {c_string(text)}," for _, text in rows]
        lines += ["};", f"const uint32_t {name}_value2str_length = {len(rows)};", ""]
    lines += ["}  // namespace lumo", ""]
    return lines


def library_rows(keys, lists):
    lines = ["// Generated from l7_attributes.tsv by gen_l7_tables.py; do not edit.",
             '#include "l7_rows.h"', "", "namespace LumoFirewall::l7rows {", ""]
    lines.append("const KeyRow kKeys[] = {")
    for k in keys:
        lines.append(f"    {{{k[0]}, {c_string(k[1])}, {', '.join(map(str, k[2:]))}}},")
    lines += ["};", f"const unsigned kKeyCount = {len(keys)};", ""]
    for key_id, name, rows in lists:
        lines.append(f"static const ValueRow k{name}[] = {{")
        lines += [f"    {{{n}, {c_string(text)}}}," for n, text in rows]
        lines += ["};", ""]
    lines.append("const ValueList kValueLists[] = {")
    lines += [f"    {{{key_id}, {c_string(name)}, k{name}, {len(rows)}}}," for key_id, name, rows in lists]
    lines += ["};", f"const unsigned kValueListCount = {len(lists)};", "", "}  // namespace LumoFirewall::l7rows", ""]
    return lines


def main():
    args = sys.argv[1:]
    engine = args[:1] == ["--engine"]
    if engine:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    data, out = args
    keys, lists = read(data)
    lines = (engine_tables if engine else library_rows)(keys, lists)
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
