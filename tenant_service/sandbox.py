"""The operating system's walls around a code answer while it is checked.

A model's code is hostile input: the check runs it, so it runs where it can
reach nothing. On Linux that is a bubblewrap sandbox (``bwrap``, the
Debian package ``bubblewrap``):

- new user, PID, network, IPC, UTS and cgroup namespaces: no other process
  of the machine is visible or can be signalled, there is no network (not
  even the host's loopback or its abstract sockets), and it runs as an
  unprivileged user with no capabilities, unable to make namespaces of its
  own;
- a root of its own, made of read-only binds of the system's libraries
  (``/usr``), the interpreter and the environment the answers import from,
  with the folders of this system's own packages (which hold the login
  file) masked by empty ones; no home, no state folder, no host ``/tmp`` or
  ``/dev/shm``; a ``/proc`` of its own PID namespace and a minimal ``/dev``;
- one writable tmpfs of ``DISK_BYTES``, the answer's working folder;
- a seccomp filter (libseccomp, through ``pyseccomp``) refusing what no
  answer needs: new processes (threads stay allowed), ptrace and reading
  other processes' memory, process descriptors, mounts, namespaces,
  keyrings, bpf, perf events, io_uring, kernel modules, sockets other than
  ``AF_UNIX`` ones, and typing into a terminal;
- it ends with its parent, and with it its whole PID namespace.

Limits on memory, CPU time and file sizes are set by the checker before the
answer runs (``check_child.limit_resources``), hard limits which nothing in
the sandbox can raise again.

Where no such sandbox can be made (macOS, Windows, no ``bwrap``, a kernel or
container that forbids unprivileged user namespaces, no libseccomp), model
code is never run: ``mode()`` says so and the check reads the code without
running it.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
from pathlib import Path
from typing import Optional

CHILD = Path(__file__).resolve().parent / "check_child.py"
# Where things are inside the sandbox: a folder of its own, never one the
# environment may live under (a virtual environment in /tmp, say).
WORK = "/.corvane-check/work"
CHILD_INSIDE = "/.corvane-check/check_child.py"
# The writable tmpfs, the answer's folder and its home.
DISK_BYTES = 256 << 20
# The packages of this system whose folders hold credentials (the package's
# login file lives in its top-level folder): never visible inside.
_MASKED_PACKAGES = ("corvane", "tenant_service")

# Calls no answer needs, refused with EPERM. Names unknown to the running
# libseccomp (an older one) are left out.
_REFUSED_CALLS = (
    "ptrace", "process_vm_readv", "process_vm_writev", "kcmp",
    "pidfd_open", "pidfd_send_signal", "pidfd_getfd",
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig", "fsmount",
    "fspick", "mount_setattr",
    "unshare", "setns",
    "keyctl", "add_key", "request_key",
    "bpf", "perf_event_open", "userfaultfd",
    "io_uring_setup", "io_uring_enter", "io_uring_register",
    "open_by_handle_at", "name_to_handle_at",
    "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module",
    "acct", "swapon", "swapoff", "reboot", "syslog", "quotactl", "vhangup", "uselib", "iopl", "ioperm",
    "fanotify_init", "lookup_dcookie",
    "fork", "vfork", "execveat",
)
_CLONE_THREAD = 0x00010000
_AF_UNIX = 1
_TIOCSTI = 0x5412


def seccomp_program() -> bytes:
    """The compiled filter (classic BPF, as bwrap's ``--seccomp`` reads it).
    Raises ImportError or OSError where libseccomp cannot be loaded."""
    import pyseccomp as sc

    rules = sc.SyscallFilter(sc.ALLOW)
    refuse = sc.ERRNO(errno.EPERM)
    for name in _REFUSED_CALLS:
        try:
            rules.add_rule(refuse, name)
        except (ValueError, RuntimeError, OSError):
            pass  # not a call of this libseccomp or this architecture
    # A new thread is a clone with CLONE_THREAD; anything else is a process.
    rules.add_rule(refuse, "clone", sc.Arg(0, sc.MASKED_EQ, _CLONE_THREAD, 0))
    # clone3's flags are behind a pointer no filter can read: the C library
    # falls back to clone when it is missing.
    rules.add_rule(sc.ERRNO(errno.ENOSYS), "clone3")
    rules.add_rule(sc.ERRNO(errno.EAFNOSUPPORT), "socket", sc.Arg(0, sc.NE, _AF_UNIX))
    rules.add_rule(refuse, "ioctl", sc.Arg(1, sc.MASKED_EQ, 0xFFFFFFFF, _TIOCSTI))
    # execve stays allowed (bwrap starts the interpreter with it); a
    # program needs a new process first, which the filter refuses, or it
    # replaces the checker itself, which then gives no verdict.
    # libseccomp writes the program to a file descriptor.
    with tempfile.TemporaryFile() as out:
        rules.export_bpf(out)
        out.seek(0)
        return out.read()


def _roots(python: str) -> list:
    """Folders the interpreter and what it imports live in."""
    paths = {sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix,
             os.path.dirname(os.path.realpath(python))}
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        path = sysconfig.get_paths().get(key)
        if path:
            paths.add(path)
    paths = sorted(os.path.realpath(p) for p in paths if p and os.path.isdir(p))
    # Nothing of the system itself: /usr is bound whole.
    paths = [p for p in paths if not (p == "/usr" or p.startswith("/usr/"))]
    # A folder inside another bound one is bound with it.
    return [p for p in paths if not any(p != q and p.startswith(q + os.sep) for q in paths)]


def _masks() -> list:
    """The folders of this system's packages in the environment, which must
    not be visible inside."""
    import site

    found = set()
    sites = set(site.getsitepackages()) | {sysconfig.get_paths().get(k) for k in ("purelib", "platlib")}
    for folder in filter(None, sites):
        for name in _MASKED_PACKAGES:
            package = Path(folder) / name
            if package.is_dir():
                found.add(os.path.realpath(package))
    return sorted(found)


@functools.lru_cache(maxsize=None)
def _root_arguments(python: str) -> tuple:
    """bwrap's arguments that make the sandbox's root for ``python``: read
    once per interpreter (they read the file system and the environment's
    paths), the same for every check."""
    args = ["--ro-bind", "/usr", "/usr"]
    for top in ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"):
        if os.path.islink(top):
            args += ["--symlink", os.readlink(top), top]
        elif os.path.isdir(top):
            args += ["--ro-bind", top, top]
    for name in ("ld.so.cache", "localtime"):
        if os.path.exists("/etc/" + name):
            args += ["--ro-bind", "/etc/" + name, "/etc/" + name]
    roots = _roots(python)
    own = os.path.dirname(CHILD_INSIDE)
    if any(own == r or r.startswith(own + os.sep) for r in roots):
        raise OSError("the environment lies under the sandbox's own folder %s" % own)
    for root in roots:
        args += ["--ro-bind", root, root]
    for mask in _masks():
        args += ["--tmpfs", mask, "--remount-ro", mask]
    return tuple(args)


def command(python: str, seccomp_fd: int, env: Optional[dict] = None) -> list:
    """The bwrap command that runs the checker with ``python``, reading its
    filter from ``seccomp_fd``, with only the variables of ``env``."""
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        raise FileNotFoundError("bwrap")
    args = [bwrap, "--unshare-user", "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts",
            "--unshare-cgroup-try", "--disable-userns", "--uid", "65534", "--gid", "65534", "--cap-drop", "ALL",
            "--die-with-parent", "--new-session", "--clearenv", *_root_arguments(python),
            "--ro-bind", str(CHILD), CHILD_INSIDE,
            "--proc", "/proc", "--dev", "/dev",
            "--size", str(DISK_BYTES), "--tmpfs", WORK,
            "--chdir", WORK, "--seccomp", str(seccomp_fd)]
    for key, value in (env or {}).items():
        args += ["--setenv", key, value]
    return args


# bwrap's own process (PID 1 inside) gets nothing of the service's
# environment either: its keys would be in /proc/1/environ.
_BWRAP_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
_mode: Optional[tuple] = None
_program: bytes = b""
_lock = threading.Lock()


@contextlib.contextmanager
def _filter_fd():
    """The read end of a pipe holding the compiled filter, for bwrap to read;
    closed here once bwrap has it."""
    read, write = os.pipe()
    try:
        os.write(write, _program)  # far below a pipe's buffer
    finally:
        os.close(write)
    try:
        yield read
    finally:
        os.close(read)


def run_sandboxed(python: str, env: Optional[dict] = None, **popen) -> subprocess.Popen:
    """Starts the checker in the sandbox (``mode()`` must be ``sandbox``)."""
    with _filter_fd() as fd:
        args = command(python, fd, env) + [python, "-I", CHILD_INSIDE]
        return subprocess.Popen(args, pass_fds=(fd,), env=_BWRAP_ENV, **popen)


def mode(python: str = sys.executable) -> tuple:
    """``("sandbox", what)`` where answers run in the sandbox, or
    ``("read-only", why)`` where they are never run; found once, by running
    the interpreter in the sandbox."""
    global _mode, _program
    with _lock:
        if _mode is not None:
            return _mode
        if not sys.platform.startswith("linux"):
            _mode = ("read-only", "no sandbox on %s" % sys.platform)
        elif shutil.which("bwrap") is None:
            _mode = ("read-only", "bwrap (bubblewrap) is not installed")
        else:
            try:
                _program = seccomp_program()
            except (ImportError, OSError, RuntimeError) as error:
                _mode = ("read-only", "no seccomp filter (libseccomp through pyseccomp: %s)" % error)
        if _mode is None:
            _mode = _probe(python)
        return _mode


def _probe(python: str) -> tuple:
    probe = ("import os,socket\n"
             "assert os.getuid() == 65534 and os.getpid() < 10\n"
             "try:\n    os.fork()\nexcept PermissionError:\n    pass\nelse:\n    raise SystemExit(3)\n"
             "print('sandboxed')")
    try:
        with _filter_fd() as fd:
            done = subprocess.run(command(python, fd) + [python, "-I", "-c", probe], pass_fds=(fd,), env=_BWRAP_ENV,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as error:
        return ("read-only", "the sandbox cannot start (%s)" % error)
    if done.returncode != 0 or done.stdout.strip() != b"sandboxed":
        why = done.stderr.decode("utf-8", "replace").strip().splitlines()
        return ("read-only", "the sandbox cannot start (%s)" % (why[-1][:200] if why else "exit %d" % done.returncode))
    return ("sandbox", "bubblewrap: namespaces, a read-only root, a %d MiB tmpfs, seccomp" % (DISK_BYTES >> 20))


def force(value: Optional[tuple]) -> None:
    """Sets the mode (``("read-only", why)``), or forgets it (None) so that it
    is found again."""
    global _mode
    with _lock:
        _mode = value
