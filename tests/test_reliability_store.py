"""The credential store and the credential file when something is wrong with
them: the store failing or gone, the credential key deleted, replaced or
damaged between kernels, the package folder read-only, the disk full in the
middle of a write, a damaged ``secret.json``, and a store that calls back
into corvane or a kernel that never lets go of the lock under which the
first credential key is made.

Whatever happens, either the user is asked again and the file ends up
readable, or a clear exception reaches the caller and the previous file is
still there, whole, with no temporary file beside it.
"""

import base64
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from harness.site import accounts

USER, PASSWORD, TENANT, APP_TOKEN = accounts.USER_EMAIL, accounts.USER_PASSWORD, accounts.TENANT, accounts.APP_TOKEN
TYPED = [USER, PASSWORD, TENANT]
TYPED_APP = [APP_TOKEN, TENANT]
STORE, KEY = "corvane", "credential-key"

EXPIRED = "Token is expired using the username and password to generate a new token"
INVALID = "Invalid username and password, program will exit now"
NOT_PROVIDED = "USERNAME and PASSWORD are not provided please add it manually"
TOKEN_INVALID = "Provided token is invalid. Please provide a valid token"
ASK = ["Please enter the username:", "Please enter the password:", "Please enter the tenant:"]
ASK_APP = ["Please enter the token: ", "Please enter the tenant: "]

# Runs `setup`, then each step; reports per step what was shown (printed
# lines and prompts), the outcome and the credential file afterwards.
DRIVER = r'''
import ctypes, hashlib, io, json, os, resource, stat, sys, time
from corvane.validation import account_login, authentication

given = json.loads(os.environ["STORE_INPUT"])
folder = os.path.dirname(account_login.secret_file_path)


def file_state():
    path = account_login.secret_file_path
    leftovers = sorted(n for n in os.listdir(folder) if n.startswith("secret.json."))
    if not os.path.exists(path):
        return {"exists": False, "leftovers": leftovers}
    with open(path, "rb") as handle:
        data = handle.read()
    try:
        keys = list(json.loads(data))
    except ValueError:
        keys = None
    return {"exists": True, "digest": hashlib.sha256(data).hexdigest(), "keys": keys,
            "mode": stat.S_IMODE(os.stat(path).st_mode), "leftovers": leftovers}


def read_only_folder():
    """This process (only) sees the package folder mounted read-only; a user
    that is not root does it in a user namespace of its own, mapped to
    itself, so files keep their owner."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, clone_newuser, ms_rec, ms_private, ms_bind, ms_remount, ms_rdonly = (
        0x20000, 0x10000000, 0x4000, 1 << 18, 4096, 32, 1)
    uid, gid = os.getuid(), os.getgid()
    unshared = libc.unshare(clone_newns | (clone_newuser if uid else 0)) == 0
    if unshared and uid:
        for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)), ("gid_map", "%d %d 1" % (gid, gid))):
            with open("/proc/self/" + name, "w") as mapping:
                mapping.write(text)
    target = folder.encode()
    if (not unshared or libc.mount(None, b"/", None, ms_rec | ms_private, None) != 0
            or libc.mount(target, target, None, ms_bind, None) != 0
            or libc.mount(None, target, None, ms_remount | ms_bind | ms_rdonly, None) != 0):
        print("SKIP a read-only mount is not possible here: " + os.strerror(ctypes.get_errno()))
        sys.exit(0)


def small_disk():
    """Files this process writes may not grow past 64 bytes (EFBIG)."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


def outcome(value):
    if isinstance(value, tuple):
        return {"pair": [type(v).__name__ for v in value], "tenant": value[1] if len(value) == 2 else None}
    return {"value": value if value is None or isinstance(value, (bool, int)) else type(value).__name__}


namespace = dict(account_login=account_login, authentication=authentication, read_only_folder=read_only_folder,
                 small_disk=small_disk, os=os, json=json)
exec(given["setup"], namespace)
results = []
for step in given["steps"]:
    before = file_state()
    shown = io.StringIO()
    saved = sys.stdout, sys.stderr
    sys.stdout = sys.stderr = shown
    started = time.monotonic()
    try:
        record = outcome(eval(step, namespace))
    except Exception as exc:
        record = {"error": [type(exc).__name__, str(exc)]}
    finally:
        sys.stdout, sys.stderr = saved
    record["seconds"] = time.monotonic() - started
    record["shown"] = shown.getvalue()
    record["unchanged"] = file_state() == before
    record["file"] = file_state()
    results.append(record)
print("RESULTS " + json.dumps(results))
'''


class Store:
    """Runs of the product over one scenario, sharing its credential store."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.home = scenario.root / "home"
        self.home.mkdir()

    def run(self, *steps, setup="", answers=(), env=None):
        given = {"setup": textwrap.dedent(setup), "steps": list(steps)}
        environment = {"STORE_INPUT": json.dumps(given), "HOME": self.home, "XDG_CONFIG_HOME": None, **(env or {})}
        result = self.scenario.run(DRIVER, answers=answers, env=environment).check()
        if result.stdout.startswith("SKIP "):
            pytest.skip(result.stdout[5:].strip())
        (line,) = [line for line in result.lines if line.startswith("RESULTS ")]
        return json.loads(line[len("RESULTS "):])

    def login(self):
        """A complete credential file, as a first login leaves it."""
        (step,) = self.run("account_login.authenticate_credentials()", answers=TYPED)
        assert step["file"]["keys"] == ["VELMORA_USERNAME", "VELMORA_PASSWORD", "VELMORA_TOKEN", "VELMORA_TENANT"]
        return step["file"]

    def key(self):
        return self.scenario.keyring_entries().get(STORE, {}).get(KEY)

    def set_key(self, value):
        entries = self.scenario.keyring_entries()
        if value is None:
            entries.get(STORE, {}).pop(KEY, None)
        else:
            entries.setdefault(STORE, {})[KEY] = value
        self.scenario.keyring_file.write_text(json.dumps(entries))


@pytest.fixture
def store(scenario, tenant):
    return Store(scenario)


def assert_kept(step, before):
    """A failed step: the previous file, whole, and nothing beside it."""
    assert step["unchanged"] and step["file"] == before and before["leftovers"] == []


# ---- the credential key, between kernels ----------------------------------------------------

KEY_CHANGES = {
    "deleted": None,
    "replaced": base64.b64encode(bytes(range(32))).decode(),
}


@pytest.mark.parametrize("change", list(KEY_CHANGES))
def test_a_key_deleted_or_replaced_between_kernels_makes_the_stored_login_ask_again(store, change):
    store.login()
    old_key = store.key()
    store.set_key(KEY_CHANGES[change])
    (asked,) = store.run("account_login.authenticate_credentials()", answers=TYPED)
    (again,) = store.run("account_login.authenticate_credentials()")
    # The stored values no longer open: the token check and the stored
    # password both fail, and the user is asked.
    assert asked["shown"] == EXPIRED + "\n" + INVALID + "\n" + "".join(ASK)
    assert asked["pair"] == ["str", "str"] and asked["tenant"] == TENANT
    assert asked["file"]["mode"] == 0o600 and asked["file"]["leftovers"] == []
    # Written under the key the store holds now, so the next kernel is silent.
    assert (again["pair"], again["shown"], again["unchanged"]) == (["str", "str"], "", True)
    if change == "deleted":
        assert store.key() not in (old_key, None)
    else:
        assert store.key() == KEY_CHANGES[change]


def test_an_app_token_stored_under_a_lost_key_is_asked_for_again(store):
    (stored,) = store.run("authentication.update_secret(%r, %r)" % (APP_TOKEN, TENANT))
    store.set_key(None)
    (asked,) = store.run("authentication.authenticate_secret()", answers=TYPED_APP)
    assert asked["shown"] == TOKEN_INVALID + "\n" + "".join(ASK_APP)
    assert asked["pair"] == ["str", "str"] and asked["file"]["keys"] == ["VELMORA_SECRET", "VELMORA_TENANT"]
    (again,) = store.run("authentication.authenticate_secret()")
    assert again["shown"] == "" and again["pair"] == ["str", "str"]


# ---- the credential store out of order ---------------------------------------------------------


def test_a_failing_store_asks_then_refuses_to_write_and_keeps_the_file(store):
    before = store.login()
    steps = store.run("account_login.authenticate_credentials()", "authentication.update_secret('t', 'acme')",
                      answers=TYPED, env={"CORVANE_TEST_KEYRING_FAIL": "error"})
    message = "corvane: the credential store (keyring) could not be read for the credential key (KeyringError)"
    assert steps[0]["shown"] == EXPIRED + "\n" + INVALID + "\n" + "".join(ASK)
    for step in steps:
        assert step["error"] == ["RuntimeError", message]
        assert_kept(step, before)


def test_a_damaged_key_in_the_store_is_a_clear_error_and_keeps_the_file(store):
    before = store.login()
    store.set_key("not a key")
    steps = store.run("account_login.authenticate_credentials()", "authentication.update_secret('t', 'acme')",
                      answers=TYPED)
    for step in steps:
        assert step["error"] == ["RuntimeError", "corvane: the credential store holds an invalid credential key"]
        assert_kept(step, before)


def test_with_no_store_at_all_the_user_is_asked_and_the_key_goes_to_the_key_file(store):
    store.login()
    env = {"CORVANE_TEST_KEYRING_FAIL": "absent"}
    (asked,) = store.run("account_login.authenticate_credentials()", answers=TYPED, env=env)
    assert asked["shown"] == EXPIRED + "\n" + INVALID + "\n" + "".join(ASK) and asked["pair"] == ["str", "str"]
    assert (store.home / ".config" / "corvane" / "credential.key").exists()
    (again,) = store.run("account_login.authenticate_credentials()", env=env)
    assert again["shown"] == "" and again["unchanged"]


# ---- the file system refuses the write ----------------------------------------------------------

WRITES = [
    "account_login.authenticate_credentials()",  # a refresh: the stored token is revoked first
    "account_login._update_credentials('ada', 'pw', 'tok', 'acme')",
    "authentication.update_secret('an-app-token', 'acme')",
]


@pytest.mark.parametrize("fault, setup, error", [
    ("read-only folder", "read_only_folder()", ["OSError", "[Errno 30] Read-only file system"]),
    ("disk full", "small_disk()", ["OSError", "[Errno 27] File too large"]),
], ids=["read-only folder", "disk full"])
def test_a_write_the_file_system_refuses_keeps_the_previous_file(store, tenant, fault, setup, error):
    before = store.login()
    tenant.revoke_tokens()
    steps = store.run(*WRITES, setup=setup)
    assert steps[0]["shown"] == EXPIRED + "\n"
    for step in steps:
        assert step["error"][0] == error[0] and step["error"][1].startswith(error[1]), step["error"]
        assert_kept(step, before)


# ---- a damaged credential file ---------------------------------------------------------------------

def damage_a_value(text):
    data = json.loads(text)
    value = data["VELMORA_PASSWORD"]
    data["VELMORA_PASSWORD"] = value[:-6] + ("A" if value[-6] != "A" else "B") + value[-5:]
    return json.dumps(data)


DAMAGE = [
    ("cut in half", lambda text: text[: len(text) // 2], "JSONDecodeError"),
    ("cut before the end", lambda text: text[:-1], "JSONDecodeError"),
    ("not UTF-8", lambda text: "\udcff" + text, "UnicodeDecodeError"),
    ("emptied", lambda text: "", "JSONDecodeError"),
]


@pytest.mark.parametrize("how, damage, error", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_a_damaged_file_is_a_clear_error_from_both_modules_before_any_prompt(store, how, damage, error):
    store.login()
    text = store.scenario.secret_text()
    store.scenario.secret_path.write_bytes(damage(text).encode("utf-8", "surrogateescape"))
    steps = store.run("account_login.authenticate_credentials()", "authentication.authenticate_secret()",
                      answers=TYPED)
    for step in steps:
        assert step["error"][0] == error and step["shown"] == "" and step["unchanged"]


def test_a_damaged_secret_value_only_makes_the_user_log_in_again(store):
    store.login()
    store.scenario.write_secret_text(damage_a_value(store.scenario.secret_text()))
    (asked,) = store.run("account_login.authenticate_credentials()", answers=TYPED)
    # The token still opens and is accepted: the damage goes unnoticed...
    assert asked["shown"] == "" and asked["unchanged"]
    store.scenario.write_secret_text(json.dumps({**store.scenario.read_secret(), "VELMORA_TOKEN": "corvane:v1:AAAA"}))
    (asked,) = store.run("account_login.authenticate_credentials()", answers=TYPED)
    # ...until the token is damaged too: then the user is asked, once.
    assert asked["shown"] == EXPIRED + "\n" + INVALID + "\n" + "".join(ASK)
    assert asked["pair"] == ["str", "str"] and asked["file"]["mode"] == 0o600


# ---- the first credential key, while it is made ----------------------------------------------------

# The key does not exist yet; the file holds an app token in the plain form.
PLAIN_FILE = {"VELMORA_SECRET": "a-plain-app-token", "VELMORA_TENANT": TENANT}
FIRST_WRITES = ["authentication.update_secret('t', 'acme')",
                "account_login._update_credentials('ada', 'pw', 'tok', 'acme')"]
CALLED_BACK = ("corvane: the credential store (keyring) called back into corvane while it was asked for the "
               "credential key; a keyring backend must not use corvane's credential functions")

CALLING_BACK = """
import file_keyring


class CallingBack(file_keyring.FileKeyring):
    # A real backend that uses corvane from inside the store.
    def get_password(self, service, username):
        if %(method)r == "get_password":
            self.call_back()
        return super().get_password(service, username)

    def set_password(self, service, username, password):
        if %(method)r == "set_password":
            self.call_back()
        super().set_password(service, username, password)

    def call_back(self):
        from corvane.validation import account_login, authentication
        %(call)s
"""


@pytest.mark.parametrize("method, call", [
    ("set_password", "authentication.update_secret('nested', 'acme')"),
    ("set_password", "account_login._encrypt('nested')"),
    ("get_password", "account_login._update_credentials('n', 'pw', 'tok', 'acme')"),
    ("get_password", "authentication.update_secret('nested', 'acme')"),
])
def test_a_store_that_calls_back_into_corvane_is_a_clear_error_not_a_hang(store, method, call):
    (store.scenario.site_dir / "calling_back.py").write_text(CALLING_BACK % {"method": method, "call": call})
    store.scenario.write_secret(PLAIN_FILE)
    before = store.run("None")[0]["file"]
    steps = store.run(*FIRST_WRITES, env={"PYTHON_KEYRING_BACKEND": "calling_back.CallingBack"})
    for step in steps:
        assert step["error"] == ["RuntimeError", CALLED_BACK]
        assert_kept(step, before)
    assert store.key() is None


# A kernel making the first key that stops inside the store: SIGSTOP, or a
# prompt of the store that nobody answers until `release` appears.
HOLDER = r"""
import os, signal, sys, time
import file_keyring
how, ready, release = sys.argv[1:4]


class Holding(file_keyring.FileKeyring):
    def set_password(self, service, username, password):
        open(ready, "w").close()  # inside the key creation, holding its lock
        if how == "stopped":
            os.kill(os.getpid(), signal.SIGSTOP)
        while not os.path.exists(release):
            time.sleep(0.01)
        super().set_password(service, username, password)


import keyring
keyring.set_keyring(Holding())
from corvane.validation import account_login
print(account_login._encrypt("made by the holder"), flush=True)
"""
LOCK_HELD = ("corvane: process {pid} has held the lock {folder} for more than 5 seconds while creating the "
             "credential key; it may be stopped or waiting at a prompt of the credential store. Let it finish "
             "or end it, then try again")


class Holder:
    def __init__(self, store, how):
        root = store.scenario.root
        self.how, self.ready, self.release = how, root / "holder-ready", root / "holder-release"
        (root / "holder.py").write_text(HOLDER)
        (root / "holder-answers.json").write_text("[]")
        env = store.scenario.environment(root / "holder-answers.json", root / "holder-prompts.json",
                                         {"HOME": store.home, "XDG_CONFIG_HOME": None})
        self.process = subprocess.Popen(
            [sys.executable, str(root / "holder.py"), how, str(self.ready), str(self.release)], cwd=root, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.wait_until_holding()
        except BaseException:
            self.process.kill()
            raise

    def wait_until_holding(self):
        deadline = time.monotonic() + 60
        while not self.ready.exists() and self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert self.ready.exists(), self.process.communicate(timeout=10)
        if self.how == "stopped":
            _, status = os.waitpid(self.process.pid, os.WUNTRACED)
            assert os.WIFSTOPPED(status)

    def finish(self):
        """Lets the holder go on; returns what it encrypted."""
        self.release.write_text("")
        if self.how == "stopped":
            os.kill(self.process.pid, signal.SIGCONT)
        out, err = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, err[-2000:]
        return out.strip()


@pytest.mark.parametrize("how", ["stopped", "stuck at a prompt"])
def test_a_kernel_that_never_lets_go_of_the_key_lock_is_a_clear_error_within_seconds(store, how):
    store.scenario.write_secret(PLAIN_FILE)
    before = store.run("None")[0]["file"]
    holder = Holder(store, how)
    try:
        steps = store.run(*FIRST_WRITES)
    finally:
        sealed = holder.finish()
    message = LOCK_HELD.format(pid=holder.process.pid, folder=store.home / ".config" / "corvane")
    for step in steps:
        assert step["error"] == ["RuntimeError", message]
        assert step["seconds"] < 60  # bounded: it waited, then gave up
        assert_kept(step, before)
    # Once the holder goes on, its key is the one kept, and writes work again.
    opened, written = store.run("account_login._decrypt(%r) == 'made by the holder'" % sealed,
                                "authentication.update_secret('t', 'acme')")
    assert opened["value"] is True and "error" not in written
    assert written["file"]["keys"] == ["VELMORA_SECRET", "VELMORA_TENANT"]


def test_a_kernel_waits_for_the_key_another_kernel_is_making_and_uses_it(store):
    store.scenario.write_secret(PLAIN_FILE)
    holder = Holder(store, "stuck at a prompt")
    try:
        # The holder answers its prompt a little after this kernel began to wait.
        steps = store.run(*FIRST_WRITES, setup="""
            import threading
            threading.Timer(1.5, lambda: open(%r, "w").close()).start()
            """ % str(holder.release))
    finally:
        sealed = holder.finish()
    assert [step.get("error") for step in steps] == [None, None]
    assert steps[1]["file"]["keys"] == ["VELMORA_USERNAME", "VELMORA_PASSWORD", "VELMORA_TOKEN", "VELMORA_TENANT"]
    # One key for both kernels: what each encrypted opens in a third.
    (opened,) = store.run("account_login._decrypt(%r) == 'made by the holder' and "
                          "account_login._decrypt(json.load(open(account_login.secret_file_path))"
                          "['VELMORA_PASSWORD']) == 'pw'" % sealed)
    assert opened["value"] is True
