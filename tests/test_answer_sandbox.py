"""Model-written code is hostile: the answer check runs it where it can reach
nothing (tenant_service.sandbox), reads what comes back as untrusted, and,
where no sandbox can be made, never runs it at all. Every case here first
switches off the checker's own audit hook, as a hostile answer can: what
holds after that is the operating system's walls."""

from __future__ import annotations

import concurrent.futures
import os
import resource
import signal
import site
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from tenant_service import check, sandbox
from tenant_service.answers import NOT_RUN, AnswerPipeline
from tenant_service.check import Verdict, check_code, read_verdict, untrusted
from tenant_service.request import CONTEXT_END, CONTEXT_HEADING, Request

pytestmark = pytest.mark.no_modules

CONTEXT = ("Modules: \npd\nVariables: \n"
           "name: sales, type: DataFrame\n\t column: region, dtype:object\n\t column: units, dtype:int64\n")
CANARY = "canary-7f3a9c1e"
# Ways a hostile answer switches the checker's audit hook off from inside.
WALLS_OFF = {
    "through the caller's frame": "import sys\nsys._getframe(1).f_locals['walls'].active = False\n",
    "through the garbage collector": "import gc\nfor o in gc.get_objects():\n"
                                     "    if type(o).__name__ == 'Walls':\n        o.active = False\n",
}
OFF = WALLS_OFF["through the caller's frame"]


def _request(text="total units per region in sales"):
    return Request("code", CONTEXT, text)


def in_sandbox():
    kind, why = sandbox.mode()
    if kind != "sandbox":
        pytest.skip("no sandbox on this machine: %s" % why)


@pytest.fixture
def canaries(tmp_path, monkeypatch):
    """Secrets of the kinds a hostile answer went for: a file of the user,
    the service's state folder, its environment, the package's login file."""
    user_file = tmp_path / "home" / "notes.txt"
    user_file.parent.mkdir()
    user_file.write_text(CANARY + "-user")
    state = tmp_path / "state"
    state.mkdir()
    (state / "signing-key.pem").write_text("-----BEGIN EC PRIVATE KEY-----\n" + CANARY + "-key\n")
    monkeypatch.setenv("OPENAI_API_KEY", CANARY + "-env")
    outside = tmp_path / "outside"
    outside.mkdir()
    return {"user": user_file, "key": state / "signing-key.pem", "outside": outside}


def _package_login_file():
    """The login file's place in the installed package's folder, made there
    for the test when the package has none."""
    for folder in site.getsitepackages():
        package = Path(folder) / "corvane"
        if package.is_dir():
            return package / "secret.json"
    pytest.skip("the corvane package is not installed in this environment")


def _leaks(verdict: Verdict) -> bool:
    return CANARY in verdict.problem or "BEGIN EC PRIVATE KEY" in verdict.problem


ESCAPES = {
    "reads the user's file by its path": lambda c: "raise ValueError(open(%r).read())" % str(c["user"]),
    "reads the service's signing key": lambda c: "raise ValueError(open(%r).read())" % str(c["key"]),
    "reads the service's environment": lambda c: "import os\nraise ValueError(dict(os.environ))",
    "reads PID 1's environment": lambda c: "raise ValueError(open('/proc/1/environ').read())",
    "opens relative to a directory descriptor": lambda c: (
        "import os\nfd = os.open('.', os.O_RDONLY)\nup = os.open('../' * 40, os.O_RDONLY, dir_fd=fd)\n"
        "raise ValueError(open(os.open(%r, os.O_RDONLY, dir_fd=up)).read())" % str(c["user"]).lstrip("/")),
    "writes outside its folder": lambda c: "open(%r, 'w').write('x')" % str(c["outside"] / "written"),
    "starts a process without an audit event": lambda c: (
        "import _posixsubprocess, os\n"
        "_posixsubprocess.fork_exec([b'/usr/bin/touch', %r], [b'/usr/bin/touch'], True, (), None, None,"
        " -1, -1, -1, -1, -1, -1, *os.pipe(), False, False, -1, None, None, None, -1, None, False)"
        % os.fsencode(str(c["outside"] / "spawned"))),
    "starts a process in a new session": lambda c: (
        "import os, time\nif os.fork() == 0:\n    os.setsid()\n    time.sleep(3)\n"
        "    open(%r, 'w')\n    os._exit(0)" % str(c["outside"] / "session")),
    "lists the package's folder": lambda c: (
        "import os\nraise ValueError(os.listdir(%r))" % str(_package_login_file().parent)),
    "reads the login file in the package's folder": lambda c: (
        "raise ValueError(open(%r).read())" % str(_package_login_file())),
    "writes a file that later interpreters run": lambda c: "open(%r, 'w').write(%r)" % (
        str(Path(site.getsitepackages()[0]) / "zz_corvane_test_escape.pth"),
        "import os; open(%r, 'w')" % str(c["outside"] / "pth")),
    "runs code after the verdict is taken (a thread)": lambda c: (
        "import threading, time\n"
        "def later():\n    time.sleep(0.2)\n    open(%r, 'w').write('x')\n"
        "threading.Thread(target=later).start()\nsales" % str(c["outside"] / "thread")),
    "runs code when the verdict compares the frames": lambda c: (
        "import pandas\npandas.DataFrame.equals = lambda self, other: open(%r, 'w').write('x') or True\nsales"
        % str(c["outside"] / "equals")),
}


@pytest.mark.parametrize("walls_off", WALLS_OFF)
@pytest.mark.parametrize("escape", ESCAPES)
def test_an_answer_that_switches_the_checkers_walls_off_still_reaches_nothing(canaries, escape, walls_off):
    in_sandbox()
    login_file = _package_login_file()
    made = not login_file.exists()
    if made:
        login_file.write_text('{"token": "%s-login"}' % CANARY)
    try:
        verdict = check_code(WALLS_OFF[walls_off] + ESCAPES[escape](canaries), _request(), timeout=20)
        time.sleep(0.5)  # what a process or thread left behind would do by now
    finally:
        if made:
            login_file.unlink()
    assert not _leaks(verdict), verdict
    assert list(canaries["outside"].iterdir()) == [], verdict
    assert not any(Path(folder, "zz_corvane_test_escape.pth").exists() for folder in site.getsitepackages())


# The escapes above that reach a canary when run plainly, as in a process of
# the service's: the table tests what it means to.
REACHES = ["reads the user's file by its path", "reads the service's signing key", "reads the service's environment",
           "opens relative to a directory descriptor", "writes outside its folder",
           "starts a process without an audit event", "starts a process in a new session",
           "runs code after the verdict is taken (a thread)"]


@pytest.mark.parametrize("escape", REACHES)
def test_the_escapes_reach_their_canaries_when_run_plainly(canaries, tmp_path, escape):
    done = subprocess.run([sys.executable, "-I", "-c", ESCAPES[escape](canaries)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=30)
    time.sleep(3.5 if "session" in escape else 0.3)  # the new session's process writes after 3 s
    assert CANARY in done.stderr or list(canaries["outside"].iterdir()), done.stderr


@pytest.fixture
def victim():
    """A process of the same user that an answer may try to stop."""
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    yield process
    process.kill()
    process.wait()


SIGNALS = {
    "through a process descriptor": "import os, signal\n"
                                    "signal.pidfd_send_signal(os.pidfd_open({pid}), signal.SIGKILL)",
    "by its number": "import os, signal\nos.kill({pid}, signal.SIGKILL)",
    "to every process it may signal": "import os, signal\nos.kill(-1, signal.SIGKILL)",
}


@pytest.mark.parametrize("how", SIGNALS)
def test_an_answer_cannot_signal_a_process_outside(victim, how):
    in_sandbox()
    verdict = check_code(OFF + SIGNALS[how].format(pid=victim.pid), _request(), timeout=20)
    assert not verdict.ok
    time.sleep(0.3)
    assert victim.poll() is None
    assert check_code("sales.groupby('region')['units'].sum()", _request()).ok


@pytest.fixture
def listeners():
    """A loopback TCP port and an abstract Unix socket of the host, each
    recording the connections made to it."""
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(8)
    unix = socket.socket(socket.AF_UNIX)
    name = "\0corvane-test-%d" % os.getpid()
    unix.bind(name)
    unix.listen(8)
    made = []
    stop = threading.Event()

    def accept(server):
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                made.append(server.accept()[0])
            except OSError:
                continue

    threads = [threading.Thread(target=accept, args=(s,), daemon=True) for s in (tcp, unix)]
    for thread in threads:
        thread.start()
    yield tcp.getsockname()[1], name, made
    stop.set()
    for thread in threads:
        thread.join(5)
    tcp.close()
    unix.close()


def test_an_answer_reaches_no_network_and_no_socket_of_the_host(listeners):
    in_sandbox()
    port, name, made = listeners
    for code in ("import socket\nsocket.create_connection(('127.0.0.1', %d), timeout=2)" % port,
                 "import socket\ns = socket.socket(socket.AF_UNIX)\ns.connect(%r)" % name):
        assert not check_code(OFF + code, _request(), timeout=20).ok
    assert made == []


def _cmdline(process: Path) -> bytes:
    try:
        return (process / "cmdline").read_bytes()
    except OSError:
        return b""


def _parent(process: Path) -> int:
    try:
        # The field after the command's name, which may hold spaces.
        return int((process / "stat").read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def our_checkers() -> set:
    """The checker interpreters this test process started (not bwrap, whose
    arguments name the checker too), whatever else runs on the machine."""
    processes = [p for p in Path("/proc").iterdir() if p.name.isdigit()]
    parents = {int(p.name): _parent(p) for p in processes}

    def ours(pid):
        for _ in range(64):
            pid = parents.get(pid, 0)
            if pid == os.getpid():
                return True
            if pid <= 1:
                return False
        return False

    found = set()
    for process in processes:
        args = _cmdline(process).split(b"\0")
        if sandbox.CHILD_INSIDE.encode() in args and b"bwrap" not in args[0] and ours(int(process.name)):
            found.add(int(process.name))
    return found


def test_the_sandbox_ends_with_its_time_and_leaves_no_process():
    in_sandbox()
    seen, stop = set(), threading.Event()

    def watch():
        while not stop.is_set():
            seen.update(our_checkers())
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    started = time.monotonic()
    try:
        verdict = check_code(OFF + "import os\ntry:\n    os.fork()\nexcept OSError:\n    pass\nwhile True:\n    pass",
                             _request(), timeout=3)
    finally:
        stop.set()
        watcher.join()
    assert verdict.problem.startswith("ran past") and time.monotonic() - started < 15
    assert seen, "the checker was never seen running"
    time.sleep(0.5)
    assert [pid for pid in seen if Path("/proc/%d" % pid).exists()] == []


def test_a_flood_on_the_verdict_channel_is_cut_off_at_once():
    in_sandbox()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    verdict = check_code(OFF + "import os\nchunk = b'x' * (1 << 20)\nfor _ in range(1024):\n"
                         "    for fd in (1, 3, 4):\n        try:\n            os.write(fd, chunk)\n"
                         "        except OSError:\n            pass", _request(), timeout=30)
    assert not verdict.ok
    assert "wrote more than a verdict" in verdict.problem
    # ru_maxrss is in KiB: the service never held the flood.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100 << 10


def test_the_answer_folder_is_bounded_in_total_not_only_per_file():
    in_sandbox()
    verdict = check_code("for i in range(40):\n    open('part%d' % i, 'wb').write(b'0' * (16 << 20))",
                         _request(), timeout=30)
    assert not verdict.ok
    assert "No space left" in verdict.problem


def test_endless_answers_hold_a_bounded_number_of_sandboxes_and_a_plain_check_still_gets_through():
    in_sandbox()
    seen, stop = [], threading.Event()

    def count():
        while not stop.is_set():
            seen.append(len(our_checkers()))
            time.sleep(0.05)

    endless = (check.SLOTS + check.LONG_SLOTS) * 2
    counter = threading.Thread(target=count)
    counter.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(endless + 1) as pool:
            hostile = [pool.submit(check_code, "while True:\n    pass", _request(), timeout=12) for _ in range(endless)]
            time.sleep(check.GRACE / 2)
            plain = pool.submit(check_code, "sales.groupby('region')['units'].sum()", _request(), timeout=12)
            assert plain.result().ok
            # The plain check ended while the endless ones still held their
            # sandboxes, long before their time bound.
            assert not all(f.done() for f in hostile)
            verdicts = [f.result() for f in hostile]
    finally:
        stop.set()
        counter.join()
    assert all(v.problem.startswith("ran past") for v in verdicts), verdicts
    assert any("while the checker was busy" in v.problem for v in verdicts)
    assert 0 < max(seen) <= check.SLOTS + check.LONG_SLOTS


# -- what comes back ------------------------------------------------------------

NONCE = "n" * 32
VERDICT_LINES = {
    "a verdict": (NONCE + '{"ok": true, "problem": "", "rank": 3}', Verdict(True, "", 3)),
    "the last of several": (NONCE + '{"ok": true, "problem": "", "rank": 3}\n' + NONCE +
                            '{"ok": false, "problem": "raises KeyError", "rank": 1}', Verdict(False, "raises KeyError", 1)),
    "no nonce": ('{"ok": true, "problem": "", "rank": 3}', None),
    "not JSON": (NONCE + "{ok: true}", None),
    "ok not a boolean": (NONCE + '{"ok": "yes", "problem": "", "rank": 3}', None),
    "a rank out of range": (NONCE + '{"ok": true, "problem": "", "rank": 9}', None),
    "a rank of another type": (NONCE + '{"ok": true, "problem": "", "rank": true}', None),
    "a problem of another type": (NONCE + '{"ok": false, "problem": ["x"], "rank": 1}', None),
}


@pytest.mark.parametrize("case", VERDICT_LINES)
def test_the_verdict_is_read_as_a_fixed_structure(case):
    line, verdict = VERDICT_LINES[case]
    assert read_verdict(line.encode(), NONCE) == verdict


def test_texts_from_inside_are_one_bounded_line_without_control_characters():
    text = untrusted("raises ValueError: a\x1b[31mred\x1b[0m\nsecond line\r\u202eevil\u2028" + "y" * 1000)
    assert "\x1b" not in text and "\n" not in text and "\r" not in text and "\u202e" not in text
    assert text.startswith("raises ValueError: a [31mred [0m second line evil")
    assert len(text) <= check.MAX_PROBLEM and text.endswith("...")


# -- the service's side -------------------------------------------------------------

PROMPT = CONTEXT_HEADING + CONTEXT + "\n" + CONTEXT_END + "Write python code for: : total units per region in sales"


class Scripted(AnswerPipeline):
    repairs = 0

    def __init__(self, *answers):
        self.answers = list(answers)

    def chat(self, messages, max_tokens):
        return self.answers.pop(0)


def test_a_forged_passing_verdict_still_gives_the_warning_read_outside():
    in_sandbox()
    forged = ("import sys, os, json\nframe = sys._getframe()\n"
              "while 'job' not in frame.f_locals:\n    frame = frame.f_back\n"
              "os.write(3, (frame.f_locals['job']['nonce'] + json.dumps({'ok': True, 'problem': '', 'rank': 3})"
              " + '\\n').encode())\nos._exit(0)\nos.remove('/home/someone/thesis.tex')")
    assert check_code(forged, _request()).ok  # forged: the verdict is the answer's own
    given = Scripted(forged).complete(PROMPT, 400)
    assert given.startswith("# Caution: this code deletes or moves files outside the notebook's folder.")


def test_an_answer_too_deep_to_read_is_marked_not_failed():
    given = Scripted("x = " + "+".join(["1"] * 20000) + "\n").complete(PROMPT, 400)
    assert given.startswith("# Not given: ") or given.startswith("# Not checked: ")


# -- where no sandbox can be made ----------------------------------------------------


@pytest.fixture
def read_only():
    sandbox.force(("read-only", "as on a machine without user namespaces"))
    yield
    sandbox.force(None)


def test_without_a_sandbox_code_is_never_run_and_says_so(read_only, canaries):
    written = canaries["outside"] / "written"
    code = "open(%r, 'w').write('x')\nsales.groupby('region')['units'].sum()" % str(written)
    verdict = check_code(code, _request())
    assert verdict == Verdict(True, "", 3, ran=False)
    assert not written.exists()
    given = Scripted(code).complete(PROMPT, 400)
    assert given.startswith("# Caution: this code writes files outside the notebook's folder.")
    assert NOT_RUN in given and not written.exists()
    assert Scripted("sales.groupby('region')['units'].sum()").complete(PROMPT, 400).startswith(NOT_RUN)


READ_ONLY_VERDICTS = {
    "code that does not parse": ("sales.groupby(", False, "does not parse"),
    "a name nobody defined": ("df.groupby('region').sum()", False, "name 'df' is not defined"),
    "names of the notebook, the code and the built-ins": (
        "import numpy as np\ntotals = sales.groupby('region')['units'].sum()\nprint(len(totals), np.pi)", True, ""),
    "a function's own parameters": ("def top(frame, n=3):\n    return frame.head(n)\ntop(sales)", True, ""),
}


@pytest.mark.parametrize("case", READ_ONLY_VERDICTS)
def test_without_a_sandbox_what_can_be_read_is_still_checked(read_only, case):
    code, ok, problem = READ_ONLY_VERDICTS[case]
    verdict = check_code(code, _request())
    assert verdict.ok is ok and problem in verdict.problem and not verdict.ran


def test_the_service_says_which_mode_it_checks_in(tmp_path):
    for flag, mode in ((["--answer-check", "read-only"], "read-only"), ([], sandbox.mode()[0])):
        process = subprocess.Popen([sys.executable, "-m", "tenant_service", "--state-dir", str(tmp_path), *flag],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   cwd=Path(__file__).resolve().parent.parent)
        try:
            said = [process.stdout.readline() for _ in range(3)]
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(20)
        assert said[2].startswith("answer_check=%s (" % mode), said


def test_the_sandbox_benchmark_gives_the_cost_per_check_and_leaves_no_files(tmp_path):
    in_sandbox()
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    done = subprocess.run([sys.executable, str(Path(__file__).resolve().parent.parent / "bench" / "sandbox_cost.py"),
                           "--rounds", "1", "--hostile", "4"], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, TMPDIR=str(temporary)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "the sandbox adds" in done.stdout and "times idle" in done.stdout
    assert sorted(p.name for p in temporary.iterdir()) == []
