"""Checks of a built wheel, for scripts/release.

    python wheel_check.py files WHEEL    its files, sorted, one a line (no
                                         folders, no .dist-info)
    python wheel_check.py needed WHEEL   the libraries its modules need
                                         (readelf's NEEDED), on one line; ends
                                         with an error when a module exports
                                         more than its PyInit_<name>
"""

import subprocess
import sys
import tempfile
import zipfile


def files(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    print("\n".join(sorted(n for n in names if ".dist-info/" not in n and not n.endswith("/"))))


def needed(wheel):
    with tempfile.TemporaryDirectory() as d:
        z = zipfile.ZipFile(wheel)
        z.extractall(d)
        libs = set()
        for n in z.namelist():
            if n.endswith(".so"):
                out = subprocess.run(["readelf", "-d", f"{d}/{n}"], capture_output=True, text=True, check=True).stdout
                libs |= {l.split("[")[1].rstrip("]") for l in out.splitlines() if "(NEEDED)" in l}
                # The statically linked libraries export nothing: PyInit_<name> alone.
                out = subprocess.run(["nm", "-D", "--defined-only", f"{d}/{n}"],
                                     capture_output=True, text=True, check=True).stdout
                exported = {l.split()[-1] for l in out.splitlines() if l.strip()}
                if exported != {"PyInit_" + n.rsplit("/", 1)[-1].split(".")[0]}:
                    sys.exit(f"{n} exports {sorted(exported)[:5]}")
        print(" ".join(sorted(libs)))


if __name__ == "__main__":
    command, wheel = sys.argv[1:]
    {"files": files, "needed": needed}[command](wheel)
