"""Encryption of the secret values in the credential file, and where the
credential key is kept: the platform credential store through keyring, or an
owner-only key file where keyring has no usable backend.

Each run is a fresh interpreter (the key is looked up once per process) over
a private copy of the package, with a keyring file of its own."""

import base64
import json
import os
import stat
import textwrap

import pytest

SERVICE, KEY_USER = "corvane", "credential-key"


class Runs:
    def __init__(self, scenario):
        self.scenario = scenario
        self.home = scenario.root / "home"
        self.home.mkdir()
        self.config = self.home / ".config"

    def env(self, **extra):
        return {"HOME": self.home, "XDG_CONFIG_HOME": self.config, **extra}

    def observe(self, code, env=None, **inputs):
        """Runs code that fills the dict `seen`; returns it."""
        (self.scenario.root / "inputs.json").write_text(json.dumps(inputs), encoding="utf-8")
        program = ("import base64, json, os, stat\n"
                   "from corvane.validation import account_login as m\n"
                   "inputs = json.load(open('inputs.json'))\n"
                   "seen = {}\n" + textwrap.dedent(code) + "\nprint(json.dumps(seen))\n")
        result = self.scenario.run(program, env=env or self.env()).check()
        self.last = result
        return json.loads(result.stdout.splitlines()[-1])

    def stored_key(self):
        return self.scenario.keyring_entries().get(SERVICE, {}).get(KEY_USER)

    def key_file(self, config=None):
        return (config or self.config) / "corvane" / "credential.key"


@pytest.fixture
def runs(scenario):
    return Runs(scenario)


TEXTS = ["", "pässwörd ✓ 密码 🙂", "x" * 5000, "a\x00b"]


@pytest.mark.matrix_root
@pytest.mark.matrix_wine
@pytest.mark.matrix_sdist
def test_values_are_sealed_with_a_fresh_nonce_and_open_again(runs):
    seen = runs.observe("""
        seen["forms"] = []
        for text in inputs["texts"]:
            sealed, again = m._encrypt(text), m._encrypt(text)
            raw = base64.b64decode(sealed[len("corvane:v1:"):], validate=True)
            seen["forms"].append([sealed.startswith("corvane:v1:"), sealed.isascii(), len(raw) - len(text.encode()),
                                  sealed != again, raw[:24] != base64.b64decode(again[11:])[:24],
                                  m._decrypt(sealed) == text == m._decrypt(again)])
        m._update_credentials("ada", "pw", "tok", "acme")
        seen["file"] = open(m.secret_file_path).read()
        """, texts=TEXTS)
    # 24 bytes of nonce and 16 of authentication tag around the text.
    assert seen["forms"] == [[True, True, 24 + 16, True, True, True]] * len(TEXTS)
    key = runs.stored_key()
    assert len(base64.b64decode(key, validate=True)) == 32
    assert key not in seen["file"] and key not in runs.last.stdout + runs.last.stderr


def test_decrypt_returns_anything_it_cannot_open_unchanged(runs, tmp_path):
    # A value sealed under another key, by another installation.
    other = runs.observe("seen['sealed'] = m._encrypt('from elsewhere')", env=runs.env(
        CORVANE_TEST_KEYRING_FILE=tmp_path / "other-keyring.json"))["sealed"]
    seen = runs.observe("""
        sealed = m._encrypt("the password")
        def flip(text, i):
            return text[:i] + ("A" if text[i] != "A" else "B") + text[i + 1:]
        tampered = [flip(sealed, 20), flip(sealed, 60), flip(sealed, -6)]  # nonce, text, tag
        cases = [None, 5, 2.5, "abc", [], {}, "/w==", "corvane:v1:", "corvane:v1:!!!",
                 "corvane:v1:" + base64.b64encode(b"short").decode(), sealed[:-4], *tampered, sealed + "==",
                 inputs["other"], "\\ud800"]
        seen["unchanged"] = [m._decrypt(case) is case for case in cases]
        # Plain base64, read the lenient way: characters outside the alphabet are skipped.
        seen["plain"] = [m._decrypt("aGVsbG8="), m._decrypt(b"aGVsbG8="), m._decrypt("aGVs\\nbG8="), m._decrypt(b"\\xff"),
                         m._decrypt(sealed)]
        """, other=other)
    assert seen["unchanged"] == [True] * 17
    assert seen["plain"] == ["hello", "hello", "hello", "", "the password"]


def test_decrypt_alone_creates_no_key_and_encrypt_needs_text(runs):
    seen = runs.observe("""
        seen["opened"] = m._decrypt("corvane:v1:" + base64.b64encode(bytes(60)).decode())
        seen["errors"] = []
        for value in (None, 5, b"bytes"):
            try:
                m._encrypt(value)
            except AttributeError as exc:
                seen["errors"].append(str(exc))
        """)
    assert seen["opened"].startswith("corvane:v1:")
    assert seen["errors"] == ["'NoneType' object has no attribute 'encode'", "'int' object has no attribute 'encode'",
                              "'bytes' object has no attribute 'encode'"]
    assert runs.stored_key() is None and not runs.key_file().exists()


def test_the_key_is_looked_up_once_per_process(runs):
    seen = runs.observe("""
        first = m._encrypt("one")
        os.remove(os.environ["CORVANE_TEST_KEYRING_FILE"])
        seen["after"] = [m._decrypt(first), m._decrypt(m._encrypt("two"))]
        seen["store asked again"] = os.path.exists(os.environ["CORVANE_TEST_KEYRING_FILE"])
        """)
    assert seen == {"after": ["one", "two"], "store asked again": False}


def test_a_key_created_by_another_kernel_at_the_same_moment_is_the_one_used(runs):
    # A store whose set_password loses to another kernel's key, as when two
    # kernels create the key at once.
    winner = base64.b64encode(bytes(range(32))).decode()
    (runs.scenario.site_dir / "racing_keyring.py").write_text(textwrap.dedent("""
        import file_keyring

        class Racing(file_keyring.FileKeyring):
            def set_password(self, service, username, password):
                super().set_password(service, username, %r)
        """ % winner))
    sealed = runs.observe("seen['sealed'] = m._encrypt('v')",
                          env=runs.env(PYTHON_KEYRING_BACKEND="racing_keyring.Racing"))["sealed"]
    assert runs.stored_key() == winner
    assert runs.observe("seen['opened'] = m._decrypt(inputs['sealed'])", sealed=sealed) == {"opened": "v"}


NO_STORE = {
    "no backend": {"CORVANE_TEST_KEYRING_FAIL": "absent"},
    "fail backend": {"PYTHON_KEYRING_BACKEND": "keyring.backends.fail.Keyring"},
    "null backend": {"PYTHON_KEYRING_BACKEND": "keyring.backends.null.Keyring"},
}


@pytest.mark.matrix_root
@pytest.mark.matrix_sdist
@pytest.mark.parametrize("store", NO_STORE)
@pytest.mark.parametrize("config_home", ["XDG_CONFIG_HOME", "HOME/.config"])
def test_without_a_usable_store_the_key_lives_in_an_owner_only_file(runs, store, config_home):
    env = runs.env(**NO_STORE[store])
    config = runs.config
    if config_home == "XDG_CONFIG_HOME":
        config = runs.scenario.root / "xdg"
        env["XDG_CONFIG_HOME"] = config
    else:
        env["XDG_CONFIG_HOME"] = None
    sealed = runs.observe("seen['sealed'] = m._encrypt('v')", env=env)["sealed"]
    key_file = runs.key_file(config)
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(key_file.parent.stat().st_mode) == 0o700
    assert len(base64.b64decode(key_file.read_text().strip(), validate=True)) == 32
    assert [p.name for p in key_file.parent.iterdir()] == ["credential.key"]
    assert runs.scenario.keyring_entries() == {}
    # A restarted kernel opens it with the same key.
    assert runs.observe("seen['opened'] = m._decrypt(inputs['sealed'])", env=env, sealed=sealed) == {"opened": "v"}


@pytest.mark.parametrize("setting, message", [
    ({"CORVANE_TEST_KEYRING_FAIL": "absent", "XDG_CONFIG_HOME": "{root}/not-a-folder"},
     "corvane: no credential store backend is available and the key file "
     "{root}/not-a-folder/corvane/credential.key could not be read: Not a directory"),
    ({"CORVANE_TEST_KEYRING_FAIL": "absent", "XDG_CONFIG_HOME": None, "HOME": None},
     "corvane: no credential store is available and HOME is not set, so the credential key cannot be kept"),
    ({"CORVANE_TEST_KEYRING_FAIL": "error"},
     "corvane: the credential store (keyring) could not be read for the credential key (KeyringError)"),
], ids=["key-file-unusable", "no-home", "store-failing"])
def test_encrypt_names_the_cause_when_the_key_cannot_be_kept(runs, setting, message):
    root = str(runs.scenario.root)
    (runs.scenario.root / "not-a-folder").write_text("")
    env = runs.env(**{k: v and v.format(root=root) for k, v in setting.items()})
    seen = runs.observe("""
        try:
            m._update_credentials("ada", "pw", "tok", "acme")
        except Exception as exc:
            seen["error"] = [type(exc).__name__, str(exc)]
        seen["file"] = os.path.exists(m.secret_file_path)
        """, env=env)
    assert seen == {"error": ["RuntimeError", message.format(root=root)], "file": False}
