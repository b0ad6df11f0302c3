"""Several kernels writing one credential file at once, some of them killed
half-way: the file a reader finds is always one writer's complete key set.

Eight writer processes share one private copy of the package (so one
``secret.json``) and one credential store.  Each writes through a public
function of the product: ``_update_credentials``, ``update_secret``, or
``authenticate_credentials`` refreshing an expired token over real TLS.
A ninth process reads the file as fast as it can the whole time.  Some
writers are killed with SIGKILL at random moments; the temporary files they
leave are removed by the next write, while the temporary file of a writer
that is alive (paused, stopped) is never taken from it.
"""

import fcntl
import json
import os
import random
import signal
import stat
import subprocess
import sys
import time

import pytest

WRITERS = 8
WRITES = 130  # per writer that is not killed; a killed one has made 100 or more
KILLED = 3
LIMIT = 150.0  # seconds for the whole run
KINDS = ["credentials", "secret", "refresh"]
FOUR_KEYS = ["VELMORA_USERNAME", "VELMORA_PASSWORD", "VELMORA_TOKEN", "VELMORA_TENANT"]
TWO_KEYS = ["VELMORA_SECRET", "VELMORA_TENANT"]

WRITER = r'''
import json, os, sys
from corvane.validation import account_login, authentication

me, kind, count, progress_path = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
ident = json.loads(os.environ["RELIABILITY_IDENTITIES"])[me]
progress = os.open(progress_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
errors = []
for n in range(count):
    try:
        if kind == "credentials":
            account_login._update_credentials(ident["user"], ident["password"], "tok-%d-%d" % (me, n), "acme")
        elif kind == "secret":
            authentication.update_secret(ident["secret"], ident["tenant"])
        else:
            # The stored token never passes the check (the service issues
            # expired ones), so each call logs in again and rewrites the file.
            account_login.authenticate_credentials()
    except Exception as exc:
        errors.append(type(exc).__name__)
        os.write(progress, b"e\n")
        continue
    os.write(progress, b"w\n")
sys.stderr.write("ERRORS " + json.dumps(errors) + "\n")
'''

READER = r'''
import json, os, stat, sys
from jose import jwt
from corvane.validation import account_login

identities = json.loads(os.environ["RELIABILITY_IDENTITIES"])
path, stop_path = account_login.secret_file_path, sys.argv[1]
by_user = {i["user"]: i for i in identities}
by_secret = {i["secret"]: i for i in identities}
FOUR = ["VELMORA_USERNAME", "VELMORA_PASSWORD", "VELMORA_TOKEN", "VELMORA_TENANT"]
TWO = ["VELMORA_SECRET", "VELMORA_TENANT"]
stats = {"reads": 0, "torn": 0, "mixed": 0, "undecryptable": 0, "wrong_mode": 0, "missing": 0}
samples = []


def opened(value):
    text = account_login._decrypt(value)
    if text == value:  # not opened: made under another key, or damaged
        raise ValueError("does not open")
    return text


def one_writers_set(data):
    keys = list(data)
    if keys == FOUR:
        ident = by_user.get(data["VELMORA_USERNAME"])
        if ident is None or data["VELMORA_TENANT"] != "acme":
            return False
        if opened(data["VELMORA_PASSWORD"]) != ident["password"]:
            return False
        token = opened(data["VELMORA_TOKEN"])
        if token.startswith("tok-"):
            return token.startswith("tok-%d-" % ident["index"])
        return jwt.get_unverified_claims(token)["sub"] == ident["user"]
    if keys == TWO:
        ident = by_secret.get(opened(data["VELMORA_SECRET"]))
        return ident is not None and data["VELMORA_TENANT"] == ident["tenant"]
    return False


def check_once():
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        stats["missing"] += 1
        return
    try:
        mode = stat.S_IMODE(os.fstat(fd).st_mode)
        chunks = []
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(fd)
    stats["reads"] += 1
    if mode != 0o600:
        stats["wrong_mode"] += 1
    text = b"".join(chunks).decode("utf-8", "replace")
    try:
        data = json.loads(text)
    except ValueError:
        stats["torn"] += 1
        samples.append(len(text))
        return
    try:
        if not isinstance(data, dict) or not one_writers_set(data):
            stats["mixed"] += 1
            samples.append(sorted(data) if isinstance(data, dict) else type(data).__name__)
    except ValueError:
        stats["undecryptable"] += 1


while not os.path.exists(stop_path):
    check_once()
check_once()
print("STATS " + json.dumps({"stats": stats, "samples": samples[:5]}))
'''


def identities(count):
    return [
        {
            "index": i,
            "user": "writer-%d@example.org" % i,
            "password": "pw-%d-%s" % (i, os.urandom(6).hex()),
            "secret": "app-%d-%s" % (i, os.urandom(6).hex()),
            "tenant": "tenant-%d" % i,
        }
        for i in range(count)
    ]


def progress_of(path):
    try:
        with open(path, "rb") as handle:
            return handle.read().count(b"\n")
    except FileNotFoundError:
        return 0


def wait_all(processes, deadline):
    for process in processes:
        remaining = deadline - time.monotonic()
        try:
            process.wait(timeout=max(remaining, 0.1))
        except subprocess.TimeoutExpired:
            for other in processes:
                if other.poll() is None:
                    other.kill()
            pytest.fail("a writer or the reader did not end in time")


def secret_files(scenario):
    return sorted(p.name for p in scenario.package_dir.iterdir() if p.name.startswith("secret.json"))


@pytest.fixture
def expiring_service(tenant):
    """The service gives out tokens that are already expired, so every
    token check fails and every resolution logs in and writes again."""
    tenant.token_lifetime = -60
    return tenant


def test_eight_writers_and_random_kills_never_leave_a_torn_or_mixed_file(scenario, expiring_service):
    service = expiring_service
    people = identities(WRITERS)
    for ident in people:
        service.add_user(ident["user"], ident["password"])
        service.add_app_token(ident["secret"])
    rng = random.Random()
    draw = rng.randrange(2**32)
    rng.seed(draw)
    root = scenario.root
    (root / "writer.py").write_text(WRITER, encoding="utf-8")
    (root / "reader.py").write_text(READER, encoding="utf-8")
    stop = root / "stop"
    # The first complete file, so the reader never starts on nothing.
    first = people[0]
    scenario.run("from corvane.validation import authentication\n"
                 "authentication.update_secret(%r, %r)" % (first["secret"], first["tenant"]),
                 env={"HOME": root / "home"}).check()

    def start(script, args, name, answers=()):
        answers_path = root / ("answers-%s.json" % name)
        answers_path.write_text(json.dumps(list(answers)), encoding="utf-8")
        env = scenario.environment(
            answers_path, root / ("prompts-%s.json" % name),
            {"RELIABILITY_IDENTITIES": json.dumps(people), "HOME": root / "home"},
        )
        out = open(root / ("%s.out" % name), "w")
        err = open(root / ("%s.err" % name), "w")
        try:
            return subprocess.Popen([sys.executable, str(root / script), *args], cwd=root, env=env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        finally:
            out.close()
            err.close()

    reader = start("reader.py", [str(stop)], "reader")
    writers, progress = [], []
    for i in range(WRITERS):
        kind = KINDS[i % len(KINDS)]
        progress.append(root / ("progress-%d" % i))
        # A refreshing writer that finds an app-token file is asked at the
        # console; it types its own login.
        typed = [people[i]["user"], people[i]["password"], "acme"] * WRITES
        writers.append(start("writer.py", [str(i), kind, str(WRITES), str(progress[i])], "writer-%d" % i,
                             answers=typed))

    victims = rng.sample(range(WRITERS), KILLED)
    kill_after = {v: rng.randrange(100, WRITES - 20) for v in victims}
    deadline = time.monotonic() + LIMIT
    pending = dict(kill_after)
    while pending and time.monotonic() < deadline:
        for victim, target in list(pending.items()):
            if writers[victim].poll() is not None or progress_of(progress[victim]) >= target:
                time.sleep(rng.random() * 0.004)  # somewhere inside the next write
                writers[victim].send_signal(signal.SIGKILL)
                del pending[victim]
        time.sleep(0.001)
    wait_all(writers, deadline)
    stop.write_text("")
    wait_all([reader], deadline)

    context = "(draw %d, killed %s)" % (draw, sorted(kill_after))
    for i, writer in enumerate(writers):
        if i in kill_after:
            assert writer.returncode == -signal.SIGKILL, context
        else:
            assert writer.returncode == 0, (i, (root / ("writer-%d.err" % i)).read_text()[-2000:])
            assert (root / ("writer-%d.err" % i)).read_text().strip().endswith("ERRORS []"), context
    assert reader.returncode == 0, (root / "reader.err").read_text()[-2000:]

    report = json.loads((root / "reader.out").read_text().split("STATS ", 1)[1])
    stats = report["stats"]
    writes = sum(progress_of(p) for p in progress)
    print("\nconcurrent writes: %d, kills: %d, reads: %d, torn: %d %s"
          % (writes, KILLED, stats["reads"], stats["torn"], context))
    assert stats["reads"] > WRITERS, stats
    assert {k: v for k, v in stats.items() if k != "reads"} == {
        "torn": 0, "mixed": 0, "undecryptable": 0, "wrong_mode": 0, "missing": 0}, (report, context)
    unkilled = [i for i in range(WRITERS) if i not in kill_after]
    assert all(progress_of(progress[i]) == WRITES for i in unkilled), context
    assert writes >= len(unkilled) * WRITES

    # Afterwards: one writer's set, owner-only; at most one temporary file
    # per killed writer, owner-only and holding no secret in the clear...
    final = scenario.read_secret()
    assert list(final) in (FOUR_KEYS, TWO_KEYS)
    assert scenario.secret_mode() == 0o600
    leftovers = [p for p in scenario.package_dir.iterdir() if p.name.startswith("secret.json.")]
    assert len(leftovers) <= KILLED, context
    clear = [ident[k] for ident in people for k in ("password", "secret")]
    for leftover in leftovers:
        assert stat.S_IMODE(leftover.stat().st_mode) == 0o600
        text = leftover.read_text(encoding="utf-8", errors="replace")
        assert not any(secret in text for secret in clear)
    # ...and one more write removes them.
    last = people[1]
    scenario.run("from corvane.validation import authentication\n"
                 "authentication.update_secret(%r, %r)" % (last["secret"], last["tenant"]),
                 env={"HOME": root / "home"}).check()
    print("temporaries left by the kills: %d, after one more write: %d"
          % (len(leftovers), len(secret_files(scenario)) - 1))
    assert secret_files(scenario) == ["secret.json"], context
    for name in ["reader"] + ["writer-%d" % i for i in range(WRITERS)]:
        for stream in ("out", "err"):
            shown = (root / ("%s.%s" % (name, stream))).read_text(encoding="utf-8", errors="replace")
            assert not any(secret in shown for secret in clear), (name, stream)


KEY_RACE = r'''
import os, sys, time
start = sys.argv[1]
import keyring
from corvane.validation import account_login
keyring.get_keyring()  # the backend is chosen before the race, not during it
while not os.path.exists(start):
    time.sleep(0.0005)
print(account_login._encrypt("made by %s" % sys.argv[2]))
'''


def test_kernels_that_encrypt_for_the_first_time_at_once_agree_on_one_key(scenario):
    """With no key yet, several processes each create one at the same
    moment; whatever each encrypted must open for every other."""
    root = scenario.root
    (root / "race.py").write_text(KEY_RACE, encoding="utf-8")
    start = root / "go"
    (root / "home").mkdir()
    (root / "no-answers.json").write_text("[]")
    env = scenario.environment(root / "no-answers.json", root / "prompts.json", {"HOME": root / "home"})
    racers = [
        subprocess.Popen([sys.executable, str(root / "race.py"), str(start), str(i)], cwd=root, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for i in range(WRITERS)
    ]
    time.sleep(1.5)  # all have imported the module and wait
    start.write_text("")
    sealed = []
    for racer in racers:
        out, err = racer.communicate(timeout=60)
        assert racer.returncode == 0, err[-2000:]
        sealed.append(out.strip())
    opened = scenario.run(
        "import json, os\nfrom corvane.validation import account_login as m\n"
        "print(json.dumps([m._decrypt(v) for v in json.loads(os.environ['SEALED'])]))",
        env={"SEALED": json.dumps(sealed), "HOME": root / "home"},
    ).check()
    assert json.loads(opened.stdout) == ["made by %d" % i for i in range(WRITERS)]
    assert len(scenario.keyring_entries().get("corvane", {})) == 1


# A writer that stops half-way through its write, in the middle of
# json.dump: it waits for `go`, or stops itself with SIGSTOP.
PAUSED_WRITER = r"""
import json, os, signal, sys, time
from corvane.validation import account_login, authentication
module, how, ready, go = sys.argv[1:5]
real_json = json


class Pausing:
    def dump(self, data, handle):
        handle.write(real_json.dumps(data)[:12])
        handle.flush()
        open(ready, "w").close()
        if how == "stopped":
            os.kill(os.getpid(), signal.SIGSTOP)
        else:
            while not os.path.exists(go):
                time.sleep(0.01)
        handle.seek(0)
        handle.truncate()
        real_json.dump(data, handle)


if module == "account_login":
    account_login.json = Pausing()
    account_login._update_credentials("paused@example.org", "pw", "tok", "acme")
else:
    authentication.json = Pausing()
    authentication.update_secret("the paused writer's token", "paused")
"""
# The other module writes meanwhile (and cleans up after itself).
OTHER_WRITE = {
    "account_login": "from corvane.validation import authentication\n"
                     "authentication.update_secret('the other token', 'acme')",
    "authentication": "from corvane.validation import account_login\n"
                      "account_login._update_credentials('other@example.org', 'pw', 'tok', 'acme')",
}
PAUSED_RESULT = {
    "account_login": ("VELMORA_USERNAME", "paused@example.org"),
    "authentication": ("VELMORA_TENANT", "paused"),
}


@pytest.mark.parametrize("module", ["account_login", "authentication"])
@pytest.mark.parametrize("how", ["paused", "stopped", "killed"])
def test_a_write_removes_what_dead_writers_left_and_never_a_live_writers_file(scenario, module, how):
    root = scenario.root
    env_extra = {"HOME": root / "home"}
    scenario.run(OTHER_WRITE[module], env=env_extra).check()  # the key exists; the file too
    (root / "paused.py").write_text(PAUSED_WRITER, encoding="utf-8")
    ready, go = root / "ready", root / "go"
    (root / "no-answers.json").write_text("[]")
    env = scenario.environment(root / "no-answers.json", root / "prompts.json", env_extra)
    writer = subprocess.Popen(
        [sys.executable, str(root / "paused.py"), module, "waiting" if how == "paused" else "stopped",
         str(ready), str(go)],
        cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not ready.exists() and writer.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert ready.exists(), writer.communicate(timeout=10)
        if how != "paused":
            _, status = os.waitpid(writer.pid, os.WUNTRACED)
            assert os.WIFSTOPPED(status)
        (temporary,) = [name for name in secret_files(scenario) if name != "secret.json"]
        if how == "killed":
            writer.kill()
            writer.wait(timeout=60)
        scenario.run(OTHER_WRITE[module], env=env_extra).check()
        if how == "killed":
            assert secret_files(scenario) == ["secret.json"]
            return
        # Alive: its file is still there, and it completes its write.
        assert secret_files(scenario) == sorted(["secret.json", temporary])
        go.write_text("")
        if how == "stopped":
            os.kill(writer.pid, signal.SIGCONT)
        out, err = writer.communicate(timeout=60)
        assert writer.returncode == 0, err[-2000:]
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    key, value = PAUSED_RESULT[module]
    assert scenario.read_secret()[key] == value and scenario.secret_mode() == 0o600
    assert secret_files(scenario) == ["secret.json"]


def test_the_clean_up_takes_only_abandoned_temporary_files_of_its_own(scenario, tmp_path):
    """Names that only look like a temporary file, a symbolic link, a FIFO,
    a folder, and a temporary file another process holds are left alone."""
    folder = scenario.package_dir
    outside = tmp_path / "outside.txt"
    outside.write_text("not the product's")
    hexa = "0123456789abcdef"
    kept = {
        "secret.json.%s.tmp" % hexa.upper(): lambda p: p.write_text("x"),
        "secret.json.0123.tmp": lambda p: p.write_text("x"),
        "secret.json.%s.tmp.bak" % hexa: lambda p: p.write_text("x"),
        "secret.json.bak": lambda p: p.write_text("x"),
        "other.json.%s.tmp" % hexa: lambda p: p.write_text("x"),
        "secret.json.1111111111111111.tmp": lambda p: p.symlink_to(outside),
        "secret.json.2222222222222222.tmp": lambda p: os.mkfifo(p, 0o600),
        "secret.json.3333333333333333.tmp": lambda p: p.mkdir(),
        "secret.json.4444444444444444.tmp": lambda p: p.write_text("a live writer's"),
    }
    abandoned = ["secret.json.%s.tmp" % hexa, "secret.json.ffffffffffffffff.tmp"]
    for name, make in kept.items():
        make(folder / name)
    for name in abandoned:
        (folder / name).write_text('{"VELMORA_SEC')
        os.chmod(folder / name, 0o600)
    live = os.open(folder / "secret.json.4444444444444444.tmp", os.O_RDONLY)
    try:
        fcntl.flock(live, fcntl.LOCK_EX)
        scenario.run("from corvane.validation import authentication\n"
                     "authentication.update_secret('t', 'acme')", env={"HOME": tmp_path / "home"}).check()
    finally:
        os.close(live)
    names = {p.name for p in folder.iterdir()}
    assert set(kept) <= names and "secret.json" in names and not names & set(abandoned)
    assert outside.read_text() == "not the product's"
    assert (folder / "secret.json.4444444444444444.tmp").read_text() == "a live writer's"
