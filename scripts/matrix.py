#!/usr/bin/env python3
"""Runs the release files on machines that have never seen this project: the
Linux wheels in clean Debian roots (no compiler, no libsodium), the sdist
built on a clean Debian with a compiler and no libsodium, and the Windows
wheel in Windows CPythons under wine. One line per row; the exit status is 0
when every row passed.

    scripts/matrix.py              every row, at once
    scripts/matrix.py root         the rows of one kind (root, sdist, wine)
    scripts/matrix.py forky-amd64  the rows named (a root, a wine interpreter
                                   such as cp313, or sdist)

The rows are those of the matrix table, scripts/matrix.toml; the driver is
scripts/lib/matrix_driver.py."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "lib"))
import matrix_driver  # noqa: E402

sys.exit(matrix_driver.main(sys.argv[1:]))
