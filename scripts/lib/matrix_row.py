"""The line of one matrix row, from the row's JUnit XML results.

    python matrix_row.py root RESULTS_XML ROOT VERSION GLIBC WHEEL_NAME
    python matrix_row.py wine RESULTS_XML NAME VERSION WHEEL_NAME

Prints the row's line; the exit status is 0 when some test passed and none
failed.
"""

import re
import sys
import xml.etree.ElementTree as ET


def counts(path):
    """(passed, failed, skipped) of a JUnit XML file; a missing or broken
    file counts as one failure."""
    try:
        suites = ET.parse(path).getroot()
        suites = [suites] if suites.tag == "testsuite" else list(suites)
        total = sum(int(s.get("tests")) for s in suites)
        failed = sum(int(s.get("failures")) + int(s.get("errors")) for s in suites)
        skipped = sum(int(s.get("skipped")) for s in suites)
    except (OSError, ET.ParseError):
        total, failed, skipped = 0, 1, 0
    return max(total - failed - skipped, 0), failed, skipped


def wheel_tag(wheel):
    return re.sub(r"^corvane-[^-]+-|\.whl$", "", wheel)


def main(argv):
    kind, path, *fields = argv
    passed, failed, skipped = counts(path)
    if kind == "root":
        name, version, glibc, wheel = fields
        suite, arch = name.rsplit("-", 1)
        # Skips are the suite's own (argument shapes that are valid calls).
        where = f"{suite:<9} {arch:<6} glibc {glibc:<5} CPython {version:<6}"
    else:
        name, version, wheel = fields
        # Skips: two of the suite's own (argument shapes that are valid calls),
        # and the key file's access list, which wine does not keep.
        where = f"wine 8.0 {name:<6} CPython {version:<7}"
    print(f"{where} {wheel_tag(wheel)}  {passed} passed, {failed} failed, {skipped} skipped")
    return 0 if passed > 0 and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
