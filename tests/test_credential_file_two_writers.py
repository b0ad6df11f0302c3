"""Two kernels writing one credential file at the same moment, on every
system the wheels are made for: a third process reading the file the whole
time finds one writer's complete set each time, both writers finish without
an error, and no temporary file is left behind.

Portable on purpose (no signals, the children's output through pipes): it is
the concurrency check of the Windows rows. The stress with eight writers and
kills is test_reliability_concurrency.py (POSIX)."""

import json
import os
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.matrix_wine

WRITES = 40

WRITER = r'''
import json, os, sys, time
from corvane.validation import authentication

secret, tenant, go = sys.argv[1], sys.argv[2], sys.argv[3]
while not os.path.exists(go):
    time.sleep(0.001)
errors = []
for _ in range(%d):
    try:
        authentication.update_secret(secret, tenant)
    except Exception as exc:
        errors.append("%%s: %%s" %% (type(exc).__name__, exc))
print("ERRORS " + json.dumps(errors))
''' % WRITES

READER = r'''
import json, os, sys, time
from corvane.validation import account_login

pairs = {tenant: secret for secret, tenant in json.loads(sys.argv[1])}
stop = sys.argv[2]
stats = {"reads": 0, "torn": 0, "mixed": 0, "busy": 0, "missing": 0}
seen = set()


def check_once():
    try:
        with open(account_login.secret_file_path, "rb") as handle:
            text = handle.read()
    except FileNotFoundError:
        stats["missing"] += 1
        return
    except PermissionError:  # Windows: the file is being replaced this moment
        stats["busy"] += 1
        return
    stats["reads"] += 1
    try:
        data = json.loads(text)
    except ValueError:
        stats["torn"] += 1
        return
    if (not isinstance(data, dict) or sorted(data) != ["VELMORA_SECRET", "VELMORA_TENANT"]
            or pairs.get(data["VELMORA_TENANT"]) != account_login._decrypt(data["VELMORA_SECRET"])):
        stats["mixed"] += 1
        return
    seen.add(data["VELMORA_TENANT"])


while not os.path.exists(stop):
    check_once()
check_once()
print("STATS " + json.dumps({"stats": stats, "tenants seen": sorted(seen)}))
'''


def test_two_writers_at_once_leave_one_complete_set_and_no_temporary_file(scenario):
    root = scenario.root
    writers = [("app-one-%s" % os.urandom(4).hex(), "tenant-one"), ("app-two-%s" % os.urandom(4).hex(), "tenant-two")]
    (root / "writer.py").write_text(WRITER, encoding="utf-8")
    (root / "reader.py").write_text(READER, encoding="utf-8")
    go, stop = root / "go", root / "stop"
    # A first complete file, so the reader never starts on nothing.
    first = writers[0]
    scenario.run("from corvane.validation import authentication\n"
                 "authentication.update_secret(%r, %r)" % first, env={"HOME": root / "home"}).check()

    def start(script, *args):
        env = scenario.environment(root / ("answers-%s.json" % script), root / ("prompts-%s.json" % script),
                                   {"HOME": root / "home"})
        (root / ("answers-%s.json" % script)).write_text("[]", encoding="utf-8")
        return subprocess.Popen([sys.executable, str(root / script), *map(str, args)], cwd=root, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    reader = start("reader.py", json.dumps(writers), stop)
    running = [start("writer.py", secret, tenant, go) for secret, tenant in writers]
    time.sleep(0.5)
    go.write_text("")
    outcomes = [process.communicate(timeout=240) for process in running]
    stop.write_text("")
    report_text, reader_err = reader.communicate(timeout=60)

    for process, (out, err) in zip(running, outcomes):
        assert process.returncode == 0, err[-2000:]
        assert out.strip().splitlines()[-1] == "ERRORS []", out[-2000:]
    assert reader.returncode == 0, reader_err[-2000:]
    report = json.loads(report_text.split("STATS ", 1)[1])
    stats = report["stats"]
    assert stats["reads"] > 0, report
    assert {k: stats[k] for k in ("torn", "mixed", "missing")} == {"torn": 0, "mixed": 0, "missing": 0}, report
    final = scenario.read_secret()
    assert final["VELMORA_TENANT"] in ("tenant-one", "tenant-two")
    assert sorted(p.name for p in scenario.package_dir.iterdir() if p.name.startswith("secret.json")) == ["secret.json"]
    for secret, _ in writers:
        for out, err in outcomes:
            assert secret not in out + err
