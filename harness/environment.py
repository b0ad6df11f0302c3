"""The environment of the child processes: what is dropped from the
surrounding one, and what a notebook kernel needs to reach the local tenant
service.

The kernel runs the installed package as it is; only its surroundings are
arranged: the service domain resolves to the local tenant service (the
resolver start-up hook of ``harness.site``), the service's locally made CA
is trusted (``REQUESTS_CA_BUNDLE``), and the credential key is kept in a
keyring file (``file_keyring``).
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from typing import Mapping, Optional

from .site import SITE_DIR

DOMAIN = "corvane.example"
KERNEL_NAME = "corvane-demo"
KERNEL_DISPLAY_NAME = "Python 3 (corvane demo)"
KEYRING_BACKEND = "file_keyring.FileKeyring"

# Variables that would change what a child process, a notebook server or a
# kernel does; they are dropped before ours are set.
_DROPPED = {
    "PYTHONPATH",
    "PYTHONSTARTUP",
    "PYTHONHOME",
    "PYTHONSAFEPATH",
    "PYTHON_KEYRING_BACKEND",
    "REQUESTS_CA_BUNDLE",
    "CURL_CA_BUNDLE",
    "SSL_CERT_FILE",
    "JUPYTER_PATH",
    "JUPYTER_CONFIG_DIR",
    "JUPYTER_CONFIG_PATH",
    "JUPYTER_DATA_DIR",
    "JUPYTER_RUNTIME_DIR",
    "JUPYTER_PLATFORM_DIRS",
    "IPYTHONDIR",
}
_DROPPED_LOWER = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}


def clean_environment(base: Mapping[str, str] = os.environ) -> dict:
    """``base`` without the variables above, the proxy settings and any
    ``CORVANE_TEST_*`` setting."""
    return {
        key: value
        for key, value in base.items()
        if key not in _DROPPED and key.lower() not in _DROPPED_LOWER and not key.startswith("CORVANE_TEST_")
    }


def kernel_environment(
    service_port: int,
    ca_pem: str,
    keyring_file: os.PathLike,
    *,
    domain: str = DOMAIN,
    package_site: Optional[os.PathLike] = None,
) -> dict:
    """What a kernel needs on top of the server's environment.

    ``package_site``, when given, is a folder holding a copy of the package
    that goes first on the path (a test runs a private copy, so that its
    credential file is its own).
    """
    path = [str(SITE_DIR)]
    if package_site is not None:
        path.insert(0, str(package_site))
    return {
        "PYTHONPATH": os.pathsep.join(path),
        "CORVANE_TEST_RESOLVE": "%s=127.0.0.1:%d" % (domain, service_port),
        "REQUESTS_CA_BUNDLE": str(ca_pem),
        "CURL_CA_BUNDLE": str(ca_pem),
        "PYTHON_KEYRING_BACKEND": KEYRING_BACKEND,
        "CORVANE_TEST_KEYRING_FILE": str(keyring_file),
    }


def write_kernel_spec(
    data_dir: os.PathLike,
    env: Mapping[str, str],
    *,
    python: str = sys.executable,
    name: str = KERNEL_NAME,
    display_name: str = KERNEL_DISPLAY_NAME,
) -> Path:
    """A kernelspec ``name`` under ``data_dir``/kernels; returns its folder."""
    folder = Path(data_dir) / "kernels" / name
    folder.mkdir(parents=True, exist_ok=True)
    kernelspec = {
        "argv": [python, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": display_name,
        "language": "python",
        "env": dict(env),
        "metadata": {"debugger": False},
    }
    (folder / "kernel.json").write_text(json.dumps(kernelspec, indent=1), encoding="utf-8")
    return folder


def short_folder(prefix: str) -> Path:
    """A new folder of a short path for programs that make Unix sockets in
    their temporary or data folders (chromium's process lock, VS Code's IPC):
    a socket's path has at most 107 bytes, and a test's own temporary folder
    can be longer than that. Under /tmp where there is one; the caller
    removes it."""
    import tempfile

    short_root = "/tmp" if os.path.isdir("/tmp") and os.access("/tmp", os.W_OK) else None
    return Path(tempfile.mkdtemp(prefix=prefix, dir=short_root))
