"""What every platform of scripts/release.py shares: the paths of the release
(ROOT the checkout, WORK build/release, VENV the toolchain's venv), the -C
settings of the command line, running tools, zig's compiler wrappers,
libsodium's source, the wheel build and the licence files."""

import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import add_licenses as _add_licenses  # scripts/lib/, on the path of scripts/release.py

ROOT = Path(__file__).resolve().parent.parent.parent
WORK = ROOT / "build" / "release"
VENV = WORK / "venv"
PYTHON = VENV / "bin" / "python"
# The source package libsodium is built from (Debian's, signature-checked by apt).
SODIUM_SUITE = "trixie"
# The -C settings of the command line, passed on to every wheel's build.
settings = []


def fail(message):
    """Ends the release with MESSAGE (status 1)."""
    sys.exit(f"corvane release: {message}")


def run(*command, quiet=False, **options):
    """Runs COMMAND from the checkout; the release ends with its status when it
    fails. quiet: its standard output goes nowhere."""
    if quiet:
        options["stdout"] = subprocess.DEVNULL
    done = subprocess.run([str(c) for c in command], cwd=options.pop("cwd", ROOT), **options)
    if done.returncode:
        sys.exit(done.returncode)
    return done


def output(*command, **options):
    """The standard output of COMMAND, stripped (ends the release as run does)."""
    return run(*command, stdout=subprocess.PIPE, text=True, **options).stdout.strip()


def checked(command, what, **options):
    """The standard output of a check (COMMAND; options as subprocess.run's,
    stdout=None leaves it on the terminal); when it fails, the release ends
    with WHAT (its own messages are above, on standard error)."""
    options.setdefault("stdout", subprocess.PIPE)
    done = subprocess.run([str(c) for c in command], cwd=ROOT, text=True, **options)
    if done.returncode:
        fail(what)
    return (done.stdout or "").strip()


def site_packages():
    (found,) = glob.glob(str(VENV / "lib" / "python3*" / "site-packages"))
    return Path(found)


def write_script(path, text):
    path.write_text(text)
    path.chmod(0o755)


def zig_wrappers(folder, target):
    """cc, c++, ar and ranlib in FOLDER, each running zig's tool; the compilers
    for TARGET."""
    folder.mkdir(parents=True, exist_ok=True)
    zig = site_packages() / "ziglang" / "zig"
    # zig's caches (its libc++ and C library stubs are built on first use)
    # belong to this tree: no other zig on the machine shares or locks them.
    env = f"ZIG_GLOBAL_CACHE_DIR='{WORK}/zig-cache' ZIG_LOCAL_CACHE_DIR='{WORK}/zig-cache'"
    for tool in ("cc", "c++"):
        write_script(folder / tool, f'#!/bin/sh\n{env} exec "{zig}" {tool} -target {target} "$@"\n')
    for tool in ("ar", "ranlib"):
        write_script(folder / tool, f'#!/bin/sh\n{env} exec "{zig}" {tool} "$@"\n')


def toolchain_file(folder, system, processor, rest):
    """FOLDER/toolchain.cmake: CMake's target SYSTEM and PROCESSOR, zig's tools
    of zig_wrappers in FOLDER, then REST (the platform's own lines)."""
    (folder / "toolchain.cmake").write_text(f"""\
set(CMAKE_SYSTEM_NAME {system})
set(CMAKE_SYSTEM_PROCESSOR {processor})
set(CMAKE_C_COMPILER "{folder}/cc")
set(CMAKE_CXX_COMPILER "{folder}/c++")
set(CMAKE_AR "{folder}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "{folder}/ranlib" CACHE FILEPATH "")
""" + rest)


def sodium_source():
    """Debian's libsodium source package, its patches applied, copied into
    third_party/libsodium (fetched once through a private apt state: the
    machine's own sources and lists stay untouched)."""
    apt = WORK / "apt"
    if not (apt / "source.complete").exists():
        shutil.rmtree(apt, ignore_errors=True)
        for sub in ("lists/partial", "cache/archives/partial", "src"):
            (apt / sub).mkdir(parents=True)
        (apt / "sources.list").write_text(
            "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
            f"http://deb.debian.org/debian {SODIUM_SUITE} main\n")
        options = ["-o", f"Dir::Etc::SourceList={apt}/sources.list", "-o", "Dir::Etc::SourceParts=/dev/null",
                   "-o", f"Dir::State::Lists={apt}/lists", "-o", f"Dir::Cache={apt}/cache",
                   "-o", "APT::Sandbox::User=root"]
        run("apt-get", *options, "update", "-qq")
        run("apt-get", *options, "source", "-qq", "libsodium", cwd=apt / "src", quiet=True)
        (tree,) = [p for p in (apt / "src").iterdir() if p.is_dir() and p.name.startswith("libsodium-")]
        (apt / "libsodium").symlink_to(tree)
        (apt / "source.complete").touch()
    # The copy the package builds (third_party/ is not tracked by git): by
    # every release wheel, and by the sdist where pkg-config finds no
    # libsodium (cmake/libsodium.cmake). Its own .gitignore files would hide
    # files from the sdist.
    copy = ROOT / "third_party" / "libsodium"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(apt / "libsodium", copy, symlinks=True)
    for sub in ("debian", ".pc", "autom4te.cache"):
        shutil.rmtree(copy / sub, ignore_errors=True)
    for ignore in copy.rglob(".gitignore"):
        ignore.unlink()


def build_wheel(name, platform):
    """`pip wheel .` with the CMake toolchain file build/release/toolchain-NAME/
    toolchain.cmake, libsodium compiled from third_party/libsodium with the
    modules, by the same compiler; PLATFORM (as sysconfig names it:
    linux-x86_64, macosx-11.0-arm64) names the wheel. Returns the wheel, left
    in build/release/wheel-NAME."""
    out = WORK / f"wheel-{name}"
    shutil.rmtree(out, ignore_errors=True)
    print(f"corvane release: building the {name} wheel", file=sys.stderr)
    # A fresh configuration each time: a setting of an earlier release (the
    # service domain) must not linger in the CMake cache.
    (WORK / f"cmake-{name}" / "CMakeCache.txt").unlink(missing_ok=True)
    run(PYTHON, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", out,
        f"-Cbuild-dir={WORK}/cmake-{name}",
        f"-Ccmake.define.CMAKE_TOOLCHAIN_FILE={WORK}/toolchain-{name}/toolchain.cmake",
        "-Ccmake.define.CORVANE_WERROR=ON", "-Ccmake.define.CORVANE_BUNDLED_SODIUM=ON",
        *settings, ".", env=dict(os.environ, _PYTHON_HOST_PLATFORM=platform))
    (wheel,) = out.glob("corvane-*.whl")
    return wheel


def into_dist(wheel, move=True):
    """Puts WHEEL into dist/ (moved, or copied where the build's copy stays)."""
    (shutil.move if move else shutil.copy)(wheel, ROOT / "dist")


# The licence files every release file carries: the project's and those of
# what the modules link in (declared in pyproject.toml's license-files).
RELEASE_LICENSES = ["LICENSE", "licenses/README", "licenses/libsodium-LICENSE", "licenses/llvm-libc++-LICENSE.TXT",
                    "licenses/llvm-libc++abi-LICENSE.TXT", "licenses/zig-LICENSE"]


def licenses_check(path):
    """PATH (a wheel, under .dist-info/licenses/, or the sdist) holds every one of
    RELEASE_LICENSES, and its metadata the licence expression of pyproject.toml
    (a wheel's extended by add_licenses' also)."""
    checked([PYTHON, "scripts/lib/wheel_check.py", "licenses", path, *RELEASE_LICENSES],
            f"{Path(path).name} lacks licence files or metadata (above)")


def add_licenses(wheel, files, also=""):
    """Adds FILES to WHEEL's .dist-info/licenses/ (as their paths in the
    checkout, or as licenses/<name> for files elsewhere), with their
    License-File lines and RECORD entries, and " AND ALSO" to its
    License-Expression: for the parts only one platform's wheels link in."""
    _add_licenses.add(str(ROOT), also, str(wheel), [str(f) for f in files])
