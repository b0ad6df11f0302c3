"""The release's check of macOS wheels (scripts/check_macho.py) rejects the
faults it is there for: modules are built here by zig for macOS, packed into
a wheel, and checked from their Mach-O files alone."""

import os
import runpy
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

# Never loads corvane's C++ modules: the sanitizer build's run leaves it out.
pytestmark = pytest.mark.no_modules

REPO = Path(__file__).resolve().parent.parent
CHECK = REPO / "scripts" / "check_macho.py"

pytest.importorskip("ziglang", reason="zig (the ziglang package of the dev dependency group) builds the modules")
if not shutil.which("llvm-objdump") or not shutil.which("llvm-nm"):
    pytest.skip("the check reads the modules with LLVM's llvm-objdump and llvm-nm (Debian: llvm)",
                allow_module_level=True)

GOOD = "__attribute__((visibility(\"default\"))) int PyInit_m(void) { return 0; }\n"
ZIG_ARCH = {"arm64": "aarch64", "x86_64": "x86_64"}


def build_module(tmp_path, source, arch="arm64", minimum="11.0", flags=()):
    src = tmp_path / "m.c"
    src.write_text(source)
    out = tmp_path / f"m-{arch}-{minimum}.so"
    # zig's caches stay in the tree: the macOS stubs are built once.
    cache = REPO / "build" / "zig-cache-tests"
    env = dict(os.environ, ZIG_GLOBAL_CACHE_DIR=str(cache), ZIG_LOCAL_CACHE_DIR=str(cache))
    subprocess.run([sys.executable, "-m", "ziglang", "cc", "-target", f"{ZIG_ARCH[arch]}-macos.{minimum}",
                    "-fvisibility=hidden", "-O1", "-shared", "-undefined", "dynamic_lookup", *flags,
                    "-o", str(out), str(src)], check=True, env=env, capture_output=True)
    return out.read_bytes()


def wheel_with(tmp_path, module, tag="macosx_11_0_arm64", wheel_tag=None):
    wheel = tmp_path / f"corvane-0.1.0-cp37-abi3-{tag}.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        z.writestr("corvane/velmora_gpt_sdk/m.abi3.so", module)
        z.writestr("corvane-0.1.0.dist-info/WHEEL",
                   f"Wheel-Version: 1.0\nRoot-Is-Purelib: false\nTag: cp37-abi3-{wheel_tag or tag}\n")
    return wheel


def check(wheel):
    return subprocess.run([sys.executable, str(CHECK), str(wheel)], capture_output=True, text=True)


@pytest.mark.parametrize("arch", ["arm64", "x86_64"])
def test_a_module_exporting_its_init_function_alone_passes(tmp_path, arch):
    result = check(wheel_with(tmp_path, build_module(tmp_path, GOOD, arch), tag=f"macosx_11_0_{arch}"))
    assert result.returncode == 0, result.stdout
    assert f"m: {arch}, macOS 11.0.0+, needs /usr/lib/libSystem.B.dylib" in result.stdout


FAULTS = {
    "another exported function": (
        GOOD + "__attribute__((visibility(\"default\"))) int helper(void) { return 1; }\n",
        {}, "exports ['_PyInit_m', '_helper']"),
    "an exported weak definition": (
        GOOD + "__attribute__((visibility(\"default\"), weak)) int hook(void) { return 1; }\n",
        {}, "weak definitions ['_hook']"),
    "a newer minimum system than the tag's": (GOOD, {"minimum": "13.0"}, "minimum macOS (13, 0, 0), the tag says (11, 0)"),
    "the other architecture than the tag's": (GOOD, {"arch": "x86_64"}, "architecture x86_64, the tag says arm64"),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_faulty_module_fails_with_the_reason(tmp_path, fault):
    source, options, reason = FAULTS[fault]
    result = check(wheel_with(tmp_path, build_module(tmp_path, source, **options)))
    assert result.returncode == 1
    assert f"FAILED: {reason}" in result.stdout, result.stdout


def _end_of_symbol_names(module, signature_offset):
    return signature_offset - 1


def _inside_a_symbol_name(module, signature_offset):
    # The string table's copy of the init function's name, the last one
    # before the signature (the export trie holds the name too, earlier).
    return module.rindex(b"_PyInit_m\0", 0, signature_offset) + 3


# Where the changed byte lands decides what the LLVM tools print: a byte of a
# name makes them print a name that is no UTF-8. The check reports the
# signature either way, whatever the build's paths made of the file's layout.
CHANGED_BYTES = {"the end of the symbol names": _end_of_symbol_names,
                 "a byte inside a symbol name": _inside_a_symbol_name}


@pytest.mark.parametrize("where", CHANGED_BYTES)
def test_a_changed_byte_of_signed_arm64_code_breaks_its_signature(tmp_path, where):
    module = bytearray(build_module(tmp_path, GOOD))
    read_header = runpy.run_path(str(CHECK))["read_header"]
    signature_offset, _size = read_header(bytes(module))["signature"]
    module[CHANGED_BYTES[where](module, signature_offset)] ^= 0xFF
    result = check(wheel_with(tmp_path, bytes(module)))
    assert result.returncode == 1
    assert "does not match its hash in the code signature" in result.stdout, result.stdout
    assert "page hashes match" not in result.stdout


def test_a_module_of_no_mach_o_bytes_fails_as_unreadable(tmp_path):
    result = check(wheel_with(tmp_path, b"\xff" * 64))
    assert result.returncode == 1
    assert "FAILED: not a readable Mach-O file" in result.stdout, (result.stdout, result.stderr)


def test_a_wheel_file_naming_another_tag_than_the_file_name_fails(tmp_path):
    result = check(wheel_with(tmp_path, build_module(tmp_path, GOOD), wheel_tag="macosx_11_0_x86_64"))
    assert result.returncode == 1
    assert "FAILED: the WHEEL file's tags ['cp37-abi3-macosx_11_0_x86_64']" in result.stdout, result.stdout


def test_a_wheel_of_another_platform_is_refused(tmp_path):
    result = check(wheel_with(tmp_path, build_module(tmp_path, GOOD), tag="manylinux_2_17_x86_64"))
    assert result.returncode != 0
    assert "not a thin macOS wheel" in result.stderr
