"""The demo launcher as a user runs it (``scripts/demo`` ends in it): it
starts, keeps the demo's login off every command line, and Ctrl+C stops
everything it started, saying so, with the exit status of an interrupt."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

from harness.demo import DEMO_PASSWORD, DEMO_USER
from harness.processes import free_port, processes_mentioning, wait_for

REPO = Path(__file__).resolve().parent.parent


def _command_lines(pids) -> str:
    lines = []
    for pid in pids:
        try:
            lines.append(Path("/proc/%d/cmdline" % pid).read_bytes().replace(b"\0", b" ").decode())
        except OSError:
            pass
    return "\n".join(lines)


def test_ctrl_c_says_what_it_stopped_and_leaves_nothing_running(tmp_path):
    state = tmp_path / "demo"
    process = subprocess.Popen(
        [sys.executable, str(REPO / "demo" / "launcher.py"), "--front-end", "classic", "--engine", "offline",
         "--state-dir", str(state), "--port", str(free_port())],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
    )
    lines: list = []
    reader = threading.Thread(target=lambda: lines.extend(process.stdout), daemon=True)
    reader.start()
    try:
        wait_for(lambda: any("Open:" in line for line in lines), 120, "the demo's address",
                 alive=lambda: process.poll() is None)
        running = processes_mentioning(str(state) + os.sep)
        assert len(running) >= 2, "the tenant service and the notebook server run"
        (service,) = [line for line in _command_lines(running).splitlines() if "-m tenant_service" in line]
        assert DEMO_PASSWORD not in service and "--accounts -" in service
        assert DEMO_USER not in _command_lines(running)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=120) == 128 + signal.SIGINT
    finally:
        if process.poll() is None:
            process.kill()
    reader.join(timeout=10)
    goodbye = "".join(lines).split("Ctrl+C: stopping, in order:\n", 1)
    assert len(goodbye) == 2, "".join(lines)
    steps = goodbye[1].splitlines()
    assert steps[0].startswith("  stopped the notebook server (the classic Notebook, port ")
    assert steps[1].startswith("  stopped the tenant service (port ")
    assert steps[-1] == "corvane demo: stopped; nothing of it is left running."
    assert processes_mentioning(str(state) + os.sep) == []


# What scripts/demo runs before the set-up, with the machine's own Python
# (the service's packages are not installed yet).
BASE_PYTHON = getattr(sys, "_base_executable", None) or sys.executable


def _before_setup(tmp_path, *args, env=None):
    return subprocess.run(
        [BASE_PYTHON, str(REPO / "demo" / "launcher.py"), "--state-dir", str(tmp_path / "state"), *args],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, env=env,
    )


def test_bad_arguments_stop_the_demo_before_its_set_up(tmp_path):
    bad = _before_setup(tmp_path, "--check-arguments", "--engine", "hosted")
    assert bad.returncode == 2 and "invalid choice: 'hosted'" in bad.stderr
    good = _before_setup(tmp_path, "--check-arguments", "--front-end", "notebook", "--engine", "offline")
    assert (good.returncode, good.stderr) == (0, "")
    assert not (tmp_path / "state").exists()


def test_the_model_fetched_beside_the_set_up_fails_cleanly_and_only_for_the_local_engine(tmp_path):
    offline = _before_setup(tmp_path, "--fetch-model-only", "--engine", "offline")
    assert (offline.returncode, offline.stderr) == (0, "")
    assert not (tmp_path / "state").exists()
    # No index to download from: said in one line, no traceback, nothing
    # half-written in the models' folder.
    env = dict(os.environ, PIP_INDEX_URL="http://127.0.0.1:9/simple", PIP_CONFIG_FILE=os.devnull,
               PIP_NO_CACHE_DIR="1", PIP_RETRIES="0", PIP_TIMEOUT="2")
    local = _before_setup(tmp_path, "--fetch-model-only", "--model", "small", env=env)
    assert local.returncode == 1, local.stderr
    assert "the model was not fetched beside the set-up" in local.stderr
    assert "Traceback" not in local.stderr
    assert [p.name for p in (tmp_path / "state" / "tenant" / "models").iterdir()] == []
