"""Reads the build and test matrix (scripts/matrix.toml) for the scripts
(scripts/lib/matrix_driver.py, which runs the rows, and scripts/release.py,
which builds the targets, import it).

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
    python3 matrix.py fetch NAME           the path of a pinned download under
                                           build/downloads/, downloaded first
                                           when it is missing (fetch_pinned)

An unknown name ends with status 2.
"""

import ast
import hashlib
import os
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

TABLE = Path(__file__).resolve().parent.parent / "matrix.toml"
TESTS = TABLE.parent.parent / "tests"
DOWNLOADS = TABLE.parent.parent / "build" / "downloads"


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


def targets(platform=None):
    """The release targets, "platform-arch" (the arch alone of PLATFORM's)."""
    return [t["arch"] if platform else f"{t['platform']}-{t['arch']}"
            for t in tomllib.loads(TABLE.read_text())["target"] if not platform or t["platform"] == platform]


def downloads():
    """The names of the pinned downloads."""
    return [d["name"] for d in tomllib.loads(TABLE.read_text())["download"]]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def fetch_pinned(name):
    """The path of the pinned download NAME under build/downloads/, downloaded
    first when it is missing; ends the program when NAME is not pinned or the
    file's SHA-256 is not the pinned one."""
    found = [d for d in tomllib.loads(TABLE.read_text())["download"] if d["name"] == name]
    if not found:
        sys.exit(f"matrix: {name} is not pinned")
    pinned, url = found[0]["sha256"], found[0]["url"]
    path = DOWNLOADS / name
    if path.exists() and sha256(path) == pinned:
        return path
    DOWNLOADS.mkdir(parents=True, exist_ok=True)
    # a part file of its own: several (processes, threads) may fetch the same file at once
    fd, part = tempfile.mkstemp(dir=DOWNLOADS, prefix=f"{name}.part-")
    os.close(fd)
    try:
        if subprocess.run(["curl", "-fsSL", "--retry", "3", "-o", part, url]).returncode:
            sys.exit(f"matrix: cannot download {url}")
        if sha256(part) != pinned:
            sys.exit(f"matrix: {url} does not have the pinned SHA-256")
        os.replace(part, path)
    finally:
        Path(part).unlink(missing_ok=True)
    return path


def main(argv):
    table = tomllib.loads(TABLE.read_text())
    command, args = argv[0], argv[1:]
    rows = table["row"]
    out = []
    if command == "targets":
        out = targets(*args[:1])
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
        out = downloads()
    elif command == "fetch":
        out = [str(fetch_pinned(args[0]))]
    else:
        return f"matrix.py: no command {command}"
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
