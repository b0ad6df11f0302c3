"""The line of one wine row, from the row's JUnit XML results.

    python wine_row.py RESULTS_XML NAME VERSION WHEEL_NAME

Prints the row's line; the exit status is 0 when some test passed and none
failed.
"""

import sys

from matrix_row import counts, wheel_tag


def main(argv):
    path, name, version, wheel = argv
    passed, failed, skipped = counts(path)
    # Skips: two of the suite's own (argument shapes that are valid calls),
    # and the key file's access list, which wine does not keep.
    print(f"wine 8.0 {name:<6} CPython {version:<7} {wheel_tag(wheel)}  "
          f"{passed} passed, {failed} failed, {skipped} skipped")
    return 0 if passed > 0 and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
