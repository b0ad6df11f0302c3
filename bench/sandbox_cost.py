"""What the answer check's sandbox adds to the check of one answer.

    python bench/sandbox_cost.py [--rounds N]

Checks the same plain answers (a grouping, a plot, a model fit) in turns,
once in the sandbox (tenant_service.sandbox: bwrap, namespaces, seccomp) and
once with the checker started directly, as a process of the service's own
user with no walls but its rlimits (the least any run of the answer costs),
and prints the minimum, median and 90th percentile of each, and the median
difference. Then the same plain check while 12 endless answers are checked
at once (``--hostile``), against it idle. Run it on the machine whose figures you want, pinned as you
want them (``taskset -c 0,1`` for two cores).
"""

from __future__ import annotations

import argparse
import atexit
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tenant_service import check, sandbox  # noqa: E402
from tenant_service.request import Request  # noqa: E402

CONTEXT = ("Modules: \npd\nplt\nVariables: \n"
           "name: sales, type: DataFrame\n\t column: region, dtype:object\n\t column: units, dtype:int64\n"
           "\t column: price, dtype:float64\n")
ANSWERS = {
    "grouping": ("total units per region in sales", "sales.groupby('region')['units'].sum()"),
    "plot": ("bar chart of units per region in sales",
             "sales.groupby('region')['units'].sum().plot(kind='bar')\nplt.savefig('units.png')"),
    "model fit": ("fit a linear model of units on price in sales",
                  "from sklearn.linear_model import LinearRegression\n"
                  "LinearRegression().fit(sales[['price']].fillna(0), sales['units']).coef_"),
}


def _direct(python, env=None, **popen):
    """The checker started as a plain process in a fresh folder: no sandbox."""
    folder = tempfile.mkdtemp(prefix="corvane-bench-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    plain = dict(env or {}, HOME=folder, TMPDIR=folder, MPLCONFIGDIR=folder)
    return subprocess.Popen([python, "-I", str(sandbox.CHILD)], cwd=folder, env=plain, **popen)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--hostile", type=int, default=12, help="endless answers checked at once (0: none)")
    args = parser.parse_args(argv)
    mode, why = sandbox.mode()
    if mode != "sandbox":
        print("no sandbox here (%s): nothing to compare" % why)
        return 1
    sandboxed_run = sandbox.run_sandboxed
    times = {"sandbox": [], "direct": []}
    for _ in range(args.rounds):
        for name, (text, code) in ANSWERS.items():
            for how in ("sandbox", "direct"):
                sandbox.run_sandboxed = sandboxed_run if how == "sandbox" else _direct
                started = time.perf_counter()
                verdict = check.check_code(code, Request("code", CONTEXT, text))
                times[how].append(time.perf_counter() - started)
                if not verdict.ok:
                    print("%s, %s: %s" % (name, how, verdict.problem))
                    return 1
    sandbox.run_sandboxed = sandboxed_run
    cores = len(os.sched_getaffinity(0))
    print("check of one answer, %d answers x %d rounds, %d cores (%s)" % (len(ANSWERS), args.rounds, cores, why))
    for how, values in times.items():
        values.sort()
        print("  %-8s min %6.0f ms  median %6.0f ms  p90 %6.0f ms" % (
            how, values[0] * 1e3, statistics.median(values) * 1e3, values[int(len(values) * 0.9)] * 1e3))
    print("  the sandbox adds %.0f ms per check (median)" % (
        (statistics.median(times["sandbox"]) - statistics.median(times["direct"])) * 1e3))
    if args.hostile:
        under_load(args.hostile, args.rounds)
    return 0


def under_load(hostile: int, rounds: int) -> None:
    """A plain check's time idle and while ``hostile`` endless answers are
    checked at once (each bounded at 8 s, long past the plain check)."""
    import concurrent.futures

    text, code = ANSWERS["grouping"]

    # A plain check the flood's checks ended is a figure too: it is counted.
    ended = []

    def plain():
        started = time.perf_counter()
        verdict = check.check_code(code, Request("code", CONTEXT, text))
        if not verdict.ok:
            ended.append(verdict.problem)
        return time.perf_counter() - started

    idle = [plain() for _ in range(rounds)]
    loaded = []
    with concurrent.futures.ThreadPoolExecutor(hostile) as pool:
        for _ in range(rounds):
            endless = [pool.submit(check.check_code, "while True:\n    pass", Request("code", CONTEXT, text),
                                   timeout=8) for _ in range(hostile)]
            time.sleep(check.GRACE)  # every slot taken
            loaded.append(plain())
            concurrent.futures.wait(endless)
    print("a plain check while %d endless answers are checked (%d rounds):" % (hostile, rounds))
    print("  idle     median %6.0f ms  max %6.0f ms" % (statistics.median(idle) * 1e3, max(idle) * 1e3))
    print("  loaded   median %6.0f ms  max %6.0f ms  (%.1f times idle)" % (
        statistics.median(loaded) * 1e3, max(loaded) * 1e3, statistics.median(loaded) / statistics.median(idle)))
    print("  plain checks that did not pass: %d of %d%s" % (len(ended), 2 * rounds,
                                                            " (%s)" % ended[0] if ended else ""))


if __name__ == "__main__":
    sys.exit(main())
