"""The benchmark runner works end to end: bench/run.py --quick runs every
case against the installed package and the local tenant service, prints the
table and writes the JSON.  Nothing here looks at a time: the quick counts
measure nothing."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
CASES = ["request", "prompt", "import", "memory", "calls"]


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    output = tmp_path_factory.mktemp("bench") / "latest.json"
    done = subprocess.run(
        [sys.executable, str(REPO_ROOT / "bench" / "run.py"), "--quick", "--output", str(output)],
        cwd=REPO_ROOT,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout, json.loads(output.read_text())


def test_every_case_reports_in_the_table_and_the_json(quick_run):
    stdout, results = quick_run
    assert results["quick"] is True
    assert {"date", "cpu", "cores", "python"} <= set(results["machine"])
    figures = [line.split("  ")[0] for line in stdout.splitlines()]
    for case, figure in zip(CASES, ["1 request", "2 prompt", "3 import", "4 memory", "5 call overhead"]):
        assert case in results
        assert any(f.startswith(figure) for f in figures), (figure, stdout)
    assert results["table"] in stdout


def test_the_prompt_yardstick_builds_the_same_text(quick_run):
    _, results = quick_run
    sizes = results["prompt"]["sizes"]
    assert len(sizes) >= 2 and all(size["same_text"] for size in sizes.values())
    assert any(size["frames"] > 0 for size in sizes.values())


@pytest.mark.parametrize(
    "function, requests_per_call",
    [
        ("get_completion", 2),
        ("optimize_code", 2),
        ("generate_code_completion(debug_mode=True)", 2),
        ("validate_token", 1),
        ("authenticate_credentials", 1),
        ("authenticate_secret", 1),
        ("get_prompts", 0),
        ("display_next_cell", 0),
        ("update_secret", 0),
    ],
)
def test_memory_runs_go_through_the_local_stand_in(quick_run, function, requests_per_call):
    _, results = quick_run
    memory = results["memory"]
    small, large = memory["calls"]
    entry = memory["functions"][function]
    assert entry["requests"] == requests_per_call * large
    assert entry["rss_large_mb"] > 0


@pytest.mark.model
def test_the_abandoned_request_benchmark_times_both_short_requests(tmp_path):
    done = subprocess.run(
        [sys.executable, str(REPO_ROOT / "bench" / "abandoned_request.py"), "--quick"],
        cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    lines = done.stdout.splitlines()
    medians = {line.split("  median")[0].strip(): float(line.split("median")[1].split("ms")[0])
               for line in lines if "median" in line}
    assert set(medians) == {"alone", "after an abandoned long one"} and all(value > 0 for value in medians.values())
    assert float(lines[-1].rpartition(":")[2]) > 0
