"""Installs the Debian packages the Python scripts need (scripts/release.py,
the matrix's wine rows); the shell scripts have scripts/lib/debian.sh, which
takes the same lock.

    need_debian_packages("corvane release", ["cmake", ...])

Installs, through apt-get, those of the packages that are not installed; as
root directly, else through sudo. Without either it names the missing
packages and ends the program (status 1). The first argument is how the
messages begin.
"""

import fcntl
import os
import shutil
import subprocess
import sys


def installed(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return "install ok installed" in done.stdout


def need_debian_packages(who, packages):
    missing = [p for p in packages if not installed(p)]
    if not missing:
        return
    as_root = []
    if os.getuid() != 0:
        if not shutil.which("sudo"):
            sys.exit(f"{who}: please install these Debian packages first: {' '.join(missing)}")
        as_root = ["sudo"]
    # The scripts may run at once (scripts/test runs several): one apt-get at a
    # time, through a lock; what another installed meanwhile is not asked for.
    with open(os.path.join(os.environ.get("TMPDIR") or "/tmp", "corvane-apt.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        still = [p for p in missing if not installed(p)]
        if not still:
            return
        print(f"{who}: installing {' '.join(still)}", file=sys.stderr)
        subprocess.run([*as_root, "apt-get", "update", "-qq"], check=True)
        subprocess.run([*as_root, "apt-get", "install", "-y", "-qq", *still], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
