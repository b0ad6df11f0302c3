"""Isolated runs of the product in a fresh interpreter.

The product keeps its credential file ``secret.json`` inside its own package
folder, so every scenario gets a private copy of the installed ``corvane``
package under ``<root>/site/corvane`` and runs Python there with:

* ``PYTHONPATH`` = ``<root>/site`` and ``harness/site`` (the start-up hook
  ``sitecustomize`` and the modules children import; never the repository root, whose ``corvane/``
  source folder would otherwise shadow the copy; the working folder is
  ``<root>``);
* ``CORVANE_TEST_RESOLVE``, ``REQUESTS_CA_BUNDLE`` and ``CURL_CA_BUNDLE``
  pointing the product at the local tenant service;
* ``PYTHON_KEYRING_BACKEND=file_keyring.FileKeyring`` and
  ``CORVANE_TEST_KEYRING_FILE`` (``<root>/keyring.json`` unless given);
* ``CORVANE_TEST_ANSWERS`` / ``CORVANE_TEST_PROMPTS``: the console answers of
  the run (none by default, so an unexpected prompt fails with EOFError
  instead of waiting) and the record of the prompts shown;
* no standard input and a time limit.

The package copied is the one a fresh interpreter would import, found
outside the repository; ``CORVANE_TEST_PACKAGE_DIR`` names another folder
(a build tree, say).  When no package is installed nothing is copied and
``has_package`` is false.
"""

from __future__ import annotations

import functools
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Mapping, Optional, Sequence

from . import REPO as REPO_ROOT
from .environment import KEYRING_BACKEND, clean_environment
from .site import SITE_DIR, secret_scan

PACKAGE = "corvane"
SECRET_FILE = "secret.json"
PACKAGE_DIR_VAR = "CORVANE_TEST_PACKAGE_DIR"
# How long a child run may take before it counts as hung. Rows that run the
# interpreter under an emulation layer (the Windows rows, under wine) set a
# longer one: there a child's start and each TLS handshake take many times
# longer, the more so beside other work.
DEFAULT_TIMEOUT = float(os.environ.get("CORVANE_SCENARIO_TIMEOUT") or 60.0)

def _inside(path: Path, folder: Path) -> bool:
    try:
        path.resolve().relative_to(folder.resolve())
        return True
    except ValueError:
        return False


@functools.lru_cache(maxsize=None)
def find_installed_package() -> Optional[Path]:
    """The folder of the ``corvane`` package a fresh interpreter imports, or
    None when there is none outside the repository."""
    override = os.environ.get(PACKAGE_DIR_VAR)
    if override:
        return Path(override)
    probe = (
        "import importlib.util, json\n"
        "found = importlib.util.find_spec(%r)\n"
        "print(json.dumps(list(found.submodule_search_locations or []) if found else []))\n" % PACKAGE
    )
    # The surrounding PYTHONPATH counts (it may name a build folder); only
    # the repository's source folder (no compiled modules in it) is passed
    # over. A virtual environment inside the checkout is fine.
    with tempfile.TemporaryDirectory() as empty:
        done = subprocess.run(
            [sys.executable, "-c", probe],
            cwd=empty,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=DEFAULT_TIMEOUT,
        )
    if done.returncode != 0:
        return None
    for location in json.loads(done.stdout or "[]"):
        path = Path(location)
        if path.is_dir() and not _inside(path, REPO_ROOT / PACKAGE):
            return path
    return None


def copy_package(source: Path, destination: Path) -> None:
    """Copy a package folder, without credential files or bytecode caches."""
    shutil.copytree(
        source,
        destination,
        symlinks=False,
        ignore=shutil.ignore_patterns(SECRET_FILE, "__pycache__"),
    )


class ScenarioTimeout(AssertionError):
    def __init__(self, seconds, stdout, stderr):
        super().__init__("the run did not end within %s s\n--- stdout\n%s\n--- stderr\n%s" % (seconds, stdout, stderr))
        self.stdout, self.stderr = stdout, stderr


@dataclass
class RunResult:
    returncode: int
    stdout: str
    stderr: str
    prompts: list = field(default_factory=list)

    @property
    def lines(self) -> list:
        """Standard output split into lines."""
        return self.stdout.splitlines()

    @property
    def ok(self) -> bool:
        return self.returncode == 0

    def check(self) -> "RunResult":
        """This result, or AssertionError with the output when the run failed."""
        if self.returncode != 0:
            raise AssertionError(
                "the run ended with status %d\n--- stdout\n%s\n--- stderr\n%s"
                % (self.returncode, self.stdout[-4000:], self.stderr[-4000:])
            )
        return self


_AUTO = object()


class Scenario:
    """A private copy of the product and a way to run code against it.

    ``service`` is the running ``TenantService`` the runs talk to (or None);
    ``package_dir`` the folder to copy as the package (default: the
    installed one; None: copy nothing); ``keyring_file`` a keyring file to
    share between scenarios.
    """

    def __init__(
        self,
        root,
        service=None,
        *,
        package_dir=_AUTO,
        keyring_file=None,
        timeout: float = DEFAULT_TIMEOUT,
    ):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.service = service
        self.timeout = timeout
        self.site_dir = self.root / "site"
        self.site_dir.mkdir(exist_ok=True)
        self.package_dir = self.site_dir / PACKAGE
        self.keyring_file = Path(keyring_file) if keyring_file else self.root / "keyring.json"
        self._runs = 0
        source = find_installed_package() if package_dir is _AUTO else package_dir
        self.has_package = source is not None
        if source is not None:
            copy_package(Path(source), self.package_dir)

    # -- the credential file -----------------------------------------------

    @property
    def secret_path(self) -> Path:
        return self.package_dir / SECRET_FILE

    def write_secret(self, data: Mapping) -> None:
        """Write the credential file as the product does: ``json.dump`` with
        its default settings, permission bits 0600."""
        self.write_secret_text(json.dumps(data))

    def write_secret_text(self, text: str, mode: int = 0o600) -> None:
        """Write any text as the credential file, with the given bits."""
        self.package_dir.mkdir(parents=True, exist_ok=True)
        fd = os.open(self.secret_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            if os.name != "nt":  # Windows: the folder's access list holds
                os.fchmod(handle.fileno(), mode)
            handle.write(text)

    def secret_exists(self) -> bool:
        return self.secret_path.exists()

    def secret_text(self) -> str:
        return self.secret_path.read_text(encoding="utf-8")

    def read_secret(self):
        return json.loads(self.secret_text())

    def secret_mode(self) -> int:
        """The permission bits of the credential file (0o600 when right)."""
        return stat.S_IMODE(self.secret_path.stat().st_mode)

    def remove_secret(self) -> None:
        if self.secret_path.exists():
            self.secret_path.unlink()

    # -- the keyring -------------------------------------------------------

    def keyring_entries(self) -> dict:
        """What the test keyring holds: {service: {username: password}}."""
        if not self.keyring_file.exists() or not self.keyring_file.read_text().strip():
            return {}
        return json.loads(self.keyring_file.read_text())

    # -- runs --------------------------------------------------------------

    def environment(self, answers_path: Path, prompts_path: Path, extra: Optional[Mapping] = None) -> dict:
        env = clean_environment()
        env.update(
            PYTHONPATH=os.pathsep.join([str(self.site_dir), str(SITE_DIR)]),
            PYTHONDONTWRITEBYTECODE="1",
            PYTHONIOENCODING="utf-8",
            PYTHON_KEYRING_BACKEND=KEYRING_BACKEND,
            CORVANE_TEST_KEYRING_FILE=str(self.keyring_file),
            CORVANE_TEST_ANSWERS=str(answers_path),
            CORVANE_TEST_PROMPTS=str(prompts_path),
        )
        if self.service is not None:
            env.update(
                CORVANE_TEST_RESOLVE="%s=127.0.0.1:%d" % (self.service.domain, self.service.port),
                REQUESTS_CA_BUNDLE=self.service.ca_pem_path,
                CURL_CA_BUNDLE=self.service.ca_pem_path,
            )
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = str(value)
        return env

    def run(
        self,
        code: Optional[str] = None,
        *,
        script=None,
        args: Sequence[str] = (),
        answers: Iterable = (),
        env: Optional[Mapping] = None,
        timeout: Optional[float] = None,
    ) -> RunResult:
        """Run ``python -c code`` (or ``python script args``) in ``root``.

        ``answers`` are the console answers in order; ``env`` adds variables
        (a value of None removes one).
        """
        if (code is None) == (script is None):
            raise ValueError("give either code or script")
        self._runs += 1
        answers_path = self.root / ("answers-%d.json" % self._runs)
        prompts_path = self.root / ("prompts-%d.json" % self._runs)
        answers_path.write_text(json.dumps(list(answers)), encoding="utf-8")
        command = [sys.executable, "-c", code] if code is not None else [sys.executable, str(script), *args]
        limit = self.timeout if timeout is None else timeout
        try:
            done = subprocess.run(
                command,
                cwd=self.root,
                env=self.environment(answers_path, prompts_path, env),
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
                encoding="utf-8",
                errors="replace",
                timeout=limit,
            )
        except subprocess.TimeoutExpired as exc:
            out = exc.stdout.decode("utf-8", "replace") if isinstance(exc.stdout, bytes) else exc.stdout or ""
            err = exc.stderr.decode("utf-8", "replace") if isinstance(exc.stderr, bytes) else exc.stderr or ""
            raise ScenarioTimeout(limit, out, err) from None
        prompts = json.loads(prompts_path.read_text(encoding="utf-8")) if prompts_path.exists() else []
        # No run may show a known secret (see secret_scan).
        secret_scan.check_run(done.stdout, done.stderr)
        return RunResult(done.returncode, done.stdout, done.stderr, prompts)
