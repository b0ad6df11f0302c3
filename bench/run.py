"""corvane benchmarks: what the client adds to a request, prompt building at
scale, import, memory, and the call overhead of the function type.

    .venv/bin/python bench/run.py [--quick] [--only NAME,...] [--output PATH]

(``scripts/bench`` sets up .venv first, then runs this.)  Every figure is a
ratio of two things measured side by side, in alternation, in the same run,
with the median of several repetitions: the machines are shared and noisy,
absolute times from different runs do not compare.  The table goes to
standard output and, as JSON, to bench/results/latest.json.

The cases run in fresh interpreters through the test harness
(harness): a private copy of the installed package, the service
domain resolved to a local tenant service on 127.0.0.1 over real TLS, a
file keyring, no console.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
CASES_DIR = BENCH_DIR / "cases"
RESULT_PREFIX = "BENCH-RESULT "

if str(REPO_ROOT) not in sys.path:
    # Appended: an installed package keeps precedence over the source folder.
    sys.path.append(str(REPO_ROOT))

from harness.scenario import Scenario, find_installed_package  # noqa: E402
from harness.site import accounts  # noqa: E402
from tenant_service import OfflineEngine, TenantService  # noqa: E402

ANSWER = "import matplotlib.pyplot as plt\nplt.hist(df['a'])\n"
MEMORY_FUNCTIONS = (
    "get_prompts",
    "optimize_code",
    "generate_markdown",
    "generate_code_completion",
    "generate_code_completion(debug_mode=True)",
    "display_next_cell",
    "display_previous_cell",
    "generate_code",
    "_generate_prompt",
    "get_completion",
    "authenticate_credentials",
    "validate_token",
    "authenticate_secret",
    "update_secret",
)


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    middle = n // 2
    return ordered[middle] if n % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def paired_ratio(numerators, denominators):
    """The median of the ratios of runs made in the same round: a machine
    that slows down for a while slows both sides of a pair."""
    return median([a / b for a, b in zip(numerators, denominators)])


def thousands(n):
    return "{:,}".format(int(n))


class Bench:
    def __init__(self, service, root: Path, quick: bool, callgrind: bool = True):
        self.service = service
        self.root = root
        self.quick = quick
        self.callgrind = callgrind
        # The service writes its CA file on first use, and two threads asking
        # at once can each make one (one of them then deleted): ask once here,
        # before the cases may run side by side.
        service.ca_pem_path
        self.token = service.issue_token(accounts.USER_EMAIL, accounts.TENANT, lifetime=24 * 3600)
        self.login = {
            "email": accounts.USER_EMAIL,
            "password": accounts.USER_PASSWORD,
            "token": self.token,
            "tenant": accounts.TENANT,
            "domain": service.domain,
        }

    def runner(self, case):
        """Runs the scripts of one case, in a scenario of its own: a package
        copy, credential file and keyring that no other case touches."""
        scenario = Scenario(self.root / case, service=self.service, timeout=1800)
        if not scenario.has_package:
            raise SystemExit("bench: no installed corvane package found; run scripts/setup first")

        def run_case(script, settings=None, args=()):
            given = dict(settings or {})
            given.setdefault("login", self.login)
            given.setdefault("domain", self.service.domain)
            # numpy's BLAS would start a thread per core in every interpreter
            # that imports it, and nothing here uses BLAS: one thread keeps
            # that noise out of the import times.
            env = {"BENCH_INPUT": json.dumps(given), "OPENBLAS_NUM_THREADS": "1"}
            run = scenario.run(script=CASES_DIR / script, args=list(args), env=env)
            lines = [line for line in run.stdout.splitlines() if line.startswith(RESULT_PREFIX)]
            if run.returncode != 0 or not lines:
                raise RuntimeError(
                    "bench case %s %s failed (status %d)\n--- stdout\n%s\n--- stderr\n%s"
                    % (script, " ".join(args), run.returncode, run.stdout[-3000:], run.stderr[-5000:])
                )
            return json.loads(lines[-1][len(RESULT_PREFIX):])

        return run_case

    def measure(self, case):
        figure = FIGURES[case]
        settings = dict(figure.quick if self.quick else figure.full)
        return figure.measure(self, self.runner(case), settings)


# -- the figures -------------------------------------------------------------------
# A figure is one class: its settings for a full and a --quick run, its
# targets, how it is measured, and the rows of the table it shows. FIGURES
# holds them in the table's order; adding a figure is adding its class there.


class Figure:
    full: dict = {}
    quick: dict = {}
    targets: dict = {}

    def measure(self, bench, run_case, settings):
        raise NotImplementedError

    def rows(self, result, results, row):
        """The table's rows of the figure, each made by `row`."""
        raise NotImplementedError


class RequestFigure(Figure):
    full = {"rounds": 40, "calls": 5, "local_calls": 2000}
    quick = {"rounds": 2, "calls": 2, "local_calls": 20}
    targets = {"request": 1.05}

    def measure(self, bench, run_case, settings):
        raw = run_case("request_overhead.py", settings)
        network, local = raw["network"], raw["local"]
        product, bare = median(network["product"]), median(network["bare"])
        local_product, local_bare = median(local["product"]), median(local["bare"])
        return {
            "ratio": paired_ratio(network["product"], network["bare"]),
            "product_ms": product * 1e3,
            "bare_ms": bare * 1e3,
            "client_us": local_product * 1e6,
            "client_bare_us": local_bare * 1e6,
            "client_added_us": (local_product - local_bare) * 1e6,
            "raw": raw,
        }

    def rows(self, r, results, row):
        yield row("1 request overhead", "get_completion / two bare requests calls (TLS, local service)",
                  "%.3f" % r["ratio"], "request", r["ratio"],
                  "%.2f ms vs %.2f ms; client's own work %.1f us vs %.1f us (stand-in requests)"
                  % (r["product_ms"], r["bare_ms"], r["client_us"], r["client_bare_us"]))


class PromptFigure(Figure):
    full = {"sizes": [[1000, 20], [10000, 3], [100000, 1]], "rounds": 9}
    quick = {"sizes": [[100, 1], [1000, 1]], "rounds": 1}
    targets = {"prompt_10000": 0.5, "prompt_growth": 1.1}

    def measure(self, bench, run_case, settings):
        raw = run_case("prompt_building.py", settings)
        sizes = {}
        for size, entry in raw.items():
            t = {name: median(values) for name, values in entry["times"].items()}
            sizes[size] = {
                "entries": int(size),
                "frames": entry["frames"],
                "characters": entry["characters"],
                "same_text": entry["same_text"],
                "columns": entry["columns"],
                "distinct_dtypes": entry["distinct_dtypes"],
                "product_ms": t["product"] * 1e3,
                "python_ms": t["python"] * 1e3,
                "pandas_ms": t["pandas"] * 1e3,
                "dtype_texts_ms": t["dtype_texts"] * 1e3,
                "ratio": paired_ratio(entry["times"]["product"], entry["times"]["python"]),
                # What is left to each implementation once pandas' part,
                # which neither can skip, is taken out.
                "above_pandas_ratio": max(t["product"] - t["pandas"], 0.0) / max(t["python"] - t["pandas"], 1e-12),
            }
        ordered = sorted(raw, key=int)
        growth = []
        for smaller, larger in zip(ordered, ordered[1:]):
            factor = int(larger) / int(smaller)
            time_factor = paired_ratio(raw[larger]["times"]["product"], raw[smaller]["times"]["product"])
            growth.append(
                {
                    "from": int(smaller),
                    "to": int(larger),
                    "entries_factor": factor,
                    "time_factor": time_factor,
                    # time factor per entries factor: 1.0 is linear.
                    "per_entries_factor": time_factor / factor,
                    "python_time_factor": paired_ratio(raw[larger]["times"]["python"], raw[smaller]["times"]["python"]),
                    "pandas_time_factor": paired_ratio(raw[larger]["times"]["pandas"], raw[smaller]["times"]["pandas"]),
                }
            )
        return {"sizes": sizes, "growth": growth, "raw": raw}

    def rows(self, p, results, row):
        for size, s in sorted(p["sizes"].items(), key=lambda kv: int(kv[0])):
            yield row("2 prompt, %s entries" % thousands(size),
                      "_generate_prompt / pure Python (%d frames x 100 columns)" % s["frames"],
                      "%.3f" % s["ratio"], "prompt_10000" if int(size) == 10000 else None, s["ratio"],
                      "%.1f ms vs %.1f ms; pandas' dtypes+to_dict %.1f ms (floor), %d dtype texts %.1f ms;"
                      " above the floor %.2f"
                      % (s["product_ms"], s["python_ms"], s["pandas_ms"], s["columns"], s["dtype_texts_ms"],
                         s["above_pandas_ratio"]))
        for g in p["growth"]:
            yield row("2 prompt growth", "time x / entries x, %s -> %s" % (thousands(g["from"]), thousands(g["to"])),
                      "%.3f" % g["per_entries_factor"], "prompt_growth", g["per_entries_factor"],
                      "%.1fx entries, %.2fx time (pure Python %.2fx, pandas' part %.2fx)"
                      % (g["entries_factor"], g["time_factor"], g["python_time_factor"], g["pandas_time_factor"]))


class ImportFigure(Figure):
    full = {"runs": 20}
    quick = {"runs": 1}
    targets = {"import": 1.05}

    def measure(self, bench, run_case, settings):
        runs = settings["runs"]
        # Stores the login once; every timed run then reuses it.
        run_case("store_login.py")
        times = {"product": [], "baseline": []}
        cpu = {"product": [], "baseline": []}
        if not bench.quick:
            # Warm the page cache for both sides before anything is timed.
            for mode in ("product", "baseline"):
                run_case("import_time.py", args=[mode])
        for n in range(runs):
            for mode in ("product", "baseline") if n % 2 == 0 else ("baseline", "product"):
                result = run_case("import_time.py", args=[mode])
                times[mode].append(result["seconds"])
                cpu[mode].append(result["cpu_seconds"])
        product, baseline = median(times["product"]), median(times["baseline"])
        instructions = self.instructions(bench, run_case)
        return {
            "ratio": paired_ratio(times["product"], times["baseline"]),
            "instructions": instructions,
            "product_ms": product * 1e3,
            "baseline_ms": baseline * 1e3,
            # The interpreter's own CPU time: less sensitive to a busy machine.
            "cpu_ratio": paired_ratio(cpu["product"], cpu["baseline"]),
            "raw": times,
            "raw_cpu": cpu,
        }

    def instructions(self, bench, run_case):
        """The instruction counts of the two imports under callgrind: they do
        not depend on how busy the machine is. Both run at once; skipped
        without valgrind, or with --no-callgrind."""
        if bench.quick or not bench.callgrind or shutil.which("valgrind") is None:
            return None
        # A scenario of its own for the baseline: the two run side by side.
        runners = {"product": run_case, "baseline": bench.runner("import-baseline")}
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            futures = {
                mode: pool.submit(
                    runners[mode], "under_callgrind.py", args=[mode, str(bench.root / ("callgrind.%s.out" % mode))]
                )
                for mode in ("product", "baseline")
            }
            counts = {mode: future.result()["instructions"] for mode, future in futures.items()}
        return {"product": counts["product"], "baseline": counts["baseline"], "ratio": counts["product"] / counts["baseline"]}

    def rows(self, i, results, row):
        counted = ("instructions (callgrind) %.4f" % i["instructions"]["ratio"] if i.get("instructions")
                   else "no instruction counts")
        yield row("3 import", "import notebook_aide / its dependencies + two token checks",
                  "%.3f" % i["ratio"], "import", i["ratio"],
                  "%.0f ms vs %.0f ms (fresh interpreter, valid stored token); CPU time ratio %.3f; %s"
                  % (i["product_ms"], i["baseline_ms"], i["cpu_ratio"], counted))


class MemoryFigure(Figure):
    full = {"calls": [1000, 100000]}
    quick = {"calls": [10, 100], "collections": 1}
    targets = {"memory": 1.01}

    def measure(self, bench, run_case, settings):
        calls = settings["calls"]
        # A process of its own for each function, so that each starts from
        # the same interpreter; --quick runs them all in one.
        groups = [list(MEMORY_FUNCTIONS)] if bench.quick else [[name] for name in MEMORY_FUNCTIONS]
        functions = {}
        for group in groups:
            given = dict(settings, functions=group, app_token=accounts.APP_TOKEN, tenant=accounts.TENANT)
            for entry in run_case("memory.py", given)["functions"]:
                small, large = entry["rss"]
                functions[entry["function"]] = {
                    "rss_small_mb": small / 2**20,
                    "rss_large_mb": large / 2**20,
                    "ratio": large / small,
                    "bytes_per_call": (large - small) / (calls[1] - calls[0]),
                    "second_half_bytes_per_call": (large - entry["rss_middle"]) / (calls[1] - entry["middle"]),
                    "requests": entry["requests"],
                }
        worst = max(functions.values(), key=lambda f: f["ratio"])
        return {"calls": calls, "functions": functions, "ratio": worst["ratio"]}

    def rows(self, m, results, row):
        small, large = m["calls"]
        for name, f in m["functions"].items():
            yield row("4 memory", "RSS after %s / after %s calls: %s" % (thousands(large), thousands(small), name),
                      "%.4f" % f["ratio"], "memory", f["ratio"],
                      "%.1f -> %.1f MB, %+.2f bytes/call (second half %+.2f)"
                      % (f["rss_small_mb"], f["rss_large_mb"], f["bytes_per_call"], f["second_half_bytes_per_call"]))


class CallsFigure(Figure):
    full = {"rounds": 9, "calls": 20000}
    quick = {"rounds": 1, "calls": 100}

    def measure(self, bench, run_case, settings):
        raw = run_case("call_overhead.py", settings)
        empty = median(raw["lambda"])
        cases = {}
        for name, times in raw["cases"].items():
            product = median(times["product"]) - empty
            python = median(times["python"]) - empty
            cases[name] = {"product_ns": product * 1e9, "python_ns": python * 1e9, "ratio": product / python}
        return {"cases": cases, "lambda_ns": empty * 1e9}

    def rows(self, c, results, row):
        for name, case in c["cases"].items():
            yield row("5 call overhead", name + " / Python function", "%.2f" % case["ratio"], "report", None,
                      "%.0f ns vs %.0f ns per call" % (case["product_ns"], case["python_ns"]))


class DisplayFigure(Figure):
    full = {"rounds": 5, "calls": 200}
    quick = {"rounds": 1, "calls": 1}

    def measure(self, bench, run_case, settings):
        raw = run_case("answer_display.py", settings)
        product, at_once = median(raw["product"]), median(raw["at_once"])
        return {"product_ms": product * 1e3, "at_once_ms": at_once * 1e3, "added_ms": (product - at_once) * 1e3}

    def rows(self, d, results, row):
        r = results.get("request")
        beside = (" = %.1f x the request of figure 1 (an engine answering at once)" % (d["added_ms"] / r["product_ms"])
                  if r else "")
        yield row("6 answer shown", "display_next_cell, shown then replaced by its data / the same in Python",
                  "%.2f ms" % d["added_ms"], "report", None,
                  "%.2f ms vs %.2f ms per call%s" % (d["product_ms"], d["at_once_ms"], beside))


FIGURES = {
    "request": RequestFigure(),
    "prompt": PromptFigure(),
    "import": ImportFigure(),
    "memory": MemoryFigure(),
    "calls": CallsFigure(),
    "display": DisplayFigure(),
}
CASES = tuple(FIGURES)
TARGETS = {key: value for figure in FIGURES.values() for key, value in figure.targets.items()}


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = {}
    for package in ("requests", "pandas", "numpy", "urllib3", "ipywidgets", "IPython"):
        try:
            from importlib.metadata import version

            versions[package] = version(package)
        except Exception:
            versions[package] = None
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": cpu,
        # The cores this run may use (a CPU affinity mask narrows them).
        "cores": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
        "machine_cores": os.cpu_count(),
        "system": "%s %s" % (platform.system(), platform.release()),
        "python": platform.python_version(),
        "packages": versions,
        "commit": _commit(),
    }


def _commit():
    try:
        done = subprocess.run(
            ["git", "-C", str(REPO_ROOT), "rev-parse", "--short", "HEAD"], capture_output=True, text=True, timeout=10
        )
        return done.stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def table(results):
    quick = results.get("quick")

    def row(label, what, shown, target, value, details):
        """A row of the table; `target` names one of TARGETS (the row gets
        its verdict), or is "report" (a figure shown without a target), or
        None."""
        if target in TARGETS:
            # Quick runs measure nothing: no verdicts.
            verdict = "(quick)" if quick else "met" if value <= TARGETS[target] else "MISSED"
            return (label, what, shown, "<= %.2f" % TARGETS[target], verdict, details)
        return (label, what, shown, target or "", "", details)

    rows = [line for name, figure in FIGURES.items() if results.get(name)
            for line in figure.rows(results[name], results, row)]
    headers = ("figure", "what is compared", "ratio", "target", "", "details")
    widths = [max(len(str(row[k])) for row in rows + [headers]) for k in range(len(headers))]
    lines = []
    for n, line in enumerate([headers] + rows):
        lines.append("  ".join(str(cell).ljust(widths[k]) for k, cell in enumerate(line)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="tiny counts: proves the runner works, measures nothing")
    parser.add_argument("--only", default=",".join(CASES), help="comma-separated cases: %s" % ", ".join(CASES))
    parser.add_argument(
        "--no-callgrind", action="store_true", help="leave out the instruction counts of the import (valgrind)"
    )
    parser.add_argument("--output", default=str(BENCH_DIR / "results" / "latest.json"), help="JSON file to write")
    args = parser.parse_args(argv)
    chosen = [name.strip() for name in args.only.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in CASES]
    if unknown:
        parser.error("unknown case(s): %s" % ", ".join(unknown))

    started = time.perf_counter()
    results = {"machine": machine(), "quick": args.quick, "targets": TARGETS}
    sys.stderr.write("bench: package %s\n" % find_installed_package())
    with tempfile.TemporaryDirectory(prefix="corvane-bench-") as root:
        service = TenantService(
            domain=accounts.DOMAIN,
            users={accounts.USER_EMAIL: accounts.USER_PASSWORD},
            app_tokens=[accounts.APP_TOKEN],
            engine=OfflineEngine(ANSWER),
        )
        with service:
            bench = Bench(service, Path(root), args.quick, callgrind=not args.no_callgrind)

            def measure(name):
                case_started = time.perf_counter()
                sys.stderr.write("bench: %s ...\n" % name)
                sys.stderr.flush()
                result = bench.measure(name)
                sys.stderr.write("bench: %s done in %.0f s\n" % (name, time.perf_counter() - case_started))
                return result

            if args.quick:
                # Nothing is measured: the cases may as well run at once.
                with concurrent.futures.ThreadPoolExecutor(len(chosen)) as pool:
                    futures = {name: pool.submit(measure, name) for name in chosen}
                    for name in chosen:
                        results[name] = futures[name].result()
            else:
                # One at a time, so that no case disturbs another's timing.
                for name in chosen:
                    results[name] = measure(name)
    results["seconds"] = time.perf_counter() - started

    text = table(results)
    m = results["machine"]
    print(
        "corvane benchmarks, %s, %s (%d cores), %s, Python %s%s"
        % (m["date"], m["cpu"], m["cores"], m["system"], m["python"], ", QUICK MODE" if args.quick else "")
    )
    print(text)
    print("(%.0f s)" % results["seconds"])
    results["table"] = text
    output = Path(args.output)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(json.dumps(results, indent=1) + "\n")
    sys.stderr.write("bench: results written to %s\n" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
