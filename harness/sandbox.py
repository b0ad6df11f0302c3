"""What the tests know of the answer check's sandbox on this machine.

    from harness.sandbox import runs_answers

    @runs_answers            # a test of what running an answer shows
    def test_...

Where no sandbox can be made (no bwrap, no user namespaces), the tenant
service reads code answers without running them; the tests of what a run
shows are skipped there with the reason, and those of the read-only mode
(tests/test_answer_sandbox.py) run instead.
"""

import pytest

from tenant_service import sandbox

MODE, WHY = sandbox.mode()
runs_answers = pytest.mark.skipif(MODE != "sandbox", reason="code answers are only read here, never run: %s" % WHY)
