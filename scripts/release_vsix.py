#!/usr/bin/env python3
"""Builds the VS Code extension (vscode-extension/, from its lock file) into
OUT/corvane-cells-<version>.vsix; OUT (relative to the checkout) is dist/
unless given. scripts/release.py builds it as one of the release files.

    scripts/release_vsix.py [OUT]
"""

import fcntl
import json
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXTENSION = ROOT / "vscode-extension"


def build(out, stdout=None):
    """The .vsix, built into the folder OUT (made when missing); returns its
    path. STDOUT: where the tools' output goes (a file; the terminal's
    standard output when None)."""
    out = (ROOT / out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    # One build at a time in vscode-extension/ (the VS Code browser tests build
    # the extension too, and scripts/test runs them beside the release).
    (ROOT / "build").mkdir(exist_ok=True)
    with open(ROOT / "build/vsix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        version = json.loads((EXTENSION / "package.json").read_text())["version"]
        installed = EXTENSION / "node_modules/.package-lock.json"
        if not installed.exists() or (EXTENSION / "package-lock.json").stat().st_mtime > installed.stat().st_mtime:
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=EXTENSION, check=True, stdout=stdout)
        # The extension carries the project's licence text.
        license = ["--skip-license"]
        if (ROOT / "LICENSE").is_file():
            shutil.copy(ROOT / "LICENSE", EXTENSION / "LICENSE.txt")
            license = []
        subprocess.run(["npm", "run", "build"], cwd=EXTENSION, check=True, stdout=stdout)
        vsix = out / f"corvane-cells-{version}.vsix"
        subprocess.run(["npx", "vsce", "package", "--no-dependencies", *license, "--out", str(vsix)],
                       cwd=EXTENSION, check=True, stdout=stdout)
    return vsix


if __name__ == "__main__":
    try:
        build(sys.argv[1] if len(sys.argv) > 1 else ROOT / "dist")
    except subprocess.CalledProcessError as e:
        sys.exit(e.returncode)
