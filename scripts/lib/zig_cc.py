"""zig's C or C++ compiler for one target, as the release toolchains call it.

    zig_cc.py TOOL TARGET [FLAG...] -- ARG...

runs `zig TOOL -target TARGET FLAG... ARG...`, except for one case: a command
that compiles sources and links them at once while naming instruction-set
flags (-mavx2, -msse4.1, -march=..., as autoconf's probes do). zig builds the
target's C runtime (MinGW's, glibc's stubs, compiler-rt) for the CPU features
a link names, and keeps one build per feature set: every such probe would
rebuild the whole runtime (minutes each for MinGW). Such a command is run as
the two steps it stands for: each source compiled with every flag, then the
objects linked without the instruction-set flags, which change nothing in
what a link does. The runtime is then built once per target.
"""
import os
import re
import subprocess
import sys
import tempfile

import ziglang

ZIG = os.path.join(os.path.dirname(ziglang.__file__), "zig")

SOURCE = re.compile(r"\.(c|cc|cpp|cxx|c\+\+|C|m|mm|s|S)$")
# Options whose value is the next argument.
WITH_VALUE = {"-o", "-I", "-D", "-U", "-include", "-isystem", "-iquote", "-idirafter", "-x",
              "-MF", "-MT", "-MQ", "-L", "-l", "-Xlinker", "-Xclang", "-target", "-arch",
              "-framework", "-isysroot"}
# Instruction sets and CPU models: they matter to code generation only.
CPU_FEATURE = re.compile(
    r"^-m(no-)?(mmx|3dnow\w*|sse[\w.]*|ssse3|avx[\w-]*|aes|vaes|pclmul|vpclmulqdq|rdrnd|rdseed|sha|"
    r"bmi2?|fma4?|f16c|popcnt|lzcnt|xop|xsave\w*|adx|gfni|crc32|cx16|movbe|amx[\w-]*)$"
    r"|^-m(arch|cpu|tune)=")
# Arguments that only a link reads.
LINK_ONLY = re.compile(r"^(-l|-L|-Wl,|-shared$|-static$|-rdynamic$|-nostdlib$|-nostartfiles$)")
NOT_LINKING = {"-c", "-S", "-E", "-M", "-MM", "-fsyntax-only"}


def split(args):
    """(sources with their positions, the other arguments) of a command line."""
    sources, i = [], 0
    while i < len(args):
        a = args[i]
        if a in WITH_VALUE:
            i += 2
            continue
        if not a.startswith("-") and SOURCE.search(a):
            sources.append(i)
        i += 1
    return sources


def main(argv):
    tool, target = argv[0], argv[1]
    sep = argv.index("--")
    flags, args = argv[2:sep], argv[sep + 1:]
    command = [ZIG, tool, "-target", target, *flags]
    sources = split(args)
    if (not sources or any(a in NOT_LINKING for a in args)
            or not any(CPU_FEATURE.match(a) for a in flags + args)):
        os.execv(ZIG, command + args)

    with tempfile.TemporaryDirectory(prefix="zig-cc-") as tmp:
        objects = {}
        for n, i in enumerate(sources):
            compile_args, j = [], 0
            while j < len(args):
                a = args[j]
                if j in sources:
                    j += 1
                elif a in ("-o", "-l", "-L", "-Xlinker"):
                    j += 2
                elif LINK_ONLY.match(a):
                    j += 1
                else:
                    compile_args.append(a)
                    j += 1
            obj = os.path.join(tmp, f"{n}.o")
            status = subprocess.call(command + compile_args +
                                     ["-Wno-unused-command-line-argument", "-c", args[i], "-o", obj])
            if status:
                return status
            objects[i] = obj
        link = [args[j] if j not in objects else objects[j] for j in range(len(args))]
        link = [a for a in link if not CPU_FEATURE.match(a)]
        return subprocess.call([ZIG, tool, "-target", target,
                                *[f for f in flags if not CPU_FEATURE.match(f)], *link])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
