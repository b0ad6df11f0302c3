"""Helpers shared by the benchmark cases.

Each case runs in a fresh interpreter started by ``bench/run.py`` through
the test harness (``harness.scenario``): a private copy of the installed
package, name resolution of the service domain to the local tenant service,
a file keyring and no console.  A case reads its settings from the JSON in
``BENCH_INPUT`` and reports one JSON line on standard output, prefixed with
``RESULT_PREFIX``.
"""

import gc
import json
import os
import sys
import time

RESULT_PREFIX = "BENCH-RESULT "

settings = json.loads(os.environ.get("BENCH_INPUT", "{}"))


def report(result):
    sys.stdout.write(RESULT_PREFIX + json.dumps(result) + "\n")
    sys.stdout.flush()


def store_login():
    """Store the login the runner was given, so that importing endpoints or
    notebook_aide reuses a token the tenant service accepts."""
    from corvane.validation import account_login

    login = settings["login"]
    account_login._update_credentials(login["email"], login["password"], login["token"], login["tenant"])


def rss_bytes():
    """Resident set size of this process now (not the peak)."""
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE")


def settle(collections=3):
    """Free what can be freed before a memory reading."""
    for _ in range(collections):
        gc.collect()


def per_call(function, calls):
    """Seconds per call of function() over `calls` calls."""
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        raise ValueError("no values")
    middle = n // 2
    return ordered[middle] if n % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def interleaved(functions, rounds, calls):
    """Runs the functions in alternation (A B A B ..., the order flipped
    every round so neither side always goes first) and returns, per
    function, the list of seconds per call of each round.  ``calls`` is the
    number of calls in a row, for every function or as a dict by name."""
    times = {name: [] for name in functions}
    names = list(functions)
    for n in range(rounds):
        order = names if n % 2 == 0 else names[::-1]
        for name in order:
            count = calls[name] if isinstance(calls, dict) else calls
            times[name].append(per_call(functions[name], count))
    return times


class StandInResponse:
    """What the product reads from a response: status_code, text, json()."""

    status_code = 200
    text = '{"completion": "print(1)"}'

    def __init__(self, answer):
        self._answer = answer

    def json(self):
        return dict(self._answer)


class StandInRequests:
    """A tiny local stand-in for the ``requests`` module: every call answers
    200 at once with the same JSON object.  Used where 100,000 real TLS
    round trips would take too long (the memory runs), and to tell the
    client's own cost apart from the network's."""

    def __init__(self, answer=None):
        self.calls = 0
        self._response = StandInResponse(answer if answer is not None else {"completion": "print(1)"})

    def _answer(self, *args, **kwargs):
        self.calls += 1
        return self._response

    get = post = delete = request = _answer
