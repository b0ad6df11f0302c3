"""The reader both front-end extensions share (answer-snippet/): its own
unit tests under node, a table of displayed outputs and the answer each
holds, or none.  (Its round trip with the package's escaping is checked in
test_labextension.py.)"""

from __future__ import annotations

from pathlib import Path

import pytest

from harness.node import npm_test

# Never loads corvane's C++ modules: the sanitizer build's run leaves it out.
pytestmark = pytest.mark.no_modules

SNIPPET = Path(__file__).resolve().parent.parent / "answer-snippet"


def test_the_readers_own_unit_tests_pass():
    npm_test(SNIPPET)
