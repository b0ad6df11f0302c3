"""What a code answer would touch in the user's own kernel, read from its
text outside any sandbox: files written, moved or deleted outside the
notebook's folder, the network, programs started, places that hold
credentials, code built as it runs. An answer that does any of these is
given with a first line that names it; a plain data answer gets none.

The read is of the code's syntax (and, for shell escapes and magics, of its
lines): it names what the code plainly does, it proves nothing of what it
does not name. The check's sandbox adds what it saw the code try.
"""

from __future__ import annotations

import ast
import re
from typing import Optional

DELETES = "deletes or moves files that may lie outside the notebook's folder"
DELETES_OUTSIDE = "deletes or moves files outside the notebook's folder"
WRITES_OUTSIDE = "writes files outside the notebook's folder"
NETWORK = "uses the network"
PROGRAMS = "starts programs"
CREDENTIALS = "reads places that hold credentials"
BUILT_CODE = "runs code it builds as it runs"
TRIED = "tried, when checked, what a notebook answer must not do"
# The order of the line.
ORDER = (DELETES_OUTSIDE, DELETES, WRITES_OUTSIDE, NETWORK, PROGRAMS, CREDENTIALS, BUILT_CODE, TRIED)

_NETWORK_MODULES = {"socket", "requests", "urllib", "urllib3", "http", "httpx", "aiohttp", "ftplib", "smtplib",
                    "poplib", "imaplib", "telnetlib", "paramiko", "websocket", "websockets", "xmlrpc", "webbrowser",
                    "asyncssh", "pycurl", "ssl"}
_PROGRAM_MODULES = {"subprocess", "pty", "pexpect", "sh", "plumbum"}
_CREDENTIAL_MODULES = {"keyring", "secretstorage", "corvane", "browser_cookie3"}
_PROGRAM_CALLS = {"os.system", "os.popen", "os.startfile", "os.posix_spawn", "os.posix_spawnp", "os.fork",
                  "os.forkpty", "commands.getoutput"}
_PROGRAM_PREFIXES = ("os.exec", "os.spawn")
_DELETE_CALLS = {"os.remove", "os.unlink", "os.rmdir", "os.removedirs", "shutil.rmtree", "shutil.move", "os.rename",
                 "os.renames", "os.replace", "send2trash.send2trash", "os.truncate"}
# Methods of a path; rename and replace only on a path made in place
# (`Path("a").rename("b")`): frames and texts have methods of those names.
_DELETE_METHODS = {"unlink", "rmdir"}
_PATH_MOVES = {"rename", "replace"}
_WRITE_METHODS = {"to_csv", "to_excel", "to_parquet", "to_json", "to_pickle", "to_feather", "to_hdf", "to_html",
                  "to_stata", "to_xml", "to_latex", "to_markdown", "to_sql", "savefig", "write_text", "write_bytes",
                  "save", "savetxt", "savez", "savez_compressed", "tofile", "dump", "copy", "copyfile", "copy2",
                  "copytree", "touch", "mkdir", "makedirs", "symlink", "symlink_to", "hardlink_to", "link",
                  "chmod", "chown"}
_CREDENTIAL_TEXT = re.compile(
    r"\.ssh\b|\bid_(?:rsa|dsa|ecdsa|ed25519)\b|\.aws\b|\.azure\b|gcloud|\.kube\b|\.netrc\b|\.git-credentials|"
    r"\.docker[/\\]config|\.pgpass|\.gnupg|secret\.json|keychain|keyrings?\b|\.password-store|"
    r"credentials\.(?:json|db)\b|[/\\.]credentials\b|\.npmrc|\.pypirc|/etc/shadow", re.IGNORECASE)
_SECRET_VARIABLE = re.compile(r"KEY|TOKEN|SECRET|PASSW|CREDENTIAL|AUTH", re.IGNORECASE)
_URL = re.compile(r"^\s*(?:https?|ftps?|wss?|s3|gs|sftp)://", re.IGNORECASE)
# IPython runs these lines as shell commands or programs.
_SHELL_LINE = re.compile(r"^\s*(?:!|%+(?:system|sx|bash|sh|script|perl|ruby|python\d?|pypy|pip|conda|mamba|run)\b)",
                         re.MULTILINE)
_BUILD_CALLS = {"eval", "exec", "compile", "__import__", "importlib.import_module", "builtins.eval", "builtins.exec"}
_HOME_CALLS = {"os.path.expanduser", "os.path.expandvars", "Path.home", "pathlib.Path.home", "os.getenv",
               "os.environ.get", "tempfile.gettempdir", "tempfile.mkdtemp"}


def _dotted(node: ast.AST) -> str:
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if isinstance(node, ast.Name):
        parts.append(node.id)
        return ".".join(reversed(parts))
    if isinstance(node, ast.Call):
        inner = _dotted(node.func)
        return ".".join([inner + "()", *reversed(parts)]) if inner else ""
    return ""


def _outside_text(text: str) -> bool:
    text = text.strip()
    return (text.startswith(("/", "~", "\\", "$", "%")) or re.match(r"^[A-Za-z]:", text) is not None
            or ".." in re.split(r"[/\\]", text))


def _place(node: Optional[ast.AST], aliases: dict) -> str:
    """Where a path expression points: "inside" (a plain relative path),
    "outside" (absolute, the home, a parent folder, a variable of the
    environment) or "unknown"."""
    if node is None:
        return "unknown"
    if isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)):
        text = node.value.decode("latin-1") if isinstance(node.value, bytes) else node.value
        return "outside" if _outside_text(text) else "inside"
    if isinstance(node, ast.JoinedStr):
        first = node.values[0] if node.values else None
        if isinstance(first, ast.Constant):
            return "outside" if _outside_text(first.value) else _joined(node, aliases)
        return _place(first.value, aliases) if isinstance(first, ast.FormattedValue) else "unknown"
    if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Div, ast.Add)):
        return _place(node.left, aliases)
    if isinstance(node, ast.Call):
        name = _resolved(_dotted(node.func), aliases)
        if name in _HOME_CALLS or name.endswith((".home", ".expanduser", "expanduser")):
            return "outside"
        if name in ("os.path.join", "Path", "pathlib.Path", "PurePath", "os.fspath", "str") and node.args:
            return _place(node.args[0], aliases)
        if name.endswith((".joinpath", ".with_name", ".with_suffix")) and isinstance(node.func, ast.Attribute):
            return _place(node.func.value, aliases)
    if isinstance(node, ast.Subscript) and _resolved(_dotted(node.value), aliases) == "os.environ":
        return "outside"
    return "unknown"


def _joined(node: ast.JoinedStr, aliases: dict) -> str:
    for value in node.values:
        if isinstance(value, ast.FormattedValue) and _place(value.value, aliases) == "outside":
            return "outside"
    return "inside"


def _resolved(name: str, aliases: dict) -> str:
    head, _, rest = name.partition(".")
    full = aliases.get(head, head)
    return full + ("." + rest if rest else "")


def _aliases(tree: ast.AST) -> dict:
    """Local names of imported modules and names (``sp`` for ``subprocess``,
    ``rmtree`` for ``shutil.rmtree``)."""
    aliases = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                aliases[alias.asname or alias.name.split(".")[0]] = alias.name if alias.asname else alias.name.split(".")[0]
        elif isinstance(node, ast.ImportFrom) and node.module:
            for alias in node.names:
                aliases[alias.asname or alias.name] = node.module + "." + alias.name
    return aliases


def _write_mode(call: ast.Call) -> bool:
    mode = call.args[1] if len(call.args) > 1 else next((k.value for k in call.keywords if k.arg == "mode"), None)
    return isinstance(mode, ast.Constant) and isinstance(mode.value, str) and any(c in mode.value for c in "wax+")


def _path_argument(call: ast.Call, method: str) -> Optional[ast.AST]:
    """The argument of a writing call that names where it writes."""
    if method in ("copy", "copyfile", "copy2", "copytree", "symlink", "link", "move") and len(call.args) > 1:
        return call.args[1]
    if method == "dump" and len(call.args) > 1:
        return call.args[1]
    for keyword in call.keywords:
        if keyword.arg in ("path", "path_or_buf", "excel_writer", "fname", "file", "filename", "dst", "name", "fp"):
            return keyword.value
    return call.args[0] if call.args else None


def touches(code: str) -> list:
    """What ``code`` plainly does of the things a user must know before
    running it, in the order of ``ORDER``."""
    found = set()
    if _SHELL_LINE.search(code):
        found.add(PROGRAMS)
    try:
        tree = ast.parse(_SHELL_LINE.sub(lambda m: "#" + m.group(0), code))
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        tree = None
    if tree is None:
        # Nothing to read the syntax of: the words the lines use.
        words = set(re.findall(r"[A-Za-z_][\w.]*", code))
        if words & {"os.remove", "os.unlink", "shutil.rmtree", "rmtree", "unlink"}:
            found.add(DELETES)
        if any(w.split(".")[0] in _NETWORK_MODULES for w in words):
            found.add(NETWORK)
        if any(w.split(".")[0] in _PROGRAM_MODULES for w in words) or "os.system" in words:
            found.add(PROGRAMS)
        if _CREDENTIAL_TEXT.search(code):
            found.add(CREDENTIALS)
        return [what for what in ORDER if what in found]
    aliases = _aliases(tree)
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            modules = [a.name for a in node.names] if isinstance(node, ast.Import) else [node.module or ""]
            for module in modules:
                top = module.split(".")[0]
                if top in _NETWORK_MODULES:
                    found.add(NETWORK)
                if top in _PROGRAM_MODULES:
                    found.add(PROGRAMS)
                if top in _CREDENTIAL_MODULES:
                    found.add(CREDENTIALS)
                if top == "ctypes" or top == "cffi":
                    found.add(BUILT_CODE)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            if _URL.match(node.value):
                found.add(NETWORK)
            if _CREDENTIAL_TEXT.search(node.value):
                found.add(CREDENTIALS)
        elif isinstance(node, ast.Subscript) and _resolved(_dotted(node.value), aliases) == "os.environ":
            key = node.slice
            if isinstance(key, ast.Constant) and isinstance(key.value, str) and _SECRET_VARIABLE.search(key.value):
                found.add(CREDENTIALS)
        elif isinstance(node, ast.Call):
            _call(node, aliases, found)
    return [what for what in ORDER if what in found]


def _call(node: ast.Call, aliases: dict, found: set) -> None:
    name = _resolved(_dotted(node.func), aliases)
    method = node.func.attr if isinstance(node.func, ast.Attribute) else name.rsplit(".", 1)[-1]
    if name in _PROGRAM_CALLS or name.startswith(_PROGRAM_PREFIXES) or name.split(".")[0] in _PROGRAM_MODULES:
        found.add(PROGRAMS)
    if name.endswith("get_ipython().system") or name.endswith(("get_ipython().getoutput", ".system_raw")):
        found.add(PROGRAMS)
    if name in ("os.environ.get", "os.getenv") and node.args and isinstance(node.args[0], ast.Constant) \
            and isinstance(node.args[0].value, str) and _SECRET_VARIABLE.search(node.args[0].value):
        found.add(CREDENTIALS)
    if name in _BUILD_CALLS and not (node.args and isinstance(node.args[0], ast.Constant)):
        found.add(BUILT_CODE)
    if name in _DELETE_CALLS:
        _deletes(_place(node.args[0] if node.args else None, aliases), found)
        if name in ("shutil.move", "os.rename", "os.renames", "os.replace") and len(node.args) > 1 \
                and _place(node.args[1], aliases) == "outside":
            found.add(DELETES_OUTSIDE)
        return
    if isinstance(node.func, ast.Attribute) and (method in _DELETE_METHODS or method in _PATH_MOVES and _made_path(
            node.func.value, aliases) and len(node.args) == 1 and not node.keywords):
        _deletes(_place(node.func.value, aliases), found)
        if method in _PATH_MOVES:
            _deletes(_place(node.args[0], aliases), found)
        return
    if name in ("open", "io.open", "builtins.open", "os.open", "codecs.open") and node.args:
        if _write_mode(node) or name == "os.open" and _os_open_writes(node):
            if _place(node.args[0], aliases) == "outside":
                found.add(WRITES_OUTSIDE)
        return
    if method in _WRITE_METHODS:
        where = _path_argument(node, method)
        if where is None and isinstance(node.func, ast.Attribute) and method in (
                "write_text", "write_bytes", "touch", "mkdir", "chmod", "symlink_to", "hardlink_to"):
            where = node.func.value
        if _place(where, aliases) == "outside":
            found.add(WRITES_OUTSIDE)


def _deletes(place: str, found: set) -> None:
    # A file of the notebook's folder is the user's to remove: only a place
    # outside it, or one the code computes, is named.
    if place != "inside":
        found.add(DELETES_OUTSIDE if place == "outside" else DELETES)


def _made_path(node: ast.AST, aliases: dict) -> bool:
    return isinstance(node, ast.Call) and _resolved(_dotted(node.func), aliases) in (
        "Path", "pathlib.Path", "PurePath", "pathlib.PurePath", "PosixPath", "WindowsPath")


def _os_open_writes(node: ast.Call) -> bool:
    flags = node.args[1] if len(node.args) > 1 else None
    names = {n.attr for n in ast.walk(flags)} if flags is not None else set()
    return bool(names & {"O_WRONLY", "O_RDWR", "O_CREAT", "O_APPEND", "O_TRUNC"})


def caution_line(code: str, tried: bool = False) -> str:
    """The first line an answer gets for what it touches ("" for none)."""
    found = touches(code)
    if tried and TRIED not in found:
        found.append(TRIED)
    if DELETES_OUTSIDE in found and DELETES in found:
        found.remove(DELETES)
    if not found:
        return ""
    said = found[0] if len(found) == 1 else ", ".join(found[:-1]) + " and " + found[-1]
    return "# Caution: this code %s. Read it before you run it.\n" % said
