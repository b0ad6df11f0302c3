"""The Linux wheels of scripts/release.py: one manylinux wheel per
architecture, compiled by zig for glibc 2.17 with its libc++ linked
statically, and libsodium compiled by the same compiler and linked statically:
the modules need nothing of the system but glibc 2.17. `auditwheel` checks
that and names the wheels manylinux_2_17."""

import re
import subprocess
import sys

from .common import PYTHON, VENV, WORK, build_wheel, checked, fail, into_dist, output, toolchain_file, zig_wrappers

GLIBC = "2.17"
# The libraries a module may need: glibc's own.
ALLOWED = re.compile(r"libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-.*")


def toolchain(arch):
    folder = WORK / f"toolchain-linux-{arch}"
    zig_wrappers(folder, f"{arch}-linux-gnu.{GLIBC}")
    toolchain_file(folder, "Linux", arch, f"""\
# zig builds the target's runtime (compiler-rt, libunwind, libc++) for the
# code-generation options of a link: CMake's compiler checks link with
# these, as the modules do (the build type's -O3 comes after), so that the
# runtime is built once, not once for the checks and again for the modules.
set(CMAKE_C_FLAGS_INIT "-O2 -fPIC")
set(CMAKE_CXX_FLAGS_INIT "-O2 -fPIC")
# libc++ and libsodium are linked in statically: their symbols stay inside
# the module, which exports its PyInit_<name> alone.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--version-script={folder}/exports.map")
""")
    (folder / "exports.map").write_text("{\n  global: PyInit_*;\n  local: *;\n};\n")


def wheel(arch):
    """The manylinux_2_17 wheel of ARCH, into dist/."""
    name = f"linux-{arch}"
    toolchain(arch)
    built = build_wheel(name, f"linux-{arch}")
    out = built.parent
    # --plat auto: auditwheel names only the host's architecture otherwise. The
    # tag it reaches is checked instead.
    with open(out / "repair.log", "w") as log:
        repaired = subprocess.run([str(VENV / "bin/auditwheel"), "repair", "--plat", "auto", "-w",
                                   str(out / "repaired"), str(built)], stdout=log, stderr=subprocess.STDOUT)
    if repaired.returncode:
        sys.stderr.write((out / "repair.log").read_text())
        sys.exit(1)
    (result,) = (out / "repaired").glob("corvane-*.whl")
    tag = f"manylinux_{GLIBC.replace('.', '_')}_{arch}"
    if not result.name.endswith(f"{tag}.whl"):
        fail(f"{result.name} is not {tag}")
    into_dist(result)


def check(wheel):
    """The tag auditwheel gives; nothing but glibc's own libraries needed
    (libsodium and libc++ are inside); each module exports its PyInit_<name>
    alone."""
    shown = " ".join(output(VENV / "bin/auditwheel", "show", wheel).splitlines())
    tags = re.findall(r'"manylinux_[^"]*"', shown)
    needed = checked([PYTHON, "scripts/lib/wheel_check.py", "needed", wheel],
                     f"{wheel.name} fails the check above")
    for library in needed.split():
        if not ALLOWED.fullmatch(library):
            fail(f"{wheel.name} needs {library}")
    print(f"{wheel.name}: auditwheel: {tags[0] if tags else ''}; needs: {needed}", flush=True)
