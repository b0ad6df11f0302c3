"""Reads the build and test matrix (scripts/matrix.toml) for the scripts
(scripts/lib/matrix_driver.py, which runs the rows, imports it).

    python3 matrix.py targets [PLATFORM]   "platform-arch" of every release
                                           target (the arch alone for PLATFORM)
    python3 matrix.py roots                the clean roots, in the table's order
    python3 matrix.py root-packages ROOT   the Debian packages ROOT is made with,
                                           separated by commas
    python3 matrix.py root-interpreters ROOT
                                           its interpreters' Debian names
    python3 matrix.py root-variant ROOT    the package set it starts from
                                           (mmdebstrap's variant; minbase
                                           unless the table says otherwise)
    python3 matrix.py selection KIND       the test files that hold the tests the
                                           rows of KIND run: those marked
                                           matrix_KIND (pytest -m matrix_KIND)
    python3 matrix.py download NAME        "sha256 url" of a pinned download
    python3 matrix.py downloads            the names of the pinned downloads

An unknown name ends with status 2.
"""

import ast
import sys
import tomllib
from pathlib import Path

TABLE = Path(__file__).resolve().parent.parent / "matrix.toml"
TESTS = TABLE.parent.parent / "tests"


def marked_files(kind):
    """The test files in which a test, a class or the module carries
    pytest.mark.matrix_<kind>, read from their source (nothing is imported)."""
    mark = f"matrix_{kind}"
    found = []
    for path in sorted(TESTS.glob("test_*.py")):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if (isinstance(node, ast.Attribute) and node.attr == mark
                    and isinstance(node.value, ast.Attribute) and node.value.attr == "mark"):
                found.append(f"tests/{path.name}")
                break
    return found


def main(argv):
    table = tomllib.loads(TABLE.read_text())
    command, args = argv[0], argv[1:]
    rows = table["row"]
    out = []
    if command == "targets":
        out = [t["arch"] if args else f"{t['platform']}-{t['arch']}"
               for t in table["target"] if not args or t["platform"] == args[0]]
    elif command == "roots":
        out = [r["name"] for r in table["root"]]
    elif command in ("root-packages", "root-interpreters", "root-variant"):
        (root,) = [r for r in table["root"] if r["name"] == args[0]] or [None]
        if root is None:
            return f"matrix: no root named {args[0]}"
        versions = [r["python"] for r in rows if r["kind"] == "root" and r["root"] == args[0]]
        if command == "root-variant":
            out = [root.get("variant", "minbase")]
        elif command == "root-interpreters":
            out = [" ".join(f"python{v}" for v in versions)]
        else:
            packages = [p for v in versions for p in (f"python{v}", f"python{v}-venv")]
            out = [",".join(packages + root.get("packages", []))]
    elif command == "selection":
        if args[0] not in {r["kind"] for r in rows}:
            return f"matrix: no rows of kind {args[0]}"
        out = marked_files(args[0])
        if not out:
            return f"matrix: no test is marked matrix_{args[0]}"
    elif command == "download":
        found = [d for d in table["download"] if d["name"] == args[0]]
        if not found:
            print(f"{args[0]} is not a pinned download of {TABLE.name}", file=sys.stderr)
            return 2
        out = [f"{found[0]['sha256']} {found[0]['url']}"]
    elif command == "downloads":
        out = [d["name"] for d in table["download"]]
    else:
        return f"matrix.py: no command {command}"
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
