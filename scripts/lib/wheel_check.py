"""Checks of a built wheel, for scripts/release.py (and the sdist's requirements,
for the matrix's sdist row).

    python wheel_check.py files WHEEL    its files, sorted, one a line (no
                                         folders, no .dist-info)
    python wheel_check.py needed WHEEL   the libraries its modules need
                                         (readelf's NEEDED), on one line; ends
                                         with an error when a module exports
                                         more than its PyInit_<name>
    python wheel_check.py licenses FILE LICENCE...
                                         FILE (a wheel, under .dist-info/licenses/,
                                         or the sdist) holds every LICENCE, and its
                                         metadata the licence expression of
                                         pyproject.toml (a wheel's may be extended
                                         with " AND ...")
    python wheel_check.py windows WHEEL ALLOWED CREDENTIAL_MODULES
                                         the DLLs its five modules import, on one
                                         line; ends with an error when a module
                                         exports more than its PyInit_<name> or
                                         imports a DLL outside ALLOWED (patterns,
                                         separated by spaces; CREDENTIAL_MODULES
                                         may import ADVAPI32 too)
"""

import email
import fnmatch
import re
import subprocess
import sys
import tarfile
import tempfile
import tomllib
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


def licenses(path, *wanted):
    expression = tomllib.load(open("pyproject.toml", "rb"))["project"]["license"]
    if path.endswith(".whl"):
        z = zipfile.ZipFile(path)
        names = z.namelist()
        info = next(n.split("/")[0] for n in names if re.match(r"[^/]+\.dist-info/METADATA$", n))
        have = {n[len(info) + len("/licenses/"):] for n in names if n.startswith(info + "/licenses/")}
        metadata = z.read(f"{info}/METADATA").decode()
    else:
        t = tarfile.open(path)
        names = t.getnames()
        top = names[0].split("/")[0]
        have = {n[len(top) + 1:] for n in names}
        metadata = t.extractfile(f"{top}/PKG-INFO").read().decode()
    missing = [w for w in wanted if w not in have]
    if missing:
        sys.exit(f"{path}: no {', '.join(missing)}")
    got = email.message_from_string(metadata).get("License-Expression")
    if got != expression and not (path.endswith(".whl") and (got or "").startswith(expression + " AND ")):
        sys.exit(f"{path}: License-Expression {got!r}, pyproject.toml says {expression!r}")


def windows(wheel, allowed, credential_modules):
    import pefile

    allowed, credential_modules = allowed.split(), credential_modules.split()
    z = zipfile.ZipFile(wheel)
    modules = [n for n in z.namelist() if n.endswith(".pyd")]
    if len(modules) != 5:
        sys.exit(f"{len(modules)} modules in the wheel: {modules}")
    dlls = set()
    for n in modules:
        pe = pefile.PE(data=z.read(n))
        name = n.rsplit("/", 1)[-1].split(".")[0]
        exported = {e.name.decode() for e in getattr(pe, "DIRECTORY_ENTRY_EXPORT", None).symbols if e.name}
        if exported != {"PyInit_" + name}:
            sys.exit(f"{n} exports {sorted(exported)[:5]}")
        imported = {i.dll.decode().lower() for i in pe.DIRECTORY_ENTRY_IMPORT}
        its_own = allowed + (["advapi32.dll"] if name in credential_modules else [])
        outside = sorted(d for d in imported if not any(fnmatch.fnmatch(d, a) for a in its_own))
        if outside:
            sys.exit(f"{n} needs {outside}")
        dlls |= imported
    print(" ".join(sorted(dlls)))


def requirements(sdist):
    """The run-time requirements of the sdist's metadata (no extras)."""
    t = tarfile.open(sdist)
    info = email.message_from_bytes(t.extractfile(t.getnames()[0].split("/")[0] + "/PKG-INFO").read())
    return [r for r in info.get_all("Requires-Dist") if "extra ==" not in r]


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    {"files": files, "needed": needed, "licenses": licenses, "windows": windows}[command](*args)
