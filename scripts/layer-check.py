#!/usr/bin/env python3
"""Fails when a module of src/ includes a header of a higher layer.

The layers and the module of each layer are in layers.txt at the top of the
tree; a module that is not listed there fails too. With --self-test it checks
itself on small trees of its own.
"""
import argparse
import pathlib
import re
import sys
import tempfile

TABLE = "layers.txt"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
EXCEPTION = re.compile(r"^(\S+)\s*->\s*(\S+?)\s*:\s*(\S.*)$")


def lines_of(path):
    return path.read_text(encoding="utf-8", errors="replace").splitlines()


class Table:
    def __init__(self):
        self.layers = []  # bottom up
        self.module_layer = {}
        self.exceptions = {}  # (module, header) -> line number
        self.errors = []


def read_table(path):
    table = Table()
    part = None
    for number, raw in enumerate(lines_of(path), 1):
        line = raw.split("#", 1)[0].strip()
        where = f"{TABLE}:{number}"
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            part = line[1:-1]
            if part not in ("layers", "modules", "exceptions"):
                table.errors.append(f"{where}: unknown part [{part}]")
            continue
        if part == "layers":
            table.layers.append(line)
        elif part == "modules":
            fields = line.split(None, 1)
            if len(fields) < 2 or fields[1] not in table.layers:
                table.errors.append(f"{where}: '{line}' is not 'module layer' with a layer "
                                    f"of [layers]")
            elif fields[0] in table.module_layer:
                table.errors.append(f"{where}: module {fields[0]} is listed twice")
            else:
                table.module_layer[fields[0]] = fields[1]
        elif part == "exceptions":
            match = EXCEPTION.match(line)
            if match is None:
                table.errors.append(f"{where}: '{line}' is not 'module -> header: reason'")
            else:
                table.exceptions[(match[1], match[2])] = number
        else:
            table.errors.append(f"{where}: line outside [layers], [modules] or [exceptions]")
    return table


def check(root):
    """Every violation in the tree at root, one line each."""
    root = pathlib.Path(root)
    table_path = root / TABLE
    if not table_path.is_file():
        return [f"{TABLE}: missing"]
    table = read_table(table_path)
    problems = list(table.errors)
    rank = {layer: index for index, layer in enumerate(table.layers)}
    files = sorted(p for p in (root / "src").iterdir() if p.suffix in (".h", ".cpp"))
    present = {p.stem for p in files}

    for module in sorted(present - table.module_layer.keys()):
        names = ", ".join(f"src/{p.name}" for p in files if p.stem == module)
        problems.append(f"{names}: module {module} is not in {TABLE}; add a line "
                        f"'{module} <layer>' under [modules], the layer one of: "
                        f"{', '.join(table.layers)}")
    for module in sorted(table.module_layer.keys() - present):
        problems.append(f"{TABLE}: module {module} has no file in src/")

    used = set()
    for path in files:
        module = path.stem
        if module not in table.module_layer:
            continue
        layer = table.module_layer[module]
        for number, line in enumerate(lines_of(path), 1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            header = match[1]
            target = table.module_layer.get(pathlib.PurePath(header).stem)
            if target is None or rank[target] <= rank[layer]:
                continue
            if (module, header) in table.exceptions:
                used.add((module, header))
                continue
            problems.append(f"src/{path.name}:{number}: includes {header} ({target}) "
                            f"from {layer}")

    for (module, header), number in sorted(table.exceptions.items()):
        if (module, header) not in used:
            problems.append(f"{TABLE}:{number}: exception {module} -> {header} is not needed: "
                            f"no upward include of it")
    return problems


def self_test():
    """The check on small trees: what passes and each kind of failure."""
    table = ("[layers]\nbase\ncore services\n\n[modules]\nbuf base\nconn core services\n"
             "[exceptions]\n")
    cases = [
        ("clean", table, {"buf.h": "", "buf.cpp": '#include "buf.h"\n',
                          "conn.cpp": '#include "buf.h"\n#include "conn.h"\n', "conn.h": ""},
         []),
        ("upward", table, {"buf.cpp": '#include <zlib.h>\n#include "conn.h"\n', "conn.h": ""},
         ["src/buf.cpp:2: includes conn.h (core services) from base"]),
        ("exception", table + "buf -> conn.h: a named call\n",
         {"buf.cpp": ' # include "conn.h"\n', "conn.h": ""}, []),
        ("unused exception", table + "buf -> conn.h: a named call\n",
         {"buf.cpp": "", "conn.h": ""},
         ["layers.txt:9: exception buf -> conn.h is not needed: no upward include of it"]),
        ("missing module", table,
         {"buf.h": "", "conn.h": "", "pool.cpp": '#include "conn.h"\n', "pool.h": ""},
         ["src/pool.cpp, src/pool.h: module pool is not in layers.txt; add a line "
          "'pool <layer>' under [modules], the layer one of: base, core services"]),
        ("stale module", table, {"buf.h": ""}, ["layers.txt: module conn has no file in src/"]),
        ("unknown layer", table + "[modules]\nx features\n", {"buf.h": "", "conn.h": "", "x.h": ""},
         ["layers.txt:10: 'x features' is not 'module layer' with a layer of [layers]",
          "src/x.h: module x is not in layers.txt; add a line 'x <layer>' under [modules], "
          "the layer one of: base, core services"]),
    ]
    failed = 0
    for name, text, sources, expected in cases:
        with tempfile.TemporaryDirectory() as directory:
            root = pathlib.Path(directory)
            (root / TABLE).write_text(text)
            (root / "src").mkdir()
            for file_name, content in sources.items():
                (root / "src" / file_name).write_text(content)
            got = check(root)
        if got != expected:
            failed += 1
            print(f"self-test {name}: expected {expected}, got {got}")
    print(f"self-test: {len(cases) - failed} of {len(cases)} cases pass")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent,
                        help="top of the tree (default: the one holding this script)")
    parser.add_argument("--self-test", action="store_true", help="check the checker")
    arguments = parser.parse_args()
    if arguments.self_test:
        return self_test()
    problems = check(arguments.root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layer violation(s); the layers are in {TABLE}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
