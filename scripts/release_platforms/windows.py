"""The Windows wheel of scripts/release.py: cp37-abi3-win_amd64,
cross-compiled here by zig for x86_64-windows-gnu.

- python3.dll's import library is made from the stable-ABI export list
  (python3.def of the crate python3-dll-a) by `zig dlltool`: the modules
  import from python3.dll alone, so one file serves every CPython >= 3.7.
- The headers, Windows pyconfig.h among them, are those of Windows CPython
  of the build interpreter's version (CMake's FindPython takes no others),
  under Py_LIMITED_API=0x03070000 as on Linux; abi3audit checks that the
  modules name nothing beyond 3.7's stable ABI.
- libc++ and libsodium (Debian's source, as for Linux) are linked in
  statically: the modules need python3.dll, the Universal C Runtime
  (api-ms-win-crt-*), KERNEL32 and, where the credential code is,
  ADVAPI32 (the random source of libsodium and the key file's access
  list), all part of Windows.
- The wheel carries the licence of the mingw-w64 runtime parts linked into
  each module, beside those every wheel carries."""

import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

import matrix

from .common import (PYTHON, ROOT, VENV, WORK, add_licenses, build_wheel, checked, fail, into_dist, output, run,
                     site_packages, toolchain_file, write_script, zig_wrappers)

# The DLLs a module may import: part of every Windows 10 and later (the
# Universal C Runtime also of older ones with its update), and python3.dll;
# ADVAPI32 for the two modules with the credential code (libsodium's random
# source, the key file's access list).
ALLOWED_DLLS = "python3.dll kernel32.dll api-ms-win-crt-*.dll"
CREDENTIAL_MODULES = "account_login authentication"
# Windows pyconfig.h defines MS_WIN64 for MSVC only (SODIUM_STATIC, which
# keeps libsodium's headers from asking for dllimport, comes with its CMake
# target). -O2: the compiler checks link optimised, as the modules do, so
# that zig builds the target's runtime once (see linux.py).
FLAGS = "-O2 -DMS_WIN64"
DLL_CRATE = "python3-dll-a-0.2.15"


def interpreter_files(folder, dlltool):
    """Windows CPython's headers (FOLDER/include) and python3.dll's import
    library (FOLDER/libpython3.dll.a), of the build interpreter's version;
    made again only for another version."""
    version = output(PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])")
    name = re.compile(rf"cpython-{re.escape(version)}\.[0-9]*-windows-x86_64\.jar")
    jars = [d for d in matrix.downloads() if name.fullmatch(d)]
    if not jars:
        fail(f"no Windows headers of CPython {version} among the downloads of scripts/matrix.toml")
    jar, complete = jars[0], folder / ".complete"
    if complete.exists() and complete.read_text().strip() == jar:
        return
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    prefix = "org/bytedeco/cpython/windows-x86_64/include/"
    with zipfile.ZipFile(matrix.fetch_pinned(jar)) as z:
        for member in z.namelist():
            if member.startswith(prefix) and not member.endswith("/"):
                target = folder / "include" / member[len(prefix):]
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(z.read(member))
    with tarfile.open(matrix.fetch_pinned(f"{DLL_CRATE}.crate")) as t:
        (folder / "python3.def").write_bytes(t.extractfile(f"{DLL_CRATE}/src/python3.def").read())
    run(dlltool, "-m", "i386:x86-64", "-d", "python3.def", "-D", "python3.dll", "-l", "libpython3.dll.a", cwd=folder)
    complete.write_text(jar + "\n")


def toolchain(arch):
    folder = WORK / f"toolchain-windows-{arch}"
    zig_wrappers(folder, "x86_64-windows-gnu")
    write_script(folder / "dlltool", f'#!/bin/sh\nexec "{PYTHON}" -m ziglang dlltool "$@"\n')
    py = folder / "python"
    interpreter_files(py, folder / "dlltool")
    # The headers must describe the 64-bit interpreter: Py_ssize_t as wide
    # as a pointer, long 32 bits as in MSVC.
    (folder / "check-headers.cpp").write_text(
        "#include <Python.h>\nstatic_assert(sizeof(Py_ssize_t) == 8 && SIZEOF_VOID_P == 8 && SIZEOF_LONG == 4"
        " && sizeof(long) == 4, \"\");\n")
    checked([folder / "c++", *FLAGS.split(), "-DPy_LIMITED_API=0x03070000", f"-I{py}/include", "-c",
             "-o", folder / "check-headers.obj", folder / "check-headers.cpp"],
            "the Windows headers do not describe 64-bit CPython", stdout=None)
    toolchain_file(folder, "Windows", "AMD64", f"""\
set(CMAKE_C_FLAGS_INIT "{FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "{FLAGS}")
# The interpreter running the build is this machine's; the module is built
# against Windows CPython's headers and python3.dll.
set(Python_INCLUDE_DIR "{py}/include" CACHE PATH "" FORCE)
set(Python_LIBRARY "{py}/libpython3.dll.a" CACHE FILEPATH "" FORCE)
set(Python_SABI_LIBRARY "{py}/libpython3.dll.a" CACHE FILEPATH "" FORCE)
""")


def wheel(arch):
    """The cp37-abi3-win_ARCH wheel, into dist/."""
    toolchain(arch)
    built = build_wheel(f"windows-{arch}", f"win-{arch}")
    if not built.name.endswith(f"-cp37-abi3-win_{arch}.whl"):
        fail(f"{built.name} is not cp37-abi3-win_{arch}")
    # The mingw-w64 runtime's start-up and support code is linked into each
    # module; its licence asks for its notice with the binary (zig's copy).
    # (From outside the checkout: add_licenses files it as licenses/<name>.)
    with tempfile.TemporaryDirectory() as notice:
        copy = Path(notice) / "mingw-w64-runtime.txt"
        shutil.copy(site_packages() / "ziglang/lib/libc/mingw/COPYING", copy)
        add_licenses(built, [copy], also="ZPL-2.1")
    into_dist(built)


def check(wheel):
    """Exports (PyInit_<name> alone), imported DLLs (ALLOWED_DLLS) and
    delvewheel's view of the wheel (scripts/release.py runs abi3audit on every
    wheel)."""
    needed = checked([PYTHON, "scripts/lib/wheel_check.py", "windows", wheel, ALLOWED_DLLS, CREDENTIAL_MODULES],
                     f"{wheel.name} fails the check above")
    # delvewheel finds nothing to bundle: every DLL named is Windows' own or
    # the interpreter's.
    shown = subprocess.run([str(VENV / "bin/delvewheel"), "show", str(wheel)], cwd=ROOT, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if shown.returncode:
        sys.stderr.write(shown.stdout)
        fail(f"delvewheel show failed for {wheel.name}")
    lines = shown.stdout.splitlines()
    copied = [lines[i + 1].split()[:1] for i, line in enumerate(lines[:-1]) if "will be copied into the wheel" in line]
    if copied != [["None"]] or "not found" in shown.stdout.lower():
        sys.stderr.write(shown.stdout)
        fail(f"delvewheel would bundle or cannot find DLLs of {wheel.name}")
    print(f"{wheel.name}: exports PyInit_<name> alone; needs: {needed}", flush=True)
