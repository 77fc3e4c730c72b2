"""Python side of the cross-language check (cross_language.cc).

usage: cross_language.py <python module dir> <manifest> [<checks script>]

Each manifest line is "<schema file>\t<message name in its package>\t<base>":
<base>.bin and <base>.txt hold what C++ wrote. For each case this writes
<base>.py.txt (Python's text of the C++ bytes), <base>.py.bin (the bytes
Python writes back) and <base>.pytext.bin (the bytes Python writes after
reading the C++ text). The checks script, when given, defines
checks(module_for) returning a list of failure texts; they go to
<manifest>.failures, one per line.
"""

import importlib
import runpy
import sys


def module_for(schema_file):
    # protoc names a module after its file, a hyphen becoming an underscore.
    return importlib.import_module(schema_file[: -len(".proto")].replace("/", ".").replace("-", "_") + "_pb2")


def main():
    from google.protobuf import text_format
    from google.protobuf.internal import api_implementation

    if api_implementation.Type() != "python":
        sys.exit("expected the pure-Python protobuf runtime, got " + api_implementation.Type())

    module_dir, manifest = sys.argv[1:3]
    checks_script = sys.argv[3] if len(sys.argv) > 3 else ""
    sys.path.insert(0, module_dir)
    with open(manifest) as lines:
        for line in lines:
            schema_file, name, base = line.rstrip("\n").split("\t")
            cls = module_for(schema_file)
            for part in name.split("."):
                cls = getattr(cls, part)
            with open(base + ".bin", "rb") as f:
                decoded = cls.FromString(f.read())
            with open(base + ".txt", encoding="utf-8") as f:
                from_text = text_format.Parse(f.read(), cls())
            with open(base + ".py.txt", "w", encoding="utf-8") as f:
                f.write(text_format.MessageToString(decoded))
            with open(base + ".py.bin", "wb") as f:
                f.write(decoded.SerializeToString())
            with open(base + ".pytext.bin", "wb") as f:
                f.write(from_text.SerializeToString())
    failures = runpy.run_path(checks_script)["checks"](module_for) if checks_script else []
    with open(manifest + ".failures", "w") as out:
        out.writelines(f + "\n" for f in failures)


if __name__ == "__main__":
    main()
