"""The model's answer made what the cell needs: runnable Python only (with
the imports it forgot, without made-up data in place of the notebook's),
markdown, or a fix as printed text."""

from __future__ import annotations

import ast
import re
from typing import Sequence

from .syntax import _bound_in


_FENCE = re.compile(r"^```[ \t]*([\w+-]*)[^\n]*\n(.*?)(?:^```[ \t]*$|\Z)", re.MULTILINE | re.DOTALL)
_PYTHON_LABELS = {"", "python", "py", "python3", "ipython"}


def _parses(source: str) -> bool:
    if not source.strip():
        return False
    try:
        ast.parse(source)
    except (SyntaxError, ValueError):
        return False
    return True


def _is_bare_words(source: str) -> bool:
    # A line of prose such as "Output" parses as a name: not code worth keeping.
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return True
    return all(isinstance(node, ast.Expr) and isinstance(node.value, ast.Name) for node in tree.body)


def _longest_code(lines: list) -> str:
    """The first and then longest run of whole lines that parses as Python.

    A model answer cut at its token bound ends in the middle of a statement;
    prose before or after the code does not parse: both fall away.
    """
    count = len(lines)
    for start in range(count):
        if not lines[start].strip():
            continue
        for end in range(count, start, -1):
            source = "\n".join(lines[start:end]).strip("\n")
            if _parses(source) and not _is_bare_words(source):
                return source
    return ""


# Aliases that answers use without importing them.
_USUAL_IMPORTS = {
    "pd": "import pandas as pd",
    "np": "import numpy as np",
    "plt": "import matplotlib.pyplot as plt",
    "sns": "import seaborn as sns",
    "stats": "from scipy import stats",
}
# Functions and classes that answers call by their bare names, by the module
# that has them.
_HOMES = {
    "sklearn.metrics": "accuracy_score classification_report confusion_matrix f1_score mean_absolute_error "
                       "mean_squared_error precision_score r2_score recall_score roc_auc_score",
    "sklearn.model_selection": "GridSearchCV cross_val_score train_test_split",
    "sklearn.preprocessing": "LabelEncoder MinMaxScaler OneHotEncoder StandardScaler",
    "sklearn.linear_model": "LinearRegression LogisticRegression",
    "sklearn.ensemble": "RandomForestClassifier RandomForestRegressor",
    "sklearn.cluster": "KMeans",
    "sklearn.decomposition": "PCA",
    "scipy.stats": "chi2_contingency f_oneway mannwhitneyu pearsonr shapiro spearmanr ttest_ind ttest_rel zscore",
}
_USUAL_IMPORTS.update({name: "from %s import %s" % (home, name)
                       for home, names in _HOMES.items() for name in names.split()})
# Modules that answers name in full without importing them; for those whose
# submodules must be imported themselves, the submodule used.
_MODULES = {"pandas", "numpy", "math", "re", "json", "random", "statistics", "string"}
_PACKAGES_OF_SUBMODULES = {"scipy", "sklearn", "matplotlib"}


def add_missing_imports(code: str, available: Sequence[str] = ()) -> str:
    """``code`` with the imports of the usual aliases (pd, np, plt, sns),
    functions (``train_test_split``) and modules (``scipy.stats.ttest_ind``)
    it uses without binding them, unless the notebook holds something under
    that name (``available``: its modules and variables)."""
    bound = set(available) | _bound_in(code)
    tree = ast.parse(code)
    used = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name) and not isinstance(node.ctx, ast.Store)}
    missing = [line for alias, line in _USUAL_IMPORTS.items() if alias in used and alias not in bound]
    modules = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Attribute) or not isinstance(node.value, ast.Name):
            continue
        name = node.value.id
        if name in bound or isinstance(node.value.ctx, ast.Store):
            continue
        if name in _PACKAGES_OF_SUBMODULES and node.attr.islower():
            line = "import %s.%s" % (name, node.attr)
        elif name in _MODULES or name in _PACKAGES_OF_SUBMODULES:
            line = "import %s" % name
        else:
            continue
        if line not in modules:
            modules.append(line)
    missing += sorted(modules)
    return "".join(line + "\n" for line in missing) + code if missing else code


_DATA_MAKERS = {"DataFrame", "Series", "read_csv", "read_excel", "read_json", "read_parquet", "read_table"}


def drop_data_replacements(code: str, variables: Sequence[str], request: str = "") -> str:
    """``code`` without the top-level statements that would replace one of
    the notebook's own variables with made-up data: an assignment of a new
    DataFrame, of a file read that the request does not name, or of another
    of the notebook's variables (or its copy) that the request does not name.

    Small models like to start with sample data; run in the notebook, that
    would overwrite the user's frame.
    """
    tree = ast.parse(code)
    lines = code.split("\n")
    dropped = []
    words = set(re.findall(r"\w+", request))
    for node in tree.body:
        if not (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)):
            continue
        call = node.value
        if node.targets[0].id not in variables:
            continue
        source = call.func.value if (isinstance(call, ast.Call) and isinstance(call.func, ast.Attribute)
                                     and call.func.attr == "copy" and not call.args) else call
        if (isinstance(source, ast.Name) and source.id in variables and source.id != node.targets[0].id
                and source.id not in words):
            # the frame asked about, replaced by another one of the notebook
            dropped.append((node.lineno, node.end_lineno))
            continue
        if not isinstance(call, ast.Call):
            continue
        maker = call.func.attr if isinstance(call.func, ast.Attribute) else getattr(call.func, "id", None)
        if maker not in _DATA_MAKERS:
            continue
        named = [a.value for a in call.args if isinstance(a, ast.Constant) and isinstance(a.value, str)]
        if any(name and name in request for name in named):
            continue  # the file the user asked to read
        dropped.append((node.lineno, node.end_lineno))
    if not dropped:
        return code
    for start, end in reversed(dropped):
        # The comment lines right above a dropped statement ("# Load the
        # data") go with it.
        while start > 1 and lines[start - 2].lstrip().startswith("#"):
            start -= 1
        del lines[start - 1:end]
    kept = "\n".join(lines).strip("\n")
    return kept if _parses(kept) else code


# Methods whose inplace=True, called on a column taken out of a frame
# (``df["c"].fillna(0, inplace=True)``), changes a copy under pandas'
# copy-on-write (pandas 3) and so nothing in the frame.
_INPLACE_METHODS = {"fillna", "replace", "clip", "where", "mask", "interpolate", "ffill", "bfill"}


def assign_chained_inplace(code: str) -> str:
    """``code`` with each statement ``frame["c"].method(..., inplace=True)``
    (or ``frame.c.method(...)``) written as ``frame["c"] = frame["c"].method(...)``:
    the change the statement means, made to the frame itself."""
    tree = ast.parse(code)
    lines = code.split("\n")
    edits = []
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Expr) and isinstance(node.value, ast.Call)):
            continue
        call = node.value
        if not (isinstance(call.func, ast.Attribute) and call.func.attr in _INPLACE_METHODS):
            continue
        inplace = [k for k in call.keywords if k.arg == "inplace"]
        if len(inplace) != 1 or not (isinstance(inplace[0].value, ast.Constant) and inplace[0].value.value is True):
            continue
        column = call.func.value
        if isinstance(column, ast.Attribute) and isinstance(column.value, ast.Name):
            target = ast.Subscript(value=column.value, slice=ast.Constant(column.attr), ctx=ast.Store())
        elif isinstance(column, ast.Subscript) and isinstance(column.value, ast.Name):
            target = ast.Subscript(value=column.value, slice=column.slice, ctx=ast.Store())
        else:
            continue
        if node.lineno != node.end_lineno or lines[node.lineno - 1].count(";"):
            continue  # one statement on a line of its own only
        kept = [k for k in call.keywords if k.arg != "inplace"]
        value = ast.Call(func=ast.Attribute(value=ast.Subscript(value=target.value, slice=target.slice, ctx=ast.Load()),
                                            attr=call.func.attr, ctx=ast.Load()), args=call.args, keywords=kept)
        statement = ast.unparse(ast.Assign(targets=[target], value=value, lineno=0))
        line = lines[node.lineno - 1]
        indent = line[:len(line) - len(line.lstrip())]
        rest = line[node.end_col_offset:]
        edits.append((node.lineno, indent + statement + rest))
    for lineno, text in edits:
        lines[lineno - 1] = text
    changed = "\n".join(lines)
    return changed if edits and _parses(changed) else code


NO_CODE = "# The model gave no runnable code for this request."


def shape_code(answer: str, available: Sequence[str] = (), variables: Sequence[str] = (), request: str = "") -> str:
    """Runnable Python only: the code of the answer's Python blocks (or of
    the whole answer without fences), without the prose around it, with
    the imports of the usual aliases (pd, np, plt, sns) it forgot unless
    the notebook holds ``available`` modules under those names, and
    without made-up data in place of the notebook's ``variables``."""
    blocks = [(label.lower(), body) for label, body in _FENCE.findall(answer)]
    code_blocks = [body for label, body in blocks if label in _PYTHON_LABELS]
    candidates = code_blocks if code_blocks else ([] if blocks else [answer])
    pieces = []
    for body in candidates:
        code = _longest_code(body.replace("\r\n", "\n").split("\n"))
        if code:
            pieces.append(code)
    code = "\n\n".join(pieces).strip("\n")
    if code and _parses(code):
        code = assign_chained_inplace(drop_data_replacements(code, variables, request))
        return add_missing_imports(code, list(available) + list(variables)) + "\n"
    lines = [line for line in answer.strip().splitlines() if line.strip() and not line.lstrip().startswith("```")][:12]
    return NO_CODE + " Its answer was:\n" + "".join(
        "# " + line + "\n" for line in lines
    )


def shape_markdown(answer: str) -> str:
    text = answer.strip()
    whole = re.fullmatch(r"```[ \t]*(?:markdown|md)?[ \t]*\n(.*?)\n?```", text, re.DOTALL)
    if whole:
        text = whole.group(1).strip()
    return text + "\n" if text else "*The model gave no explanation for this code.*\n"


def shape_fix(answer: str) -> str:
    """The fix as printed text: prose as it is, each fenced block's code
    indented by four spaces, its fences gone."""
    text = answer.strip()
    if not text:
        return "The model gave no suggestion for this error.\n"

    def indented(match) -> str:
        code = match.group(2).rstrip("\n")
        block = "\n".join(("    " + line) if line.strip() else "" for line in code.split("\n"))
        return "\n" + block + "\n\n"

    text = _FENCE.sub(indented, text)
    text = re.sub(r"\n{3,}", "\n\n", text).strip("\n")
    return text + "\n"


def shape_answer(kind: str, answer: str, available: Sequence[str] = (), variables: Sequence[str] = (),
                 request: str = "") -> str:
    if kind in ("code", "optimize"):
        return shape_code(answer, available, variables, request)
    if kind == "explain":
        return shape_markdown(answer)
    if kind == "debug":
        return shape_fix(answer)
    return answer.strip() + "\n"
