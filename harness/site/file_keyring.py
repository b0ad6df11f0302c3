"""A keyring backend for tests that keeps its passwords in a JSON file.

Select it in a subprocess with keyring's own setting
``PYTHON_KEYRING_BACKEND=file_keyring.FileKeyring`` (this folder must be on
PYTHONPATH) and name the file with ``CORVANE_TEST_KEYRING_FILE``.  The file
holds ``{service: {username: password}}`` and is readable by its owner
only; several processes may share it.

``CORVANE_TEST_KEYRING_FAIL`` makes the store fail, for the paths where the
platform's credential store is out of order:

* ``error`` (or ``1``): every operation raises ``keyring.errors.KeyringError``;
* ``absent``: every operation raises ``keyring.errors.NoKeyringError``, as
  when no credential store exists at all.

keyring's own ``keyring.backends.fail.Keyring`` is the other way to have no
store.  Imported as a top-level module in subprocesses: it imports nothing
from its own package.
"""

from __future__ import annotations

import json
import os
from contextlib import contextmanager

if os.name == "nt":
    import msvcrt

    def _lock_exclusively(fd) -> None:
        # The first byte stands for the file; LK_LOCK gives up after ten
        # seconds, so it is asked again until the lock is held.
        while True:
            try:
                msvcrt.locking(fd, msvcrt.LK_LOCK, 1)
                return
            except OSError:
                continue
else:
    import fcntl

    def _lock_exclusively(fd) -> None:
        fcntl.flock(fd, fcntl.LOCK_EX)

from keyring import errors
from keyring.backend import KeyringBackend
from jaraco.classes import properties

FILE_VAR = "CORVANE_TEST_KEYRING_FILE"
FAIL_VAR = "CORVANE_TEST_KEYRING_FAIL"


class FileKeyring(KeyringBackend):
    """Passwords in the JSON file named by ``CORVANE_TEST_KEYRING_FILE``."""

    @properties.classproperty
    def priority(cls) -> float:
        # Viable only where a test asked for it; never chosen by accident.
        if not os.environ.get(FILE_VAR):
            raise RuntimeError(FILE_VAR + " is not set")
        return 20

    @property
    def path(self) -> str:
        path = os.environ.get(FILE_VAR)
        if not path:
            raise errors.KeyringError(FILE_VAR + " is not set")
        return path

    @staticmethod
    def _check_failure() -> None:
        mode = os.environ.get(FAIL_VAR, "").strip().lower()
        if mode in ("", "0"):
            return
        if mode == "absent":
            raise errors.NoKeyringError("no credential store (test setting)")
        raise errors.KeyringError("credential store failure (test setting)")

    @contextmanager
    def _locked(self):
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            _lock_exclusively(fd)
            yield fd
        finally:
            os.close(fd)

    @staticmethod
    def _load(fd) -> dict:
        os.lseek(fd, 0, os.SEEK_SET)
        data = b""
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
        return json.loads(data) if data.strip() else {}

    @staticmethod
    def _store(fd, entries: dict) -> None:
        data = json.dumps(entries, indent=1, sort_keys=True).encode("utf-8")
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, data)
        if os.name != "nt":  # Windows keeps the folder's access list
            os.fchmod(fd, 0o600)

    def get_password(self, service, username):
        self._check_failure()
        with self._locked() as fd:
            return self._load(fd).get(service, {}).get(username)

    def set_password(self, service, username, password):
        self._check_failure()
        with self._locked() as fd:
            entries = self._load(fd)
            entries.setdefault(service, {})[username] = password
            self._store(fd, entries)

    def delete_password(self, service, username):
        self._check_failure()
        with self._locked() as fd:
            entries = self._load(fd)
            if username not in entries.get(service, {}):
                raise errors.PasswordDeleteError("no such password")
            del entries[service][username]
            if not entries[service]:
                del entries[service]
            self._store(fd, entries)
