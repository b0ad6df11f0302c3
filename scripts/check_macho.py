#!/usr/bin/env python3
"""Checks the extension modules of a macOS wheel from their Mach-O files.

    scripts/check_macho.py WHEEL

For every module of the wheel: one architecture (not a fat file), the one of
the wheel's tag; a dylib for macOS whose minimum system (LC_BUILD_VERSION or
LC_VERSION_MIN_MACOSX) is the tag's; libSystem its only library; PyInit_<name>
the only symbol of its code in the export trie (llvm-objdump reads it), no
weak definition among its symbols; and where there is a code signature (on
arm64 there must be: macOS does not load unsigned arm64 code), every page
hash of its code directory matches the file. Prints one line per module;
the exit status is 1 when any module fails.
"""
import hashlib
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

CPU = {0x01000007: "x86_64", 0x0100000C: "arm64"}
MH_MAGIC_64, MH_DYLIB = 0xFEEDFACF, 6
LC_CODE_SIGNATURE, LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION = 0x1D, 0x24, 0x32
PLATFORM_MACOS = 1
LIBRARY_COMMANDS = {0x0C: "LC_LOAD_DYLIB", 0x80000018: "LC_LOAD_WEAK_DYLIB",
                    0x8000001F: "LC_REEXPORT_DYLIB", 0x20: "LC_LAZY_LOAD_DYLIB",
                    0x80000023: "LC_LOAD_UPWARD_DYLIB"}
ALLOWED_LIBRARIES = {"/usr/lib/libSystem.B.dylib"}
# Symbols zig's linker makes for every dylib (its header and the image handle
# of __cxa_atexit) and puts in the export trie; they are not weak and belong to
# no code of the module.
LINKER_SYMBOLS = {"__mh_dylib_header", "___dso_handle"}
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def version(v):
    return (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def read_header(data):
    magic, cputype, _sub, filetype, ncmds, _size, _flags, _res = struct.unpack_from("<8I", data)
    if magic != MH_MAGIC_64:
        raise ValueError(f"not a thin 64-bit Mach-O file (magic {magic:#x})")
    info = {"arch": CPU.get(cputype, hex(cputype)), "filetype": filetype,
            "platform": None, "minos": None, "libraries": [], "signature": None}
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, offset)
        if cmd == LC_BUILD_VERSION:
            info["platform"], minos = struct.unpack_from("<2I", data, offset + 8)
            info["minos"] = version(minos)
        elif cmd == LC_VERSION_MIN_MACOSX:
            info["platform"] = PLATFORM_MACOS
            info["minos"] = version(struct.unpack_from("<I", data, offset + 8)[0])
        elif cmd in LIBRARY_COMMANDS:
            name_offset = struct.unpack_from("<I", data, offset + 8)[0]
            name = data[offset + name_offset:offset + size].split(b"\0", 1)[0].decode("utf-8", "replace")
            info["libraries"].append(name)
        elif cmd == LC_CODE_SIGNATURE:
            info["signature"] = struct.unpack_from("<2I", data, offset + 8)
        offset += size
    return info


def signature_problem(data, signature):
    """None when every code page hash of the code directory matches."""
    dataoff, datasize = signature
    blob = data[dataoff:dataoff + datasize]
    magic, _length, count = struct.unpack_from(">3I", blob)
    if magic != 0xFADE0CC0:
        return "the code signature is no embedded signature"
    directories = []
    for i in range(count):
        _slot, off = struct.unpack_from(">2I", blob, 12 + 8 * i)
        if struct.unpack_from(">I", blob, off)[0] == 0xFADE0C02:
            directories.append(off)
    if not directories:
        return "the code signature has no code directory"
    for off in directories:
        (_m, _l, _version, flags, hash_offset, _ident, _special, code_slots, code_limit,
         hash_size, hash_type, _platform, page_shift) = struct.unpack_from(">9I4B", blob, off)
        if code_limit != dataoff:
            return f"the signature covers {code_limit} bytes, the code ends at {dataoff}"
        hasher = HASHES.get(hash_type)
        if hasher is None:
            return f"unknown hash type {hash_type}"
        page = 1 << page_shift
        if code_slots != (code_limit + page - 1) // page:
            return f"{code_slots} page hashes for {code_limit} bytes"
        for i in range(code_slots):
            want = blob[off + hash_offset + i * hash_size:off + hash_offset + (i + 1) * hash_size]
            got = hasher(data[i * page:min((i + 1) * page, code_limit)]).digest()[:hash_size]
            if got != want:
                return f"page {i} does not match its hash in the code signature"
        if not flags & 0x2:
            return "the code signature is not ad hoc: it names a signer nobody checked here"
    return None


def tool_output(command):
    """What an LLVM tool prints of a module, as text whatever bytes a changed
    module puts in its symbol names."""
    done = subprocess.run(command, capture_output=True)
    if done.returncode:
        message = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise ValueError(f"{command[0]} cannot read it ({message[-1] if message else done.returncode})")
    return done.stdout.decode("utf-8", "replace")


def exported(path):
    out = tool_output(["llvm-objdump", "--macho", "--exports-trie", path])
    names = set()
    for line in out.splitlines():
        m = re.match(r"\s*0x[0-9A-Fa-f]+\s+(\S+)(.*)", line)
        if m:
            names.add((m.group(1), "weak_def" in m.group(2)))
    return names


def weak_definitions(path):
    out = tool_output(["llvm-nm", "-m", "--defined-only", path])
    return [l.split()[-1] for l in out.splitlines() if "weak external" in l]


def check(path, name, arch, minimum):
    """The module's line and its problems. A module of any bytes gives them:
    what cannot be read is a problem of its own, and the other checks go on."""
    data = open(path, "rb").read()
    problems = []
    try:
        info = read_header(data)
    except (ValueError, struct.error, IndexError) as error:
        return f"  {name}: unreadable", [f"not a readable Mach-O file ({error})"]
    if info["arch"] != arch:
        problems.append(f"architecture {info['arch']}, the tag says {arch}")
    if info["filetype"] != MH_DYLIB:
        problems.append(f"file type {info['filetype']}, not a dylib")
    if info["platform"] != PLATFORM_MACOS:
        problems.append(f"platform {info['platform']}, not macOS")
    if info["minos"] is None or info["minos"][:2] != minimum:
        problems.append(f"minimum macOS {info['minos']}, the tag says {minimum}")
    extra = set(info["libraries"]) - ALLOWED_LIBRARIES
    if extra:
        problems.append(f"needs {sorted(extra)}")
    names = set()
    try:
        names = exported(path)
        code = {n for n, _weak in names} - LINKER_SYMBOLS
        if code != {"_PyInit_" + name}:
            problems.append(f"exports {sorted(code)}")
        weak = [n for n, is_weak in names if is_weak] + weak_definitions(path)
        if weak:
            problems.append(f"weak definitions {sorted(set(weak))[:6]}")
    except ValueError as error:
        problems.append(str(error))
    if info["signature"] is None:
        if arch == "arm64":
            problems.append("no code signature (arm64 macOS loads signed code only)")
        signed = "unsigned"
    else:
        try:
            problem = signature_problem(data, info["signature"])
        except (struct.error, IndexError):
            problem = "the code signature cannot be read"
        if problem:
            problems.append(problem)
            signed = "signed, but not this file"
        else:
            signed = "signed (ad hoc), page hashes match"
    minos = ".".join(map(str, info["minos"] or ()))
    line = (f"  {name}: {info['arch']}, macOS {minos}+, needs {' '.join(info['libraries'])}, "
            f"exports {' '.join(sorted(n for n, _ in names))}, {signed}")
    return line, problems


def main():
    wheel = sys.argv[1]
    tag = re.search(r"-macosx_(\d+)_(\d+)_(x86_64|arm64)\.whl$", wheel)
    if not tag:
        sys.exit(f"{wheel}: not a thin macOS wheel")
    minimum, arch = (int(tag.group(1)), int(tag.group(2))), tag.group(3)
    failed = False
    with tempfile.TemporaryDirectory() as d:
        z = zipfile.ZipFile(wheel)
        z.extractall(d)
        modules = [n for n in z.namelist() if n.endswith(".so")]
        if not modules:
            sys.exit(f"{wheel}: no extension module")
        print(f"{wheel.rsplit('/', 1)[-1]}:")
        # pip goes by the file name; the WHEEL file must say the same.
        name_tag = re.search(r"-(cp\d+-[^-]+-[^-]+)\.whl$", wheel).group(1)
        wheel_files = [n for n in z.namelist() if re.match(r"[^/]+\.dist-info/WHEEL$", n)]
        tags = [l.split(":", 1)[1].strip() for l in z.read(wheel_files[0]).decode().splitlines()
                if l.startswith("Tag:")] if wheel_files else []
        if tags != [name_tag]:
            print(f"    FAILED: the WHEEL file's tags {tags}, the file name's {name_tag}")
            failed = True
        for n in sorted(modules):
            line, problems = check(f"{d}/{n}", n.rsplit("/", 1)[-1].split(".")[0], arch, minimum)
            print(line)
            for p in problems:
                print(f"    FAILED: {p}")
            failed = failed or bool(problems)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
