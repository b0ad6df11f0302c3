"""The servers the demo and the browser tests start, as child processes on
127.0.0.1: the local tenant service (``TenantServiceProcess``) and a
notebook server (``NotebookServer``: the classic Notebook 6.5, JupyterLab 4
or Notebook 7).  Both are a ``ChildProcess``: started in a session of their
own, ready when their own check says so, ended with their whole process
group; context managers.
"""

from __future__ import annotations

import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Callable, Mapping, Optional, Sequence

from . import REPO
from .demo import DEMO_PASSWORD, DEMO_USER
from .environment import KERNEL_NAME, clean_environment, write_kernel_spec

FRONT_ENDS = ("lab", "notebook", "classic")
START_TIMEOUT = 60.0
STOP_TIMEOUT = 15.0


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_is_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        # As the server binds: a port held only by closed connections of an
        # earlier run is free.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def wait_for(condition: Callable, timeout: float, what: str, alive: Optional[Callable] = None, interval: float = 0.1):
    """``condition()``'s first true result, checked every ``interval``
    seconds; TimeoutError after ``timeout``, RuntimeError as soon as
    ``alive()`` is false."""
    deadline = time.monotonic() + timeout
    while True:
        if alive is not None and not alive():
            raise RuntimeError("%s: the process ended early" % what)
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError("%s: not ready within %s s" % (what, timeout))
        time.sleep(interval)


def processes_mentioning(text: str) -> list:
    """Ids of this user's processes whose command line holds ``text``."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if entry.stat().st_uid != os.getuid():
                continue
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if text in cmdline:
            found.append(int(entry.name))
    return found


class ChildProcess:
    """A server run as a child process that leads a process group of its own.

    A subclass names its ``what`` (for messages), gives ``_launch()`` (the
    ``subprocess.Popen``; ``_popen`` starts it in a session of its own with
    no standard input) and ``_ready()``; ``stop()`` ends the group (SIGTERM,
    then SIGKILL) and calls ``_stopping()`` before and ``_stopped()`` after.
    """

    what = "child process"

    process: Optional[subprocess.Popen] = None

    def _launch(self) -> subprocess.Popen:
        raise NotImplementedError

    def _ready(self):
        raise NotImplementedError

    def _stopping(self) -> None:
        pass

    def _stopped(self) -> None:
        pass

    @staticmethod
    def _popen(command: Sequence[str], *, cwd, env: Mapping[str, str], stdout, stderr, stdin=subprocess.DEVNULL
               ) -> subprocess.Popen:
        return subprocess.Popen(
            list(command),
            cwd=cwd,
            env=dict(env),
            stdin=stdin,
            stdout=stdout,
            stderr=stderr,
            start_new_session=True,
        )

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def start(self, timeout: float = START_TIMEOUT):
        self.process = self._launch()
        try:
            wait_for(self._ready, timeout, self.what, alive=lambda: self.process.poll() is None)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self.process is None:
            return
        try:
            if self.process.poll() is None:
                self._stopping()
            end_process_group(self.process)
        finally:
            self.process = None
            self._stopped()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()


def end_process_group(process: subprocess.Popen, timeout: float = STOP_TIMEOUT) -> None:
    """SIGTERM, then SIGKILL, to the process's own group (it leads one)."""
    if process.poll() is not None:
        return
    for signum in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, signum)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout)
            return
        except subprocess.TimeoutExpired:
            continue


def _jupyter_search_paths(python: str) -> tuple:
    """Data and config folders of the interpreter's own prefixes.

    A virtual environment made with --system-site-packages imports the
    widget extension from the base installation, but Jupyter only looks in
    the environment's own prefix for its files; the base prefix is added.
    """
    probe = (
        "import json, sys, sysconfig\n"
        "base = sysconfig.get_paths(vars={'base': sys.base_prefix, 'platbase': sys.base_prefix})['purelib']\n"
        "print(json.dumps([sys.prefix] + ([sys.base_prefix] if base in sys.path else [])))\n"
    )
    prefixes = json.loads(subprocess.run([python, "-c", probe], capture_output=True, text=True, check=True).stdout)
    data, config = [], []
    for prefix in dict.fromkeys(prefixes):
        data.append(os.path.join(prefix, "share", "jupyter"))
        config.append(os.path.join(prefix, "etc", "jupyter"))
    return data, config


class NotebookServer(ChildProcess):
    """A notebook server on 127.0.0.1 serving ``notebook_dir``: the classic
    Notebook 6.5 (``front_end="classic"``), JupyterLab 4 (``"lab"``) or
    Notebook 7 (``"notebook"``), run by ``python``.  ``expose_app`` makes
    JupyterLab and Notebook 7 show their application object to the page as
    ``window.jupyterapp`` (the browser tests read the notebook through it).

    Its Jupyter folders (config, data, runtime) live under ``root`` so that
    nothing of the user's own Jupyter setup applies; the kernelspec
    ``KERNEL_NAME`` is written there with ``kernel_env``.  On stop its
    kernels are ended too.
    """

    what = "notebook server"

    def __init__(
        self,
        root: os.PathLike,
        notebook_dir: os.PathLike,
        kernel_env: Mapping[str, str],
        *,
        port: Optional[int] = None,
        python: str = sys.executable,
        token: Optional[str] = None,
        front_end: str = "classic",
        expose_app: bool = False,
    ):
        if front_end not in FRONT_ENDS:
            raise ValueError("front_end must be one of %s" % ", ".join(FRONT_ENDS))
        self.front_end = front_end
        self.expose_app = expose_app
        self.root = Path(root)
        self.notebook_dir = Path(notebook_dir)
        self.kernel_env = dict(kernel_env)
        self.port = port or free_port()
        self.python = python
        self.token = token or secrets.token_hex(24)
        self.config_dir = self.root / "config"
        self.data_dir = self.root / "data"
        self.runtime_dir = self.root / "runtime"
        self.log_path = self.root / "notebook-server.log"
        self._log = None

    def url(self, path: str = "/tree", with_token: bool = True) -> str:
        url = "http://127.0.0.1:%d%s" % (self.port, path)
        return url + ("?token=" + self.token if with_token else "")

    def notebook_url(self, name: str) -> str:
        prefix = "/lab/tree/" if self.front_end == "lab" else "/notebooks/"
        return self.url(prefix + urllib.request.quote(name))

    def _command(self) -> list:
        common = ["--no-browser", "--ip=127.0.0.1", "--port=%d" % self.port, "--port-retries=0"]
        if os.geteuid() == 0:
            common.append("--allow-root")
        if self.front_end == "classic":
            return [self.python, "-m", "notebook", *common,
                    "--notebook-dir=%s" % self.notebook_dir,
                    "--NotebookApp.password=",
                    "--NotebookApp.show_banner=False",
                    "--MappingKernelManager.default_kernel_name=%s" % KERNEL_NAME]
        lab = self.front_end == "lab"
        app = "LabApp" if lab else "JupyterNotebookApp"
        command = [self.python, "-m", "jupyterlab" if lab else "notebook", *common,
                   "--ServerApp.root_dir=%s" % self.notebook_dir,
                   "--MappingKernelManager.default_kernel_name=%s" % KERNEL_NAME]
        if lab:
            # Nothing from the network: no news, no update check.
            command += ["--LabApp.news_url=None", "--LabApp.check_for_updates_class=jupyterlab.NeverCheckForUpdate"]
        if self.expose_app:
            command.append("--%s.expose_app_in_browser=True" % app)
        return command

    def api(self, path: str, method: str = "GET", timeout: float = 10.0):
        request = urllib.request.Request(
            self.url(path, with_token=False),
            method=method,
            headers={"Authorization": "token " + self.token},
        )
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            body = answer.read()
        return json.loads(body) if body else None

    def _ready(self):
        try:
            return self.api("/api/status", timeout=2.0) is not None
        except (urllib.error.URLError, OSError, ValueError):
            return False

    def _launch(self) -> subprocess.Popen:
        for folder in (self.config_dir, self.data_dir, self.runtime_dir, self.notebook_dir):
            folder.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.chmod(0o700)
        if self.front_end != "classic":
            self._no_news_question()
        write_kernel_spec(self.data_dir, self.kernel_env, python=self.python)
        data_paths, config_paths = _jupyter_search_paths(self.python)
        env = clean_environment()
        env.update(
            JUPYTER_CONFIG_DIR=str(self.config_dir),
            JUPYTER_DATA_DIR=str(self.data_dir),
            JUPYTER_RUNTIME_DIR=str(self.runtime_dir),
            JUPYTER_PATH=os.pathsep.join([str(self.data_dir)] + data_paths),
            JUPYTER_CONFIG_PATH=os.pathsep.join([str(self.config_dir)] + config_paths),
            IPYTHONDIR=str(self.root / "ipython"),
            PYTHONDONTWRITEBYTECODE="1",
            # Read by the server in place of --NotebookApp.token, which
            # would show the token to every local user in the process list.
            JUPYTER_TOKEN=self.token,
        )
        self._log = open(self.log_path, "ab")
        return self._popen(self._command(), cwd=self.notebook_dir, env=env, stdout=self._log, stderr=subprocess.STDOUT)

    def _no_news_question(self) -> None:
        """JupyterLab and Notebook 7 ask at their first start whether to
        fetch Jupyter's news, in a pop-up over the notebook: answered "no"
        in this server's own settings (a choice made later in the settings
        editor is kept)."""
        settings = (self.config_dir / "lab" / "user-settings" / "@jupyterlab" / "apputils-extension"
                    / "notification.jupyterlab-settings")
        if not settings.exists():
            settings.parent.mkdir(parents=True, exist_ok=True)
            settings.write_text(json.dumps({"fetchNews": "false"}), encoding="utf-8")

    def log_text(self) -> str:
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def _stopping(self) -> None:
        # Kernels first, through the server, so that they end cleanly.
        try:
            for kernel in self.api("/api/kernels", timeout=5.0) or []:
                self.api("/api/kernels/" + kernel["id"], method="DELETE", timeout=STOP_TIMEOUT)
        except (urllib.error.URLError, OSError, ValueError):
            pass

    def _stopped(self) -> None:
        # A kernel the server could not end runs in a session of its own; it
        # is found by its connection file, which lies in our runtime folder.
        for pid in processes_mentioning(str(self.runtime_dir) + os.sep):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self._log is not None:
            self._log.close()
            self._log = None


class TenantServiceProcess(ChildProcess):
    """The local tenant service (``python -m tenant_service``) with the
    ``users`` given as (email, password), by default the demo account; its CA and signing key are kept in
    ``state_dir`` so that stored tokens and trust survive a restart.  Once
    started, ``port`` and ``ca_pem`` say where it listens and whom to trust.
    """

    what = "tenant service"

    def __init__(
        self,
        state_dir: os.PathLike,
        *,
        users: Sequence[tuple] = ((DEMO_USER, DEMO_PASSWORD),),
        engine: str = "offline",
        model: Optional[str] = None,
        python: str = sys.executable,
    ):
        self.state_dir = Path(state_dir)
        self.users = list(users)
        self.engine = engine
        self.model = model
        self.python = python
        self.port: Optional[int] = None
        self.ca_pem: Optional[str] = None
        self.log_path = self.state_dir / "tenant-service.log"

    def _launch(self) -> subprocess.Popen:
        self.state_dir.mkdir(parents=True, exist_ok=True)
        # The accounts go in on standard input: a password in the arguments
        # would be in every local user's process list.
        command = [self.python, "-m", "tenant_service", "--state-dir", str(self.state_dir), "--engine", self.engine,
                   "--accounts", "-"]
        if self.model:
            command += ["--model", self.model]
        env = clean_environment()
        env["PYTHONPATH"] = str(REPO)
        with open(self.log_path, "ab") as log:
            process = self._popen(command, cwd=self.state_dir, env=env, stdout=subprocess.PIPE, stderr=log,
                                  stdin=subprocess.PIPE)
        process.stdin.write(json.dumps({"users": dict(self.users)}).encode("utf-8"))
        process.stdin.close()
        threading.Thread(target=self._read_facts, args=(process,), daemon=True).start()
        return process

    def _ready(self):
        return self.port and self.ca_pem

    def _read_facts(self, process: subprocess.Popen) -> None:
        # The service prints "port=N" and "ca_pem=PATH" once it listens.
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").strip()
            key, _, value = line.partition("=")
            if key == "port":
                self.port = int(value)
            elif key == "ca_pem":
                self.ca_pem = value
