"""zig's C or C++ compiler for one target, as the release toolchains call it.

    zig_cc.py TOOL TARGET [FLAG...] -- ARG...

runs `zig TOOL -target TARGET FLAG... ARG...`, except for one case: a command
that compiles sources and links them at once, as each of autoconf's probes
does. zig builds the target's C runtime (MinGW's, glibc's stubs,
compiler-rt) for the code-generation options a link names (-mavx2,
-fno-asynchronous-unwind-tables, ...) and keeps one build per set of them:
every probe of another option would rebuild the whole runtime (minutes each
for MinGW). Such a command is run as the two steps it stands for: each
source compiled with every argument, then the objects linked with only what
a link reads (libraries, linker options, the optimisation level). The
runtime is then built once per target.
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
# What a link reads; the rest (-f..., -m..., -W..., -D..., -g) is code
# generation, done by the compile step.
LINK = re.compile(r"^(-o$|-l|-L|-Wl,|-Xlinker$|-framework$|-O|-fuse-ld=|-shared$|-static|-nostdlib|"
                  r"-nostartfiles$|-nodefaultlibs$|-pthread$|-rdynamic$|-municode$|-mwindows$|-mconsole$|"
                  r"-mdll$|-s$)")
# Of those, the ones the compile step reads too.
COMPILE_TOO = re.compile(r"^(-O|-pthread$|-municode$)")
NOT_LINKING = {"-c", "-S", "-E", "-M", "-MM", "-fsyntax-only"}


def items(args):
    """A command line as its items: (kind, arguments), kind "source" (a file
    to compile), "input" (an object or library) or "option" (with its value)."""
    out, i = [], 0
    while i < len(args):
        a = args[i]
        if a in WITH_VALUE:
            out.append(("option", args[i:i + 2]))
            i += 2
            continue
        if a.startswith("-"):
            out.append(("option", [a]))
        else:
            out.append(("source" if SOURCE.search(a) else "input", [a]))
        i += 1
    return out


def main(argv):
    tool, target = argv[0], argv[1]
    sep = argv.index("--")
    flags, args = argv[2:sep], argv[sep + 1:]
    command = [ZIG, tool, "-target", target, *flags]
    line = items(args)
    sources = [a[0] for kind, a in line if kind == "source"]
    if not sources or any(a in NOT_LINKING for a in args):
        os.execv(ZIG, command + args)

    compile_options = [x for kind, a in line if kind == "option"
                       and (not LINK.match(a[0]) or COMPILE_TOO.match(a[0])) for x in a]
    with tempfile.TemporaryDirectory(prefix="zig-cc-") as tmp:
        objects = {}
        for n, source in enumerate(sources):
            objects[source] = os.path.join(tmp, f"{n}.o")
            status = subprocess.call(command + compile_options +
                                     ["-Wno-unused-command-line-argument", "-c", source, "-o", objects[source]])
            if status:
                return status
        link = []
        for kind, a in line:
            if kind == "source":
                link.append(objects[a[0]])
            elif kind == "input" or LINK.match(a[0]):
                link += a
        return subprocess.call(command + link)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
