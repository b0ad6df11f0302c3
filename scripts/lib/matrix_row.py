"""The line of one matrix row, from the row's JUnit XML results.

    python matrix_row.py RESULTS_XML ROOT VERSION GLIBC WHEEL_NAME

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
    path, name, version, glibc, wheel = argv
    tag = wheel_tag(wheel)
    suite, arch = name.rsplit("-", 1)
    passed, failed, skipped = counts(path)
    # Skips are the suite's own (argument shapes that are valid calls).
    print(f"{suite:<9} {arch:<6} glibc {glibc:<5} CPython {version:<6} {tag}  "
          f"{passed} passed, {failed} failed, {skipped} skipped")
    return 0 if passed > 0 and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
