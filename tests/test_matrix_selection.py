"""The lean selections the release rows run: the tests marked matrix_<kind>,
found in their files by scripts/lib/matrix.py without importing them."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
READER = ROOT / "scripts" / "lib" / "matrix.py"

# It reads test files and pytest's collection; the sanitizer build adds nothing to it.
pytestmark = pytest.mark.no_modules


def selected_files(kind):
    done = subprocess.run([sys.executable, str(READER), "selection", kind], capture_output=True, text=True)
    return done.returncode, done.stdout.split(), done.stderr


def collected(marks, files):
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--collect-only", "-m", marks, *files],
        cwd=ROOT, capture_output=True, text=True)
    return [line for line in done.stdout.splitlines() if "::" in line]


@pytest.mark.parametrize("kind", ["root", "wine", "sdist"])
def test_each_kind_of_row_runs_the_marked_tests_and_nothing_a_clean_machine_lacks(kind):
    status, files, _ = selected_files(kind)
    assert status == 0 and files
    marked = collected(f"matrix_{kind}", files)
    assert marked
    # every file given holds a marked test
    assert {line.split("::")[0] for line in marked} == set(files)
    # the rows have no browser, no model runtime and a wheel to load
    assert collected(f"matrix_{kind} and (browser or model or no_modules)", files) == []


def test_a_kind_without_rows_is_refused():
    status, files, error = selected_files("android")
    assert status != 0 and not files and "android" in error
