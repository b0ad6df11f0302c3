"""The VS Code extension's own unit tests (under node): reading an answer out
of a cell output, acting once per display, the order of the edits.  (The
reader itself is answer-snippet/'s, tested in test_answer_snippet.py; its
round trip with the package's escaping is checked in test_labextension.py,
the extension in VS Code in test_browser_vscode.py.)"""

from __future__ import annotations

from pathlib import Path

import pytest

from harness.node import npm_test

# Never loads corvane's C++ modules: the sanitizer build's run leaves it out.
pytestmark = pytest.mark.no_modules

EXTENSION = Path(__file__).resolve().parent.parent / "vscode-extension"


def test_the_extensions_own_unit_tests_pass():
    npm_test(EXTENSION)
