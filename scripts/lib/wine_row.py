"""The line of one wine row, from the row's JUnit XML results.

    python wine_row.py RESULTS_XML NAME VERSION WHEEL_NAME

Prints the row's line; the exit status is 0 when some test passed and none
failed.
"""

import re
import sys
import xml.etree.ElementTree as ET


def main(argv):
    path, name, version, wheel = argv
    tag = re.sub(r"^corvane-[^-]+-|\.whl$", "", wheel)
    try:
        suites = ET.parse(path).getroot()
        suites = [suites] if suites.tag == "testsuite" else list(suites)
        total = sum(int(s.get("tests")) for s in suites)
        failed = sum(int(s.get("failures")) + int(s.get("errors")) for s in suites)
        skipped = sum(int(s.get("skipped")) for s in suites)
    except (OSError, ET.ParseError):
        total, failed, skipped = 0, 1, 0
    passed = max(total - failed - skipped, 0)
    # Skips: two of the suite's own (argument shapes that are valid calls),
    # and the key file's access list, which wine does not keep.
    print(f"wine 8.0 {name:<6} CPython {version:<7} {tag}  {passed} passed, {failed} failed, {skipped} skipped")
    return 0 if passed > 0 and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
