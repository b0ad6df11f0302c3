"""The macOS wheels of scripts/release.py: one wheel per architecture, x86_64
and arm64, cross-compiled here by zig for macOS 11 with its libc++ linked
statically and libsodium built by the same compiler, linked statically: the
modules need nothing but libSystem.

Two wheels rather than one universal2: pip on a Mac takes the wheel of its
own architecture (a universal2 one carries the other half for nothing), and
each binary is checked and tagged on its own. macOS 11 is the oldest system
zig targets, and the first one on arm64.

macOS cannot run here: what is checked is what the files say (see check and
the README)."""

import os

from .common import (PYTHON, ROOT, VENV, WORK, build_wheel, checked, fail, into_dist, output, toolchain_file,
                     write_script, zig_wrappers)

MINIMUM = "11.0"


def llvm_tool(name):
    return f"{output('llvm-config', '--bindir')}/{name}"


def toolchain(arch):
    folder = WORK / f"toolchain-macos-{arch}"
    zig_wrappers(folder, f"{'aarch64' if arch == 'arm64' else arch}-macos.{MINIMUM}")
    # CMake's Darwin rules link a module with -bundle, which zig cannot make;
    # a dylib loads the same way (the interpreter dlopens it), its interpreter
    # symbols left to the loader (-undefined dynamic_lookup).
    (folder / "rules.cmake").write_text('set(CMAKE_SHARED_MODULE_CREATE_C_FLAGS "-shared")\n'
                                        'set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")\n')
    toolchain_file(folder, "Darwin", arch, f"""\
# The compiler checks link optimised, as the modules do: zig builds the
# target's runtime once (see scripts/release_platforms/linux.py).
set(CMAKE_C_FLAGS_INIT "-O2")
set(CMAKE_CXX_FLAGS_INIT "-O2")
# zig brings the macOS headers and libSystem; its -target sets the
# architecture and the minimum system: no SDK, no -arch, no -isysroot.
set(CMAKE_OSX_SYSROOT "/" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_USER_MAKE_RULES_OVERRIDE "{folder}/rules.cmake")
# CMake asks for install_name_tool on Darwin when a second language (C,
# for libsodium) is enabled; LLVM's stands in (no install step changes the
# modules: they name no library path to rewrite).
set(CMAKE_INSTALL_NAME_TOOL "{llvm_tool('llvm-install-name-tool')}" CACHE FILEPATH "")
# zig's linker for macOS exports every global symbol (it has no export
# list): the statically linked libc++'s weak operator new/delete would be
# exported, so each module carries its own, hidden.
set(CORVANE_OWN_NEW_DELETE ON CACHE BOOL "")
""")


def wheel(arch):
    """The macosx_11_0_<ARCH> wheel, into dist/."""
    toolchain(arch)
    built = build_wheel(f"macos-{arch}", f"macosx-{MINIMUM}-{arch}")
    tag = f"macosx_{MINIMUM.replace('.', '_')}_{arch}"
    if not built.name.endswith(f"-{tag}.whl"):
        fail(f"{built.name} is not {tag}")
    into_dist(built, move=False)


def check(wheel):
    """Read from the Mach-O files themselves: the architecture and minimum
    system of every module match the wheel's tag; each module needs libSystem
    alone and exports PyInit_<name> and no other symbol of its code; the arm64
    modules carry a valid (ad hoc) code signature, without which macOS on
    arm64 does not load them; delocate finds no library to bundle."""
    # delocate reads load commands with otool: LLVM's, which knows no -m
    # (member names of archives, of which a wheel has none).
    tools = WORK / "macos-tools"
    tools.mkdir(parents=True, exist_ok=True)
    write_script(tools / "otool", '#!/bin/bash\nargs=(); for a in "$@"; do [ "$a" = -m ] || args+=("$a"); done\n'
                                  f'exec "{llvm_tool("llvm-otool")}" "${{args[@]}}"\n')
    deps = checked([VENV / "bin/delocate-listdeps", "--all", wheel], f"delocate-listdeps failed on {wheel.name}",
                   env=dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}"))
    if any(d and d != "/usr/lib/libSystem.B.dylib" for d in deps.splitlines()):
        fail(f"{wheel.name} needs {deps}")
    checked([PYTHON, ROOT / "scripts/check_macho.py", wheel], f"{wheel.name} fails the check above", stdout=None)
