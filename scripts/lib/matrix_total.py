"""The matrix's last line: the tests passed and failed over the rows.

    python matrix_total.py LOG_DIR "ROOT VERSION"...

Reads each row's line (LOG_DIR/ROOT-VERSION.line); a row without one counts
as one failure.
"""

import re
import sys


def main(argv):
    log_dir, rows = argv[0], argv[1:]
    passed = failed = 0
    for row in rows:
        name, version = row.split()
        try:
            with open(f"{log_dir}/{name}-{version}.line") as line_file:
                line = line_file.read()
            p, f = map(int, re.search(r"(\d+) passed, (\d+) failed", line).groups())
        except (OSError, AttributeError):
            p, f = 0, 1
        passed, failed = passed + p, failed + f
    print(f"matrix: {passed} passed, {failed} failed")


if __name__ == "__main__":
    main(sys.argv[1:])
