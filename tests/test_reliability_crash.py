"""Nothing a caller passes, and nothing a collaborator answers, crashes or
hangs the interpreter.

Every function of the five modules (task_catalog has none: only its table),
the panel's two callbacks and the import of endpoints are called with a
table of hostile values in every argument position, and with their
collaborators rebound on the module to misbehave (see
``tests/support/crash_calls.py`` for the tables).  Each batch runs in a fresh
interpreter under ``faulthandler``, logged in at the local tenant service
over real TLS, with the test keyring; each call has a time limit.  A process
that dies by a signal, aborts, or runs past a limit fails the test with the
call that was running.  Exceptions are fine.
"""

import json
import os
import signal
from pathlib import Path

import pytest

from harness.scenario import Scenario, ScenarioTimeout
from harness.site import accounts

DRIVER = Path(__file__).resolve().parent / "support" / "crash_calls.py"
MARK = "@@crash@@ "
SANITIZER = bool(os.environ.get("CORVANE_SANITIZER_RUN"))
CALL_LIMIT = 120 if SANITIZER else 30
BATCH_LIMIT = 3600 if SANITIZER else 1200

BATCHES = [
    "arguments:account_login", "arguments:authentication", "arguments:endpoints", "arguments:notebook_aide",
    "arguments:panel",
    "collaborators:account_login", "collaborators:authentication", "collaborators:endpoints",
    "collaborators:notebook_aide",
    "logins", "frames", "panel", "store",
]


def died(returncode):
    if returncode < 0:
        try:
            return "died by signal %s" % signal.Signals(-returncode).name
        except ValueError:
            return "died by signal %d" % -returncode
    return "ended with status %d" % returncode


@pytest.mark.timeout(BATCH_LIMIT + 120)
@pytest.mark.parametrize("batch", BATCHES)
def test_no_hostile_call_crashes_or_hangs_the_interpreter(tenant, tmp_path, batch):
    scenario = Scenario(tmp_path / "scenario", service=tenant, timeout=BATCH_LIMIT)
    if not scenario.has_package:
        pytest.skip("the corvane package is not installed")
    token = tenant.issue_token(accounts.USER_EMAIL, accounts.TENANT, lifetime=24 * 3600)
    progress = tmp_path / "progress.txt"
    env = {"CRASH_TOKEN": token, "CRASH_CALL_LIMIT": CALL_LIMIT, "PYTHONFAULTHANDLER": "1", "HOME": scenario.root}
    try:
        run = scenario.run(script=DRIVER, args=[batch, str(progress)], env=env)
        ending = None if run.returncode == 0 else died(run.returncode)
        stderr = run.stderr
    except ScenarioTimeout as timeout:
        run, ending, stderr = None, "ran past %d s" % BATCH_LIMIT, timeout.stderr

    lines = progress.read_text(encoding="utf-8").splitlines() if progress.exists() else []
    running = lines[-1][len("start "):] if lines and lines[-1].startswith("start ") else None
    if running is not None and ending is None:
        ending = "ended during a call"
    if running is not None and "Timeout (" in stderr:
        ending = "ran past the %d s limit of a call" % CALL_LIMIT
    assert ending is None, "%s: the interpreter %s while running\n    %s\n--- stderr\n%s" % (
        batch, ending, running, stderr[-6000:])

    report = [line for line in run.lines if line.startswith(MARK)]
    assert report, run.stdout[-3000:]
    counts = json.loads(report[-1][len(MARK):])
    started = sum(1 for line in lines if line.startswith("start "))
    assert counts["calls"] == started > 0
    # The sanitizer run's interpreters carry the sanitizer runtime too.
    assert counts["sanitizer"] == SANITIZER
    # Every call ran to its end; what it raised does not matter here.
    assert sum(1 for line in lines if line in ("end", "end raised")) == started
    print("%s: %d calls, %d raised" % (batch, counts["calls"], counts["raised"]))
