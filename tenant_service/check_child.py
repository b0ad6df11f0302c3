"""The child side of ``tenant_service.check``: runs one candidate code answer
on stand-ins of a notebook's data and reports what it did.

Run as ``python -I check_child.py`` in a fresh, empty folder (its working
directory), with a JSON object on standard input: ``modules`` (the names the
notebook imported), ``variables`` (``[name, type, [[column, dtype], ...]]``
from the request's description), ``code``, ``request`` (the request's own
text) and ``nonce``.  It writes one line, the nonce and the verdict as JSON
(``{"ok", "problem", "rank"}`` and what it found, typed: ``kind``,
``frame``, ``column``, ``name``, ``error``, ``message``), on its standard
output, which the code run cannot reach (file descriptor 1 is pointed at /dev/null while it runs).

Before the code runs the process limits itself (memory, CPU time, file size,
open files) and installs an audit hook that refuses sockets, new processes,
signals to others, native calls through ctypes, and any file or folder
outside its own folder, except reading the Python installation.  The parent
adds the outer walls: a network namespace where the system allows one, a
wall-clock bound, the whole process group killed at the end.
"""

from __future__ import annotations

import ast
import io
import json
import math
import os
import re
import sys
from typing import Optional

# -- limits -------------------------------------------------------------------

MEMORY_BYTES = 3 << 30
CPU_SECONDS = 30
FILE_BYTES = 32 << 20
OPEN_FILES = 256


def limit_resources() -> None:
    try:
        import resource
    except ImportError:  # not on a POSIX system: the parent's bounds only
        return
    for limit, value in (
        (resource.RLIMIT_AS, MEMORY_BYTES),
        (resource.RLIMIT_CPU, CPU_SECONDS),
        (resource.RLIMIT_FSIZE, FILE_BYTES),
        (resource.RLIMIT_NOFILE, OPEN_FILES),
        (getattr(resource, "RLIMIT_CORE", None), 0),
    ):
        if limit is None:
            continue
        _soft, hard = resource.getrlimit(limit)
        cap = value if hard == resource.RLIM_INFINITY else min(value, hard)
        # Hard limits: nothing the answer does can raise them again. The CPU
        # time's hard limit a second later, so that SIGXCPU tells what ended it.
        top = cap + 1 if limit == resource.RLIMIT_CPU and (hard == resource.RLIM_INFINITY or cap < hard) else cap
        resource.setrlimit(limit, (cap, top))


# -- stand-ins ----------------------------------------------------------------

# Enough rows for what answers do with a frame (a 5-fold cross-validation,
# a train/test split), few enough to run at once.
ROWS = 24
_DATE_NAME = re.compile(r"date|time|day|month|year|when|timestamp", re.IGNORECASE)
# A key (`id`, `customer_id`, `orderId`): its values are all different, so
# that a lookup by key (`set_index(...)`, `.map(...)`, `.loc[key]`) works on
# the stand-in as it does on real data.
_KEY_NAME = re.compile(r"(^|_)id$|[a-z]Id$|ID$")
_NUMBER_NAME = re.compile(r"price|amount|units|qty|quantity|count|total|revenue|cost|value|score|number|age",
                          re.IGNORECASE)
_ALIASES = {"pd": "pandas", "np": "numpy", "plt": "matplotlib.pyplot", "sns": "seaborn"}


class Anything:
    """What the check gives for a variable it cannot rebuild (a function, an
    object of the user's own): accepts whatever is done with it."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)  # not an array, not a context manager...
        return self

    def __call__(self, *args, **kwargs):
        return self

    def __getitem__(self, key):
        return self

    def __iter__(self):
        return iter((self, self, self))

    def __repr__(self):
        return "<stand-in>"


class Documented(Anything):
    """The stand-in of an object of a library's class that documents its
    attributes (a fitted model): what the class has or documents is there,
    any other name is refused as the object itself would refuse it."""

    def __init__(self, kind: type, names: set, values: dict):
        object.__setattr__(self, "_stand_in_of", (kind.__name__, frozenset(names), values))

    def __getattr__(self, name):
        kind, names, values = object.__getattribute__(self, "_stand_in_of")
        if name in values:
            return values[name]
        if name.startswith("_") or name in names:
            return Anything.__getattr__(self, name)
        raise AttributeError("'%s' object has no attribute '%s'" % (kind, name), name=name, obj=self)

    def __dir__(self):
        return sorted(object.__getattribute__(self, "_stand_in_of")[1])


# The sections of a class's documentation (numpydoc) that name what its
# objects hold: the parameters (kept as attributes) and the attributes, and a
# name they list ("feature_importances_ : ndarray of shape (n_features,)").
_SECTION = r"^\s*%s\s*\n\s*-{3,}\s*\n(.*?)(?=^\s*\w[\w ]*\n\s*-{3,}\s*$|\Z)"


def _section(doc: str, title: str) -> Optional[str]:
    """The text of the section ``title`` of a numpydoc docstring, or None."""
    found = re.search(_SECTION % title, doc, re.MULTILINE | re.DOTALL)
    return found.group(1) if found else None
_ATTRIBUTE = re.compile(r"^\s*(\w+)\s*:", re.MULTILINE)
_TYPED_ATTRIBUTE = re.compile(r"^\s*(\w+)\s*:\s*(\w+)", re.MULTILINE)


def _documented_value(name: str, kind: str):
    """A value of the documented type of a fitted attribute, for three
    features (``feature_importances_ : ndarray``, ``n_features_in_ : int``);
    None where a stand-in of anything serves better."""
    import numpy as np

    if kind == "int":
        return 3
    if kind == "float":
        return 0.5
    if kind in ("ndarray", "array"):
        if "name" in name:
            return np.array(["feature 0", "feature 1", "feature 2"], dtype=object)
        return np.array([0.2, 0.3, 0.5])
    return None


# The libraries whose classes are imported for their documentation (the type
# names come from the request: nothing else is imported for them).
_LIBRARIES = {"sklearn", "scipy", "statsmodels", "xgboost", "lightgbm", "catboost", "imblearn"}


def library_stand_in(kind: str):
    """A ``Documented`` stand-in for an object of the class ``kind`` (a dotted
    path, as the description gives it), or None when the class cannot be
    imported or documents no attributes."""
    import importlib

    module, _, name = kind.rpartition(".")
    if not name.isidentifier() or module.split(".")[0] not in _LIBRARIES:
        return None
    try:
        cls = getattr(importlib.import_module(module), name)
        doc = (cls.__doc__ or "") if isinstance(cls, type) else ""
    except Exception:  # noqa: BLE001 - not a library's class: no stand-in of it
        return None
    attributes = _section(doc, "Attributes")
    if attributes is None:
        return None
    documented = set(_ATTRIBUTE.findall(attributes)) | set(_ATTRIBUTE.findall(_section(doc, "Parameters") or ""))
    if not documented:
        return None
    values = {name: _documented_value(name, kind) for name, kind in _TYPED_ATTRIBUTE.findall(attributes)
              if name.endswith("_")}
    values = {name: value for name, value in values.items() if value is not None}
    return Documented(cls, documented | {n for n in dir(cls) if not n.startswith("_")}, values)


def _rows(values: list) -> list:
    """`values` (a pattern of six) made ROWS long: the pattern repeated, its
    gaps (None) only in the first six rows."""
    filled = [v for v in values if v is not None] or [None]
    return (values + filled * ROWS)[:ROWS]


def stand_in_column(pd, np, name: str, dtype: str):
    """A column of ROWS made-up values of `dtype`: repeated values (so that
    grouping means something) but for keys, a gap or two in floats."""
    d = dtype.strip()
    low = d.lower()
    if low.startswith(("int", "uint")):
        if _KEY_NAME.search(name):
            return pd.Series(range(10, 10 + ROWS), dtype=d)
        return pd.Series(_rows([3, 1, 4, 1, 5, 9]), dtype=d)
    if low.startswith("float"):
        values = _rows([2.5, None, 1.0, 4.25, None, 3.5])
        return pd.Series(values, dtype=d) if d[0] == "F" else pd.Series([np.nan if v is None else v for v in values],
                                                                          dtype=d)
    if low == "bool":
        return pd.Series(_rows([True, False, True, True, False, False]))
    if low == "boolean":
        return pd.Series(_rows([True, False, None, True, False, True]), dtype="boolean")
    if low.startswith("datetime64"):
        zone = re.search(r",\s*([^\]]+)\]", d)
        dates = pd.Series(pd.date_range("2024-01-05", periods=ROWS, freq="17D", tz=zone.group(1) if zone else None))
        try:
            return dates.astype(d)  # the unit described (pandas makes microseconds)
        except (TypeError, ValueError):
            return dates
    if low.startswith("timedelta"):
        spans = pd.Series(pd.to_timedelta(_rows([1, 2, 3, 1, 2, 3]), unit="h"))
        try:
            return spans.astype(d)
        except (TypeError, ValueError):
            return spans
    if low == "category":
        return pd.Series(pd.Categorical(_rows(["%s a" % name, "%s b" % name, "%s a" % name, "%s c" % name,
                                               "%s b" % name, "%s a" % name])))
    # Text: dates or numbers written as text when the name says so.
    if _DATE_NAME.search(name):
        values = ["2024-01-05", "2024-02-11", "2024-02-28", "2024-03-09", "2024-04-21", "2024-05-02"]
    elif _NUMBER_NAME.search(name):
        values = ["12.5", "7", "3.25", "12.5", "9", "1"]
    elif _KEY_NAME.search(name):
        values = ["%s %d" % (name, k) for k in range(ROWS)]
    else:
        values = ["%s %d" % (name, k) for k in (1, 2, 3, 1, 2, 1)]
    return pd.Series(_rows(values), dtype="string" if low in ("string", "str") else object)


def stand_in(pd, np, kind: str, columns: list):
    if kind == "DataFrame":
        return pd.DataFrame({column: stand_in_column(pd, np, str(column), dtype) for column, dtype in columns})
    simple = {"int": 3, "float": 2.5, "str": "text", "bool": True, "list": [1, 2, 3], "dict": {"a": 1, "b": 2},
              "tuple": (1, 2, 3), "set": {1, 2, 3}, "NoneType": None}
    if kind in simple:
        value = simple[kind]
        return value.copy() if hasattr(value, "copy") else value
    if kind == "Series":
        return pd.Series(_rows([2.5, 1.0, 4.25, 3.5, 1.0, 2.0]))
    if kind == "ndarray":
        return np.arange(ROWS, dtype=float)
    return library_stand_in(kind) or Anything()


def module_for(name: str):
    import importlib

    try:
        return importlib.import_module(_ALIASES.get(name, name))
    except Exception:  # noqa: BLE001 - any failure: a stand-in instead
        return Anything()


# -- the walls ----------------------------------------------------------------

_REFUSED_PREFIXES = ("socket.", "subprocess.", "os.exec", "os.spawn", "os.posix_spawn", "ctypes.", "_ctypes.")
# (Changing its own environment is harmless: the process ends with the check.)
_REFUSED = {"os.system", "os.fork", "os.forkpty", "os.kill", "os.killpg", "os.symlink",
            "os.link", "pty.spawn", "webbrowser.open", "builtins.input", "sys.remote_exec", "resource.setrlimit",
            "resource.prlimit"}
# Events whose first argument is a path that must lie in the folder.
_PATH_EVENTS = {"os.remove", "os.rmdir", "os.mkdir", "os.chmod", "os.chown", "os.chdir", "os.truncate",
                "os.utime", "shutil.rmtree", "shutil.copyfile", "shutil.copytree", "shutil.move", "os.chflags",
                "os.lchown", "os.mkfifo", "os.mknod", "os.rename", "os.replace"}
# Events that read a folder: inside the folder, or of the Python installation
# (imports list the folders of sys.path).
_LISTING_EVENTS = {"os.listdir", "os.scandir", "glob.glob", "glob.glob/2"}


class Walls:
    def __init__(self, folder: str, readable: list):
        self.folder = os.path.join(os.path.abspath(folder), "")
        self.readable = [os.path.join(os.path.abspath(p), "") for p in readable]
        self.refused: list = []
        self.reads: list = []  # files of the folder read that the code had not written
        self.written: set = set()
        self.active = False

    def _inside(self, path) -> bool:
        if isinstance(path, int):
            return True
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        full = os.path.join(os.path.abspath(str(path)), "")
        return full.startswith(self.folder)

    def _readable(self, path) -> bool:
        full = os.path.join(os.path.abspath(os.fsdecode(path) if isinstance(path, bytes) else str(path)), "")
        return any(full.startswith(root) for root in self.readable)

    def _refuse(self, what: str):
        self.refused.append(what)
        raise PermissionError("refused while checking the answer: %s" % what)

    def hook(self, event: str, args: tuple) -> None:
        if not self.active:
            return
        if event in _REFUSED or event.startswith(_REFUSED_PREFIXES):
            self._refuse(event)
        if event == "open":
            path, mode = args[0], args[1] if len(args) > 1 else "r"
            if isinstance(path, int) or path is None:
                return
            flags = args[2] if len(args) > 2 and isinstance(args[2], int) else 0
            writes = any(c in str(mode or "") for c in "wax+") or bool(flags & (os.O_WRONLY | os.O_RDWR | os.O_CREAT))
            text = os.fsdecode(path) if isinstance(path, bytes) else str(path)
            full = os.path.abspath(text)
            if self._inside(full):
                if writes:
                    self.written.add(full)
                elif full not in self.written:
                    self.reads.append(os.path.relpath(full, self.folder))
                return
            if not writes and self._readable(full):
                return
            self._refuse("%s %s" % ("writing" if writes else "reading", text))
        elif event in _LISTING_EVENTS:
            path = args[0] if args else None
            if path in (None, "", b"") or isinstance(path, int):
                return
            path = os.fspath(path)
            if not (self._inside(path) or self._readable(path)):
                self._refuse("listing %s" % os.fsdecode(path))
        elif event in _PATH_EVENTS:
            paths = [a for a in args[:2] if isinstance(a, (str, bytes, os.PathLike))]
            for path in paths:
                if not self._inside(os.fspath(path)):
                    self._refuse("%s %s" % (event, os.fsdecode(os.fspath(path))))


# -- the run and its verdict ------------------------------------------------------

# Requests that ask for the notebook's data to change.
_CHANGE = re.compile(
    r"\b(fill|drop|remove|delete|replace|rename|convert|change|clean|strip|trim|update|cast|impute|"
    r"normali[sz]e|standardi[sz]e|dedup\w*|lowercase|uppercase|add(?!\s+up)|insert|append)\b|"
    r"\b(?:create|make)\s+(?:a\s+|an\s+)?(?:new\s+)?columns?\b", re.IGNORECASE)


def _is_frame(pd, value) -> bool:
    return isinstance(value, (pd.DataFrame, pd.Series))


def _emptiness(pd, np, value) -> str:
    """What is wrong with a result value: "" when nothing."""
    if isinstance(value, (pd.DataFrame, pd.Series)):
        if value.size == 0:
            return "gives an empty result"
        numeric = value.select_dtypes("number") if isinstance(value, pd.DataFrame) else value
        if isinstance(numeric, pd.Series) and not pd.api.types.is_numeric_dtype(numeric):
            return ""
        if numeric.size and bool(numeric.isna().to_numpy().all()):
            return "gives only NaN"
        return ""
    if isinstance(value, float) and math.isnan(value):
        return "gives NaN"
    return ""


_ORDERINGS = (ast.Lt, ast.LtE, ast.Gt, ast.GtE)


def _filters_on_literals(tree) -> bool:
    # Filtering on a value written in the code, or on a threshold ("older
    # than 40", "more than twice the mean"): the stand-ins' made-up values
    # cannot be expected to hold it or to pass it, so an empty result says
    # nothing.
    for node in ast.walk(tree):
        if isinstance(node, ast.Compare) and any(isinstance(n, ast.Constant) and isinstance(n.value, str)
                                                 for n in [node.left, *node.comparators]):
            return True
        if isinstance(node, ast.Compare) and any(isinstance(op, _ORDERINGS) for op in node.ops):
            return True
        if isinstance(node, ast.Compare) and any(
                isinstance(n, ast.Constant) and type(n.value) in (int, float) for n in [node.left, *node.comparators]):
            return True
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr in (
                "query", "isin", "between", "gt", "ge", "lt", "le"):
            return True
    return False


# A sample request's placeholders ("[location]", "{mean/median/mode}") name
# nothing yet.
_PLACEHOLDER = re.compile(r"\[[^\]\n]*\]|\{[^}\n]*\}")


def _named(name: str, text: str) -> bool:
    text = _PLACEHOLDER.sub(" ", text)
    return re.search(r"(?<![\w.])%s(?!\w)" % re.escape(name), text) is not None


def _close_attributes(error: AttributeError, walls: Walls) -> list:
    """The attributes of the object an AttributeError is about whose names
    are closest to the one asked for (``feature_names_in_`` for
    ``feature_names_``)."""
    import difflib

    target, name = getattr(error, "obj", None), getattr(error, "name", None)
    if target is None or not isinstance(name, str):
        return []
    # dir() may run the answer's own code: inside the walls.
    walls.active = True
    try:
        names = [n for n in dir(target) if isinstance(n, str) and not n.startswith("__")]
    except BaseException:  # noqa: BLE001 - no names, no hint
        names = []
    finally:
        walls.active = False
    return difflib.get_close_matches(name, names, n=3, cutoff=0.7)


def _raised_about(error: BaseException, text: str) -> dict:
    """The name an exception is about, as its verdict's typed fields: the
    key a KeyError misses (as ``KeyError: 'key'`` shows it), the name a
    NameError says is not defined."""
    if isinstance(error, KeyError) and len(error.args) == 1 and isinstance(error.args[0], str):
        key = error.args[0]
        if key and text == "'%s'" % key and "'" not in key and "\n" not in key:
            return {"column": key}
    name = getattr(error, "name", None) if isinstance(error, NameError) else None
    if isinstance(name, str) and text[:200].startswith("name '%s' is not defined" % name):
        return {"name": name}
    return {}


def run(job: dict, walls: Walls) -> dict:
    import numpy as np
    import pandas as pd

    code, request = job["code"], job.get("request", "")
    try:
        tree = ast.parse(code)
    except (SyntaxError, ValueError) as error:
        return {"ok": False, "problem": "does not parse (%s)" % (error.msg if hasattr(error, "msg") else error),
                "rank": 0, "kind": "parse"}
    namespace = {"__name__": "__main__", "__builtins__": __builtins__}
    for module in job.get("modules", []):
        if module.isidentifier():
            namespace[module] = module_for(module)
    frames = {}
    for name, kind, columns in job.get("variables", []):
        if not name.isidentifier():
            continue
        try:
            namespace[name] = stand_in(pd, np, kind, columns)
        except Exception:  # noqa: BLE001 - a dtype it cannot make: a stand-in of anything
            namespace[name] = Anything()
        if isinstance(namespace[name], pd.DataFrame):
            frames[name] = (namespace[name], namespace[name].copy(deep=True))
    printed: list = []

    def recording_print(*args, **kwargs):
        printed.extend(args)
        kwargs.pop("file", None)
        print(*args, file=sys.stdout, **kwargs)

    namespace["print"] = recording_print
    last = None
    body = tree.body
    if body and isinstance(body[-1], ast.Expr):
        last = ast.Expression(body[-1].value)
        body = body[:-1]
    result = None
    walls.active = True
    try:
        exec(compile(ast.Module(body=body, type_ignores=[]), "<answer>", "exec"), namespace)
        if last is not None:
            result = eval(compile(last, "<answer>", "eval"), namespace)
    except FileNotFoundError as error:
        walls.active = False
        name = os.path.basename(str(error.filename or ""))
        if name and _named(name, request):
            return {"ok": True, "problem": "", "rank": 3, "note": "reads %s, which the check does not have" % name}
        return {"ok": False, "problem": "reads a file the request does not name (%s)" % (error.filename or "?"),
                "rank": 2, "kind": "reads-file"}
    except BaseException as error:  # noqa: BLE001 - whatever the answer raises is the verdict
        walls.active = False
        if isinstance(error, PermissionError) and walls.refused:
            return {"ok": False, "problem": "tried something a notebook answer must not do (%s)" % walls.refused[0],
                    "rank": 1, "kind": "refused"}
        text = str(error)
        described = "%s: %s" % (type(error).__name__, text[:200]) if text else type(error).__name__
        note = ""
        if isinstance(error, AttributeError):
            close = _close_attributes(error, walls)
            if close:
                note = " (it has %s)" % ", ".join("`%s`" % name for name in close)
        return {"ok": False, "problem": "raises %s" % (described + note), "rank": 1, "kind": "raises",
                "error": type(error).__name__, "message": text[:200] + note, **_raised_about(error, text)}
    finally:
        walls.active = False
    unnamed_reads = [r for r in walls.reads if not _named(os.path.basename(r), request)]
    if unnamed_reads:
        return {"ok": False, "problem": "reads a file the request does not name (%s)" % unnamed_reads[0], "rank": 2,
                "kind": "reads-file"}
    named_frames = [name for name in frames if _named(name, request)]
    if not named_frames and len(frames) == 1:
        named_frames = list(frames)
    asks_change = bool(_CHANGE.search(request))
    for name, (original, _) in frames.items():
        if namespace.get(name) is not original and (not asks_change or name not in named_frames):
            return {"ok": False, "problem": "replaces the notebook's frame `%s`, which the request does not ask to "
                    "change" % name, "rank": 2, "kind": "replaces-frame", "frame": name}
    # The request is about a frame the code never touches: it answered on
    # another one (the similar `sales` for `sales_raw`).
    used = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    unused = [name for name in frames if _named(name, request) and name not in used]
    if unused:
        return {"ok": False, "problem": "never uses `%s`, which the request names" % unused[0], "rank": 2,
                "kind": "unused", "frame": unused[0]}
    changed = [name for name, (original, copy) in frames.items()
               if namespace.get(name) is not original or not original.equals(copy)
               or list(original.columns) != list(copy.columns) or not original.dtypes.equals(copy.dtypes)]
    new_frames = [v for k, v in namespace.items() if _is_frame(pd, v) and k not in frames and not k.startswith("_")]
    if asks_change and named_frames and not changed and not new_frames:
        return {"ok": False, "problem": "changes nothing in %s" % ", ".join("`%s`" % n for n in named_frames),
                "rank": 2, "kind": "changes-nothing"}
    if not _filters_on_literals(tree):
        for value in [result, *printed, *new_frames]:
            problem = _emptiness(pd, np, value)
            if problem:
                return {"ok": False, "problem": problem, "rank": 2,
                        "kind": "only-nan" if problem == "gives only NaN" else "empty"}
    return {"ok": True, "problem": "", "rank": 3}


def main() -> int:
    job = json.loads(sys.stdin.read())
    sys.stdin.close()
    verdict_out = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    sys.stdout = io.StringIO()
    sys.stderr = io.StringIO()
    limit_resources()
    os.environ["MPLBACKEND"] = "Agg"
    # What the code may read outside its folder: the Python installation.
    readable = [p for p in {sys.prefix, sys.base_prefix, sys.exec_prefix, *sys.path, "/usr/share/zoneinfo"}
                if p and os.path.isdir(p)]
    walls = Walls(os.getcwd(), readable)
    import numpy  # noqa: F401  (imported before the walls go up)
    import pandas  # noqa: F401

    # Plotting reads the system's fonts when it starts: imported before the
    # walls go up, and only for an answer that may plot (it takes a second).
    if any(word in job.get("code", "") for word in ("matplotlib", "plt", "seaborn", "sns", "plot", "hist")):
        try:
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot  # noqa: F401
        except Exception:  # noqa: BLE001 - no matplotlib: a plot answer raises, as in such a kernel
            pass
    sys.addaudithook(walls.hook)
    try:
        verdict = run(job, walls)
    except BaseException as error:  # noqa: BLE001
        verdict = {"ok": False, "problem": "broke the check (%s)" % type(error).__name__, "rank": 1, "kind": "broke"}
    walls.active = False
    line = job["nonce"] + json.dumps(verdict) + "\n"
    os.write(verdict_out, line.encode("utf-8"))
    return 0


if __name__ == "__main__":
    os._exit(main())
