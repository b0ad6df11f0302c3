"""The answer pipeline every model engine answers through: the local code
model and any OpenAI-compatible server alike.

An engine gives only ``chat(messages, max_tokens)``, the model's raw answer
to a chat, and ``messages(request, max_tokens)`` when it must fit them to a
context (``AnswerPipeline`` gives a default).  The pipeline does the rest:

=========  ==========================================  =========================
Kind       Recognised by (request.py)                  The answer
=========  ==========================================  =========================
code       "Write python code for: "                   Python that parses, no
optimize   "Optimize the following code to be more     prose, no fences (a new
           efficient: "                                code cell), checked on
                                                       stand-ins of the
                                                       notebook's frames
explain    "Explain the below given code and           markdown (a new markdown
           generate your answer in a proper markdown   cell)
           format"
debug      "Debug the below given error"               the cause and a fix
                                                       (printed)
=========  ==========================================  =========================

Code answers are checked before they are given (``tenant_service.check``):
run in a separate, bounded process on stand-ins built from the request's
description of the notebook (names, types, every frame's columns and
dtypes; no values are ever sent).  A rejected answer goes back to the model
with what went wrong, up to ``repairs`` times; the best candidate is kept,
and when none passes, the answer's first line says what failed.
"""

from __future__ import annotations

import ast
import difflib
import keyword
import re
from typing import Optional, Sequence

from . import progress
from .caution import caution_line
from .check import Verdict, check_code, untrusted
from .request import CUT_MARK, Request, notebook_names, parse_request

_NOTEBOOK = (
    "You are the coding assistant of a data scientist working in a Jupyter notebook. "
    "The notebook's kernel already holds the modules and variables listed in the request; "
    "use them by their names and never replace them with made-up sample data. "
)
# The pandas idioms that small models get wrong most often, on a frame `df`
# that stands for any of the notebook's.
_IDIOMS = (
    "\nIdioms (`df` stands for the notebook's frame that has the columns):\n"
    "- a quantity computed from columns, per group: compute it per row first, "
    "`df.assign(v=df['a'] * df['b']).groupby('g')['v'].sum()`\n"
    "- several aggregates per group: `df.groupby('g').agg(rows=('a', 'size'), total=('a', 'sum'), mean_b=('b', 'mean'))`\n"
    "- a total per group: `df.groupby('g')['a'].sum()`, not `value_counts()`, which counts rows\n"
    "- shares of a total in percent: `df.groupby('g')['a'].sum() / df['a'].sum() * 100`\n"
    "- per month: `df.groupby(df['d'].dt.to_period('M'))['a'].sum()`; text dates become dates with "
    "`pd.to_datetime(df['d'])`\n"
    "- months as columns: `df.pivot_table(index='k', columns=df['d'].dt.to_period('M'), values='a', aggfunc='sum')`\n"
    "- the row with the largest value: `df.loc[df['a'].idxmax()]`\n"
    "- columns of two frames together: `df.merge(other, on='key')`\n"
    "- a bar chart of a total per group: `df.groupby('g')['a'].sum().plot(kind='bar')`"
)
SYSTEM_PROMPTS = {
    "code": _NOTEBOOK
    + "Answer with the code of one notebook cell that does what is asked: Python only, runnable as it stands, "
    "no explanation before or after it. Import every module the code uses, and use only pandas, numpy, "
    "matplotlib, seaborn, scipy and scikit-learn beside the standard library. When the request names a column, work on "
    "the DataFrame that has it. Read a file only when the request names one. Show the result the way a notebook "
    "user expects: print() values, or draw plots with matplotlib." + _IDIOMS,
    "optimize": _NOTEBOOK
    + "Rewrite the code given so that it does the same thing faster, for example with vectorised pandas or "
    "numpy operations, and keeps its result in the same variables. Answer with the rewritten code only: "
    "Python, runnable as it stands, no explanation before or after it.",
    "explain": _NOTEBOOK
    + "Explain the code given in markdown for readers who code and readers who do not: what it does step by "
    "step and what it gives. Use short paragraphs or a list and inline code for names. Do not rewrite the code.",
    "debug": _NOTEBOOK
    + "The user met the error given. Say in one or two sentences what causes it: name the error and what is "
    "missing or wrong, and take the facts given about the notebook as true. Then give the code that fixes it "
    "in one fenced Python block.",
    "text": _NOTEBOOK + "Answer briefly.",
}

# Bounds on the answer per kind, in model tokens, within the request's own.
MAX_ANSWER_TOKENS = {"code": 512, "optimize": 384, "explain": 384, "debug": 320, "text": 256}

def _describe_context(context: str) -> str:
    # The assistant's own description ("name: sales, type: DataFrame") reads
    # to a small model like a variable called "name"; it is retold plainly.
    modules, variables = notebook_names(context)
    if not modules and not variables:
        return "The notebook holds no variables yet."
    lines = []
    if variables:
        lines.append("The notebook's kernel already holds these variables; use them as they are, "
                     "without loading or creating data:")
        for name, kind, columns in variables:
            if kind == "DataFrame":
                described = ", ".join("`%s` (%s)" % column for column in columns) or "no columns"
                lines.append("- `%s`: a pandas DataFrame with the columns %s" % (name, described))
            else:
                lines.append("- `%s`: %s" % (name, kind))
    if context.endswith(CUT_MARK):
        lines.append("- and more variables, not listed here")
    if modules:
        lines.append("Modules imported under these names: %s." % ", ".join("`%s`" % m for m in modules))
    return "\n".join(lines)


# A word of a request that may name a variable: an identifier with an
# underscore inside it, not called or reached as an attribute there.
_UNDERSCORED = re.compile(r"(?<![\w.])([A-Za-z]\w*_\w*[A-Za-z0-9])(?![\w(])")


# The words just before a name that the request asks to make.
_MAKING = re.compile(r"\b(named|called|as|into|new|create|make|save|store)\b(\W+\w+){0,2}\W+$", re.IGNORECASE)


def undescribed_names(request: Request) -> list:
    """The names a request uses that the notebook's description leaves out.

    The assistant describes no variable whose name holds an underscore, so
    a frame such as ``sales_raw`` reaches the model as a bare name of the
    request: words with an underscore inside that are neither a described
    variable nor a column of a described frame, in order, each once."""
    modules, variables = notebook_names(request.context)
    known = set(modules) | {name for name, _, _ in variables} | _bound_in(request.text)
    known |= {column for _, _, columns in variables for column, _ in columns}
    # Not a blank of a sample request ("[column_name]"), not a quoted text.
    text = re.sub(r"(['\"]).*?\1", " ", _BLANK.sub(" ", request.text))
    found = []
    for match in _UNDERSCORED.finditer(text):
        word = match.group(1)
        if word in known or word in found or keyword.iskeyword(word):
            continue
        if _MAKING.search(text[:match.start()]):
            continue  # a variable the request asks to make ("a copy named sales_cents")
        found.append(word)
    return found


def _bound_in(text: str, assigned: bool = True) -> set:
    """The names that ``text``, when it is Python, imports or defines (and
    assigns, with ``assigned``): its own, not the notebook's."""
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError):
        return set()
    bound = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif assigned and isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            bound.add(node.id)
    return bound


def _undescribed_line(names: Sequence[str]) -> str:
    if not names:
        return ""
    return ("\nThe notebook also holds variables whose names have an underscore, which are not listed above. "
            "If %s in the request is such a variable, use it as it is: never load, create or replace it."
            % " or ".join("`%s`" % name for name in names))


def column_homes(request: Request) -> list:
    """The columns a request names without naming a frame that has them,
    each with the frames that do: [(column, [frame, ...])], in order."""
    _, variables = notebook_names(request.context)
    frames = [(name, {column for column, _ in columns}) for name, type_, columns in variables if type_ == "DataFrame"]
    words = re.findall(r"[A-Za-z_]\w*", re.sub(r"(['\"])(.*?)\1", r" \2 ", _BLANK.sub(" ", request.text)))
    named = set(words)
    found = []
    for word in words:
        homes = [name for name, columns in frames if word in columns]
        if homes and not named & set(homes) and word not in (c for c, _ in found):
            found.append((word, homes))
    return found


def _columns_line(request: Request) -> str:
    homes = column_homes(request)
    if not homes:
        return ""
    return "\nIn this notebook, " + "; ".join(
        "`%s` is a column of %s" % (column, _names(frames)) for column, frames in homes) + "."


# What a term of data science asks for, where small models guess wrong: the
# words of a request, and what the model is told.
_TERMS = (
    (re.compile(r"\bgini\b", re.IGNORECASE),
     "A Gini report of a fitted tree model (a random forest, a decision tree) is its Gini importance: "
     "`model.feature_importances_`, one value per feature (their names are `model.feature_names_in_`), printed "
     "largest first under the heading \"Gini importance\". scikit-learn has no function named `gini`."),
    (re.compile(r"\b(?:remove|drop|delete|filter out|exclude)\w*\b.{0,40}\boutliers?\b", re.IGNORECASE),
     "Removing outliers keeps the other rows only: `{frame} = {frame}[np.abs(stats.zscore({frame}['{number}'])) <= 3]` "
     "(`from scipy import stats`), never their values set to NaN."),
    (re.compile(r"\bchi[- ]?(?:2|squared?)\b", re.IGNORECASE),
     "A chi2 test of which columns can be used for training tests each column against the target (the label "
     "column, such as one named `churned` or `target`): `from sklearn.feature_selection import chi2`, "
     "`X = {frame}.drop(columns=[target]).select_dtypes('number')`, `scores, p_values = chi2(X, {frame}[target])`, then "
     "print each column of `X` with its score and p-value."),
    (re.compile(r"\b(?:clean|pre-?process|normali[sz]e)\w*\b(?=.*\btext)|\btext\b.*\b(?:clean|pre-?process)",
                re.IGNORECASE),
     "Cleaning text data works on the frame's text column: lower-case it, take out punctuation and extra spaces, "
     "`{text_frame}['{text}'] = {text_frame}['{text}'].str.lower().str.replace(r'[^\\w\\s]', '', regex=True)"
     ".str.split().str.join(' ')`, then print it."),
    (re.compile(r"\bseasonal\w*|\btrends?\b", re.IGNORECASE),
     "Trends and seasonality of a series over dates are shown by plots: the values with a rolling mean "
     "(`{dated}.set_index('{date}')['{value}'].rolling(7).mean().plot()`) and the mean per day of the week or month "
     "(`{dated}.groupby({dated}['{date}'].dt.day_name())['{value}'].mean().plot(kind='bar')`). A single number "
     "has no `.plot`."),
    (re.compile(r"\breferential integrity\b", re.IGNORECASE),
     "A referential integrity check finds the rows of the table that refers to the other (orders refer to "
     "customers, children to parents) whose key is missing from the table referred to. The key is the column that "
     "both tables have, `key = [c for c in child.columns if c in parent.columns][0]`; then "
     "`child[~child[key].isin(parent[key])]` are the rows that break it: print them."),
    (re.compile(r"\b(?:pptx?|power ?point|slides?)\b", re.IGNORECASE),
     "A PowerPoint file is made with python-pptx, which the kernel has (`import pptx`): save the figure as an "
     "image first, `fig.savefig('plot.png')` (a pandas plot's figure is `ax.get_figure()`), then "
     "`from pptx import Presentation`, `from pptx.util import Inches`, `deck = Presentation()`, "
     "`slide = deck.slides.add_slide(deck.slide_layouts[6])`, "
     "`slide.shapes.add_picture('plot.png', Inches(1), Inches(1), width=Inches(8))` and `deck.save(path)`."),
    (re.compile(r"\bsheets?\b", re.IGNORECASE),
     "Each sheet of an Excel file is read on its own, into a frame named after it: "
     "`orders = pd.read_excel(path, sheet_name='orders')`."),
)


def _columns_of_kind(text: str, context: str, kinds: Sequence[str]) -> Optional[tuple]:
    """(frame, column, ...) of the first frame, those the request names
    first, that has a column of each dtype kind of ``kinds`` ("str",
    "datetime", "number"); None when no frame has."""
    frames = _frames(context)

    def of_kind(dtype: str, kind: str) -> bool:
        if kind == "number":
            return dtype.startswith(("int", "float", "uint"))
        if kind == "str":
            return dtype in ("str", "object", "string")
        return dtype.startswith(kind)

    def named(frame: str) -> int:
        return 0 if _named(frame, text) else 1 if any(_named(c, text) for c in frames[frame]) else 2

    for frame in sorted(frames, key=named):
        # a column the request names first
        ordered = sorted(frames[frame].items(), key=lambda item: not _named(item[0], text))
        picked = [next((c for c, d in ordered if of_kind(d, kind)), None) for kind in kinds]
        if all(picked):
            return (frame, *picked)
    return None


def term_hints(text: str, context: str = "") -> list:
    """The sentences that tell the model what the terms of ``text`` ask for,
    on the notebook's own frames where a frame of the right kind is there."""
    found = [hint for words, hint in _TERMS if words.search(text)]
    if not any("{" in hint for hint in found):
        return found
    texts = _columns_of_kind(text, context, ("str",)) or ("df", "text")
    dated = _columns_of_kind(text, context, ("datetime", "number")) or ("df", "date", "value")
    numbers = _columns_of_kind(text, context, ("number",)) or ("df", "a")
    names = {"text_frame": texts[0], "text": texts[1], "dated": dated[0], "date": dated[1], "value": dated[2],
             "frame": numbers[0], "number": numbers[1]}
    return [hint.format(**names) if "{" in hint else hint for hint in found]


def user_message(request: Request) -> str:
    notebook = _describe_context(request.context) + _undescribed_line(undescribed_names(request))
    if request.kind == "code":
        request, advice = fill_blanks(request)
        advice = term_hints(request.text, request.context) + advice
        notebook += _columns_line(request)
        return "%s\n\nWrite the code for: %s%s" % (notebook, request.text, "".join("\n" + a for a in advice))
    if request.kind == "optimize":
        return "%s\n\nMake this code faster:\n```python\n%s\n```" % (notebook, request.text)
    if request.kind == "explain":
        return "%s\n\nExplain this code:\n```python\n%s\n```" % (notebook, request.text)
    if request.kind == "debug":
        facts = error_facts(request.text, request.context)
        known = "".join("\n- " + fact for fact in facts)
        return "%s\n\nThe error:\n```\n%s\n```\n%sWhat causes it, and how do I fix it?" % (
            notebook, request.text, "Facts about this error in this notebook:%s\n" % known if facts else "")
    return "%s\n\n%s" % (notebook, request.text)


# -- a sample request's blanks ---------------------------------------------

# "[df]", "{mean/median/mode}", "{pd.DataFrame object}": the blanks of the
# assistant's sample requests, which a user may send as they stand.
_BLANK = re.compile(r"\[([A-Za-z][\w .,/()-]{0,60})\]|\{([A-Za-z][\w .,/()-]{0,60})\}")
_FRAME_BLANK = re.compile(r"^(df|data_?frame(_variable)?|pd\.DataFrame object)$", re.IGNORECASE)
_FILE_BLANK = re.compile(r"location|file|path", re.IGNORECASE)


def blanks(text: str) -> list:
    """The blanks left in a request, in order, each once (as written)."""
    found = []
    for match in _BLANK.finditer(text):
        if match.group(0) not in found:
            found.append(match.group(0))
    return found


def _frame_for(text: str, frames: list) -> Optional[str]:
    """The frame a data-frame blank of ``text`` stands for: the one with
    most of the request's words among its columns, the first on a tie."""
    if not frames:
        return None
    words = set(re.findall(r"[A-Za-z_]\w*", _BLANK.sub(" ", text)))
    return max(frames, key=lambda f: len(words & set(f[1])))[0]


def filled_frame_note(request: Request) -> str:
    """The comment line that names the frame a data-frame blank of
    ``request`` was filled with (empty when none was)."""
    left = [b for b in blanks(request.text) if _FRAME_BLANK.match(b[1:-1].strip())]
    if not left:
        return ""
    _, variables = notebook_names(request.context)
    frame = _frame_for(request.text, [(n, [c for c, _ in cs]) for n, k, cs in variables if k == "DataFrame"])
    if frame is None:
        return ""
    return "# %s: `%s`, the notebook's DataFrame that fits the request\n" % (", ".join(left), frame)


def _frame_words(text: str, frames: list) -> str:
    """``text`` with "data_frame customers" said "the DataFrame customers":
    a word for the frame that follows, not a variable of its own."""
    if not frames:
        return text
    return re.sub(r"\bdata_?frames?\s+(?=(?:%s)\b)" % "|".join(re.escape(f) for f, _ in frames),
                  "the DataFrame ", text, flags=re.IGNORECASE)


def fill_blanks(request: Request) -> tuple:
    """``request`` with its data-frame blanks filled in from the notebook
    (the frame with most of the columns the request names, else its first
    frame), and the sentences that tell the model to fill the others."""
    _, variables = notebook_names(request.context)
    frames = [(name, [column for column, _ in columns]) for name, kind, columns in variables if kind == "DataFrame"]
    text = request.text
    left = blanks(text)
    frame = _frame_for(text, frames) if left else None
    if frame is not None:
        for blank in [b for b in left if _FRAME_BLANK.match(b[1:-1].strip())]:
            # "data_frame[df]": the name stays a word of its own.
            text = re.sub(r"(?<=\w)" + re.escape(blank), " " + frame, text).replace(blank, frame)
            left.remove(blank)
    text = _frame_words(text, frames)
    if text != request.text:
        request = Request(request.kind, request.context, text)
    if not left:
        return request, []
    advice = ["Choose a value for each blank yourself: %s. A column blank is a column of the frame named, a blank "
              "of options (a/b/c) the first option, any other blank a usual value. Write runnable code only."
              % ", ".join(left)]
    if any(_FILE_BLANK.search(b) for b in left):
        advice.append("No file is named: put the path in a variable at the top, with a comment asking the user "
                      "to set it.")
    return request, advice


# -- what an error means in this notebook --------------------------------

_ERROR_NAME = re.compile(r"\b([A-Z]\w*(?:Error|Exception))\b")
_QUOTED = r"""['"](.+?)['"]"""
# Import names whose package on PyPI is called otherwise.
_PACKAGES = {"sklearn": "scikit-learn", "cv2": "opencv-python", "PIL": "Pillow", "yaml": "PyYAML",
             "bs4": "beautifulsoup4"}
# Methods that pandas 2.0 removed, and what replaces them.
_REMOVED = {"append": "`pd.concat([...])`", "iteritems": "`.items()`"}


def _names(items) -> str:
    return ", ".join("`%s`" % item for item in items)


def error_facts(error: str, context: str) -> list:
    """What the notebook's description tells about ``error`` (its last
    named exception): sentences given to the model as facts, so that its
    answer names the real cause (a missing column, a module not installed)
    and not a guess."""
    found = _ERROR_NAME.findall(error)
    if not found:
        return []
    kind = found[-1]
    modules, variables = notebook_names(context)
    frames = [(name, [column for column, _ in columns]) for name, type_, columns in variables if type_ == "DataFrame"]
    columns = sorted({column for _, names in frames for column in names})
    facts = []

    def quoted(prefix: str) -> Optional[str]:
        match = re.search(prefix + _QUOTED, error)
        return match.group(1) if match else None

    if kind == "KeyError":
        key = quoted(r"KeyError:\s*")
        number = re.search(r"KeyError:\s*(-?\d+)\s*$", error, re.MULTILINE)
        if key is None and number is not None and frames:
            facts.append("`%s` is not a column name but a row label (as `idxmax()` gives): `frame.loc[label]` "
                         "reads that row, `frame.loc[label, 'column']` one of its values" % number.group(1))
        if key is not None and frames:
            having = [name for name, names in frames if key in names]
            if having:
                facts.append("`%s` is a column of %s, so the failing lookup is made on something else "
                             "(another frame, a dict, a row label)" % (key, _names(having)))
            else:
                facts.append("no DataFrame of the notebook has a column `%s`" % key)
                close = difflib.get_close_matches(key, columns, n=3, cutoff=0.6)
                if close:
                    facts.append("the columns with the closest names are %s" % _names(close))
                facts.extend("`%s` has the columns %s" % (name, _names(names)) for name, names in frames)
    elif kind == "NameError":
        name = quoted(r"name\s+")
        if name is not None:
            known = [n for n, _, _ in variables] + modules
            facts.append("`%s` is not a variable or module of the notebook" % name)
            if name in _USUAL_IMPORTS:
                facts.append("`%s` is usually imported with `%s`" % (name, _USUAL_IMPORTS[name]))
            close = difflib.get_close_matches(name, known, n=3, cutoff=0.6)
            if close:
                facts.append("the notebook's names closest to it are %s" % _names(close))
    elif kind in ("ModuleNotFoundError", "ImportError"):
        module = quoted(r"No module named\s+")
        if module is not None:
            top = module.split(".")[0]
            facts.append("the module `%s` is not installed in the kernel's environment; "
                         "`%%pip install %s` in a cell installs it" % (top, _PACKAGES.get(top, top)))
    elif kind == "FileNotFoundError":
        path = quoted(r"No such file or directory:\s*")
        if path is not None:
            facts.append("there is no file `%s` where the kernel looks for it (a relative path starts at the "
                         "notebook's folder): the path is wrong or the file is elsewhere" % path)
    elif kind == "ValueError":
        lengths = re.search(r"Length mismatch: Expected axis has (\d+) elements, new values have (\d+) elements", error)
        if lengths:
            facts.append("the frame has %s columns (or rows) and %s names were given for them: compute one result "
                         "per name, as `.agg(rows=('a', 'size'), total=('a', 'sum'))` does" % lengths.groups())
        elif re.search(r"unconverted data remains|doesn't match format|does not match format", error):
            facts.append("the dates' text does not have the form that `format` says: leave `format` out "
                         "(pandas reads dates such as 2024-03-05 by itself)")
    elif kind == "AttributeError":
        attribute = quoted(r"has no attribute\s+")
        accessor = re.search(r"Can only use \.(dt|str) accessor with", error)
        if accessor and accessor.group(1) == "dt":
            facts.append("the column does not hold dates (text, perhaps): `pd.to_datetime(frame['column'])` "
                         "turns it into dates before `.dt`")
        elif accessor:
            facts.append("the column does not hold text: `.astype(str)` turns it into text before `.str`")
        scalar = re.search(r"'(?:numpy\.)?(?:float|int|bool)\w*' object has no attribute '(\w+)'", error)
        axes = re.search(r"'Axes' object has no attribute '(savefig|show)'", error)
        if scalar:
            facts.append("a single number (a mean, a total) has no `.%s`: use it on a Series of values, such as "
                         "the values over their dates or a total per group, not on one number" % scalar.group(1))
        elif axes:
            facts.append("a plot's `Axes` has no `.%s`: the figure has, `ax.get_figure().%s(...)`, or "
                         "`plt.%s(...)`" % ((axes.group(1),) * 3))
        elif attribute is not None:
            if attribute in columns:
                facts.append("`%s` is a column: `frame[%r]` reads it" % (attribute, attribute))
            elif _REMOVED.get(attribute):
                facts.append("`%s` was removed from pandas in version 2.0; %s replaces it"
                             % (attribute, _REMOVED[attribute]))
    return facts


# -- shaping the answers --------------------------------------------------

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


# -- repairs without the model ----------------------------------------------

# pandas' words for a frequency alias it no longer takes, and its successor
# ("'M' is no longer supported for offsets. Please use 'ME' instead.";
# "Invalid frequency: H. Did you mean h?").
_RENAMED_FREQUENCY = (
    re.compile(r"'(\w+)' is no longer supported for offsets\. Please use '(\w+)' instead"),
    re.compile(r"Invalid frequency: \d*(\w+?)\. Did you mean (\w+)\?"),
)
# Where a frequency is given: the first argument of these methods, or a
# keyword of these names in any call.
_FREQUENCY_METHODS = {"resample", "asfreq"}
_FREQUENCY_KEYWORDS = {"freq", "rule"}


def renamed_frequencies(code: str, problem: str) -> Optional[str]:
    """``code`` with the frequency alias that ``problem`` (the check's
    words for a failure) says pandas no longer takes replaced by the one it
    names, where a frequency is given (``resample('M')``,
    ``date_range(..., freq='2M')``); None when there is nothing to mend.
    Other texts that happen to read "M" (``to_period('M')``, a label) stay."""
    found = None
    for pattern in _RENAMED_FREQUENCY:
        found = pattern.search(problem)
        if found:
            break
    if found is None:
        return None
    old, new = found.groups()
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return None
    spots = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call):
            continue
        given = [kw.value for kw in node.keywords if kw.arg in _FREQUENCY_KEYWORDS]
        if isinstance(node.func, ast.Attribute) and node.func.attr in _FREQUENCY_METHODS and node.args:
            given.append(node.args[0])
        for value in given:
            if isinstance(value, ast.Constant) and isinstance(value.value, str):
                match = re.fullmatch(r"(\d*)" + re.escape(old), value.value)
                if match and value.lineno == value.end_lineno:
                    spots.append((value.lineno, value.col_offset, value.end_col_offset, match.group(1) + new))
    if not spots:
        return None
    lines = code.split("\n")
    mended = False
    for line, start, end, text in sorted(spots, reverse=True):
        # Offsets count UTF-8 bytes; a literal with a prefix (r'M') stays.
        raw = lines[line - 1].encode("utf-8")
        quote = raw[start:start + 1]
        if quote not in (b"'", b'"') or raw[end - 1:end] != quote:
            continue
        lines[line - 1] = (raw[:start] + quote + text.encode("utf-8") + quote + raw[end:]).decode("utf-8")
        mended = True
    return "\n".join(lines) if mended else None


def _replaced(code: str, edits: list) -> Optional[str]:
    """``code`` with each (node, text) of ``edits`` put in place of that
    node's source; None when no node could be replaced (only nodes on one
    line are)."""
    lines = code.split("\n")
    spots = sorted({(node.lineno, node.col_offset, node.end_col_offset, text)
                    for node, text in edits if node.lineno == node.end_lineno}, reverse=True)
    last = None
    for line, start, end, text in spots:
        if last is not None and last[0] == line and end > last[1]:
            continue  # overlaps a later edit of the same line
        # Offsets count UTF-8 bytes.
        raw = lines[line - 1].encode("utf-8")
        lines[line - 1] = (raw[:start] + text.encode("utf-8") + raw[end:]).decode("utf-8")
        last = (line, start)
    return "\n".join(lines) if spots else None


def _parsed(code: str) -> Optional[ast.Module]:
    try:
        return ast.parse(code)
    except (SyntaxError, ValueError):
        return None


def _nodes(code: str, kind=ast.AST, where=lambda node: True) -> Optional[list]:
    """The nodes of ``code`` of type ``kind`` for which ``where`` holds, in
    ``ast.walk``'s order; None when the code does not parse."""
    tree = _parsed(code)
    return None if tree is None else [node for node in ast.walk(tree) if isinstance(node, kind) and where(node)]


def _source(code: str, node: ast.AST) -> str:
    return ast.get_source_segment(code, node) or ""


def _frames(context: str) -> dict:
    """The notebook's DataFrames: {name: {column: dtype}}."""
    _, variables = notebook_names(context)
    return {name: dict(columns) for name, type_, columns in variables if type_ == "DataFrame"}


def _slice(node: ast.Subscript) -> ast.AST:
    index = getattr(ast, "Index", None)
    return node.slice.value if index is not None and isinstance(node.slice, index) else node.slice


def _texts(node: ast.AST) -> Optional[list]:
    """The texts of a string literal or of a list or tuple of them."""
    items = node.elts if isinstance(node, (ast.List, ast.Tuple)) else [node]
    if not items or not all(isinstance(i, ast.Constant) and isinstance(i.value, str) for i in items):
        return None
    return [i.value for i in items]


def columns_as_list(code: str, problem: str) -> Optional[str]:
    """``code`` with the columns picked from a grouping by a tuple
    (``groupby('g')['a', 'b']``, which pandas refuses) picked by a list,
    when ``problem`` is that refusal; None when there is nothing to mend."""
    if "Cannot subset columns with a tuple" not in problem:
        return None
    picks = _nodes(code, ast.Subscript, lambda node: isinstance(node.value, ast.Call))
    edits = []
    for node in picks or ():
        picked = _slice(node)
        func = node.value.func
        if isinstance(picked, ast.Tuple) and _texts(picked) and len(picked.elts) > 1 \
                and isinstance(func, ast.Attribute) and func.attr in ("groupby", "resample", "rolling"):
            text = _source(code, picked)
            if text.startswith("(") and text.endswith(")"):
                text = text[1:-1]
            edits.append((picked, "[%s]" % text))
    return _replaced(code, edits)


def _pandas_name(code: str) -> str:
    for node in ast.walk(_parsed(code) or ast.Module(body=[], type_ignores=[])):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == "pandas":
                    return alias.asname or "pandas"
    return "pd"


def text_dates(code: str, problem: str, context: str) -> Optional[str]:
    """``code`` with the text columns it reads as dates (``frame['day'].dt``
    where the notebook's ``day`` holds text) turned into dates first
    (``pd.to_datetime(frame['day']).dt``), when ``problem`` says that
    ``.dt`` met no dates; None when there is nothing to mend."""
    if "Can only use .dt accessor with datetimelike values" not in problem:
        return None
    tree = _parsed(code)
    if tree is None:
        return None
    frames = _frames(context)
    pandas = _pandas_name(code)
    edits = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Attribute) or node.attr != "dt":
            continue
        column = node.value
        if isinstance(column, ast.Subscript):
            names = _texts(_slice(column))
            name = names[0] if names and not isinstance(_slice(column), (ast.List, ast.Tuple)) else None
        elif isinstance(column, ast.Attribute):
            name = column.attr
        else:
            continue
        dtypes = [columns[name] for columns in frames.values() if name in columns]
        if dtypes and not any(dtype.startswith("datetime") for dtype in dtypes):
            edits.append((column, "%s.to_datetime(%s)" % (pandas, _source(code, column))))
    mended = _replaced(code, edits)
    if mended is None:
        return None
    modules, variables = notebook_names(context)
    return add_missing_imports(mended, list(modules) + [name for name, _, _ in variables])


# The names that answers give the frame they were asked about.
_STAND_IN_NAMES = {"df", "data", "dataframe", "data_frame", "frame"}


def frame_for_stand_in(code: str, problem: str, context: str, request: str = "") -> Optional[str]:
    """``code`` with a name it never defines (``df``) replaced by the
    notebook's frame it stands for, when ``problem`` says that name is not
    defined: the one frame that has every column the code reads from it
    (``df['churned']``), or of those the one that the request names; None
    when there is nothing to mend or the choice is not clear."""
    missing = re.search(r"NameError: name '(\w+)' is not defined", problem)
    if not missing:
        return None
    name = missing.group(1)
    modules, variables = notebook_names(context)
    if name in _bound_in(code) or name in modules or name in {v for v, _, _ in variables}:
        return None
    tree = _parsed(code)
    if tree is None:
        return None
    uses = [node for node in ast.walk(tree) if isinstance(node, ast.Name) and node.id == name]
    read = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id == name:
            read.update(_texts(_slice(node)) or ())
    if not read and name.lower() not in _STAND_IN_NAMES:
        return None
    frames = _frames(context)
    having = [frame for frame, columns in frames.items() if read <= set(columns)]
    if len(having) > 1:
        words = set(re.findall(r"\w+", request))
        having = [frame for frame in having if frame in words]
    if len(having) != 1:
        return None
    return _replaced(code, [(node, having[0]) for node in uses])


def _grouping(node: ast.AST) -> Optional[tuple]:
    """(the grouped expression, the call) of ``<expr>.groupby(...)``."""
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "groupby":
        return node.func.value, node
    return None


def group_then_pick(code: str, problem: str) -> Optional[str]:
    """``code`` with a column that is grouped by the name of another
    (``sales['units'].groupby('region')``, where a column has no column
    called "region") grouped from its frame
    (``sales.groupby('region')['units']``), when ``problem`` is the
    ``KeyError`` of that name; None when there is nothing to mend."""
    missing = re.search(r"KeyError: '([^'\n]+)'", problem)
    nodes = _nodes(code) if missing else None
    if nodes is None:
        return None
    edits = []
    for node in nodes:
        grouping = _grouping(node)
        if grouping is None or not isinstance(grouping[0], ast.Subscript):
            continue
        picked, call = grouping
        keys = [_texts(arg) for arg in call.args[:1]]
        if not keys or not keys[0] or missing.group(1) not in keys[0] or _texts(_slice(picked)) is None:
            continue
        arguments = _source(code, call)[len(_source(code, call.func)):]
        edits.append((call, "%s.groupby%s[%s]" % (_source(code, picked.value), arguments,
                                                  _source(code, _slice(picked)))))
    return _replaced(code, edits)


def joined_for_its_key(code: str, problem: str, context: str) -> Optional[str]:
    """``code`` with a frame grouped by a column of another frame
    (``purchases.groupby('name')``, where only ``clients`` has `name`)
    joined to that frame first (``purchases.merge(clients, on='customer_id').groupby('name')``),
    when ``problem`` is the ``KeyError`` of that column, the other frame is
    the only one that has it and the two share a column; None when there is
    nothing to mend."""
    missing = re.search(r"KeyError: '([^'\n]+)'", problem)
    tree = _parsed(code) if missing else None
    frames = _frames(context) if tree is not None else {}
    if not frames:
        return None
    column = missing.group(1)
    having = [frame for frame, columns in frames.items() if column in columns]
    if len(having) != 1:
        return None
    other = having[0]
    edits = []
    for node in ast.walk(tree):
        grouping = _grouping(node)
        if grouping is None or not isinstance(grouping[0], ast.Name) or grouping[0].id not in frames:
            continue
        frame, call = grouping[0].id, grouping[1]
        keys = _texts(call.args[0]) if call.args else None
        shared = [c for c in frames[frame] if c in frames[other]]
        if frame == other or not keys or column not in keys or column in frames[frame] or not shared:
            continue
        edits.append((grouping[0], "%s.merge(%s, on=%r)" % (frame, other, shared[0])))
    return _replaced(code, edits) if edits else None


def figure_of_axes(code: str, problem: str) -> Optional[str]:
    """``code`` with a plot's axes saved through their figure
    (``ax = sales.plot(); ax.savefig(...)`` made ``ax.get_figure().savefig(...)``),
    when ``problem`` says the axes have no ``savefig``; None when there is
    nothing to mend."""
    if "'Axes' object has no attribute 'savefig'" not in problem:
        return None
    tree = _parsed(code)
    if tree is None:
        return None
    edits = [(n.func.value, "%s.get_figure()" % _source(code, n.func.value)) for n in ast.walk(tree)
             if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and n.func.attr == "savefig"
             and not (isinstance(n.func.value, ast.Name) and n.func.value.id in ("plt", "pyplot"))]
    return _replaced(code, edits) if edits else None


def product_then_total(code: str, problem: str) -> Optional[str]:
    """``code`` with a total per group multiplied by a column
    (``sales.groupby('region')['units'].sum() * sales['price']``, groups
    against rows: only NaN) made the total per group of the product
    (``(sales['units'] * sales['price']).groupby(sales['region']).sum()``),
    when ``problem`` says the result is only NaN; None when there is
    nothing to mend."""
    if not re.search(r"only NaN|all NA values|setting an array element with a sequence|"
                     r"unsupported operand type\(s\) for \*", problem):
        return None
    products = _nodes(code, ast.BinOp, lambda node: isinstance(node.op, ast.Mult))
    if products is None:
        return None
    edits = []
    for node in products:
        for total, other in ((node.left, node.right), (node.right, node.left)):
            # ``sales.groupby('region')['units']`` times a column stands for
            # its total too.
            picked = total if isinstance(total, ast.Subscript) and _grouping(total.value) else None
            if picked is None and not (isinstance(total, ast.Call) and isinstance(total.func, ast.Attribute)
                                       and total.func.attr == "sum" and not total.args and not total.keywords
                                       and isinstance(total.func.value, ast.Subscript)):
                continue
            picked = picked or total.func.value
            # (the column's own total in place of the column: ``sales['price'].sum()``)
            if (isinstance(other, ast.Call) and isinstance(other.func, ast.Attribute) and other.func.attr == "sum"
                    and not other.args and not other.keywords):
                other = other.func.value
            grouping = _grouping(picked.value)
            column = _texts(_slice(picked))
            if grouping is None or column is None or len(column) != 1 or isinstance(_slice(picked), ast.List):
                continue
            frame, call = grouping
            keys = _texts(call.args[0]) if len(call.args) == 1 and not call.keywords else None
            if not isinstance(frame, ast.Name) or not keys or len(keys) != 1 or isinstance(call.args[0], ast.List):
                continue
            if not (isinstance(other, ast.Subscript) and isinstance(other.value, ast.Name)
                    and other.value.id == frame.id):
                continue
            name = frame.id
            edits.append((node, "(%s[%r] * %s).groupby(%s[%r]).sum()" % (name, column[0], _source(code, other),
                                                                          name, keys[0])))
            break
    return _replaced(code, edits)


def _grouped_total(node: ast.AST) -> Optional[tuple]:
    """(frame, key, column) of ``frame.groupby('key')['column'].sum()`` (or
    ``.column.sum()``); None for anything else."""
    if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "sum"
            and not node.args and not node.keywords):
        return None
    picked = node.func.value
    if isinstance(picked, ast.Subscript):
        column, grouped = _texts(_slice(picked)), picked.value
        column = column[0] if column and len(column) == 1 and not isinstance(_slice(picked), ast.List) else None
    elif isinstance(picked, ast.Attribute):
        column, grouped = picked.attr, picked.value
    else:
        return None
    grouping = _grouping(grouped)
    if column is None or grouping is None or not isinstance(grouping[0], ast.Name):
        return None
    call = grouping[1]
    keys = _texts(call.args[0]) if len(call.args) == 1 and not call.keywords else None
    if not keys or len(keys) != 1 or isinstance(call.args[0], ast.List):
        return None
    return grouping[0].id, keys[0], column


def product_of_totals(code: str, text: str) -> Optional[str]:
    """``code`` with the product of two totals per group
    (``sales.groupby('region')['units'].sum() * sales.groupby('region')['price'].sum()``)
    made the total of the product, when the request multiplies those two
    columns ("revenue (units times price)"): the product of the totals is
    never it.  None when there is nothing to mend."""
    asked = {frozenset(pair) for pair in _PRODUCT_WORDS.findall(text)}
    products = _nodes(code, ast.BinOp, lambda node: isinstance(node.op, ast.Mult)) if asked else None
    edits = []
    for node in products or ():
        left, right = _grouped_total(node.left), _grouped_total(node.right)
        if left and right and left[:2] == right[:2] and frozenset((left[2], right[2])) in asked:
            frame, key = left[:2]
            edits.append((node, "(%s[%r] * %s[%r]).groupby(%s[%r]).sum()" % (frame, left[2], frame, right[2],
                                                                              frame, key)))
    return _replaced(code, edits) if edits else None


_AGGREGATES = {"sum", "mean", "median", "max", "min", "count", "size", "std", "var", "first", "last", "nunique"}


def pivot_on_itself(code: str) -> Optional[str]:
    """``code`` with a pivot of a column against a period of itself
    (``daily.pivot_table(index='date', columns=daily['date'].dt.to_period('M'), values='visits')``,
    one value per row, a line per month) made the grouping it stands for
    (``daily.groupby(daily['date'].dt.to_period('M'))['visits'].mean()``);
    None when there is no such pivot."""
    nodes = _nodes(code, ast.Call)
    if nodes is None:
        return None
    edits = []
    for node in nodes:
        if not (isinstance(node.func, ast.Attribute) and node.func.attr == "pivot_table" and not node.args):
            continue
        given = {k.arg: k.value for k in node.keywords}
        index, values = _texts(given.get("index", ast.List(elts=[]))), _texts(given.get("values", ast.List(elts=[])))
        aggregate = given.get("aggfunc", ast.Constant("mean"))
        columns = given.get("columns")
        if not (index and len(index) == 1 and values and len(values) == 1 and columns is not None
                and set(given) <= {"index", "columns", "values", "aggfunc"}
                and isinstance(aggregate, ast.Constant) and aggregate.value in _AGGREGATES):
            continue
        # the columns are made from the index column itself
        if index[0] not in {n.value for n in ast.walk(columns) if isinstance(n, ast.Constant)} \
                and index[0] not in {n.attr for n in ast.walk(columns) if isinstance(n, ast.Attribute)}:
            continue
        edits.append((node, "%s.groupby(%s)[%r].%s()" % (_source(code, node.func.value), _source(code, columns),
                                                          values[0], aggregate.value)))
    return _replaced(code, edits) if edits else None


# Words of a request that ask for something other than a total.
_OTHER_AGGREGATE = re.compile(r"\b(?:mean|average|median|max\w*|min\w*|largest|smallest|std|deviation|count\w*|"
                              r"number|how many|shares?|percent\w*|ratio|rate)\b", re.IGNORECASE)
_UNREAD = re.compile(r"never reads the column `([^`]+)` of `(\w+)`, which the request names")


def total_not_count(code: str, problem: str, text: str) -> Optional[str]:
    """``code`` with the rows per group that it counts
    (``sales['region'].value_counts()``) made the total of the column that
    ``problem`` says it never reads, when the request asks for no other
    aggregate ("a bar chart of the total units per region", "units per
    region"); None when there is nothing to mend."""
    unread = _UNREAD.match(problem)
    tree = _parsed(code) if unread and not _OTHER_AGGREGATE.search(text) else None
    if tree is None:
        return None
    column, frame = unread.groups()
    edits = []
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and not node.args
                and not node.keywords):
            continue
        counted = node.func.value
        if node.func.attr == "value_counts" and isinstance(counted, ast.Subscript) \
                and isinstance(counted.value, ast.Name) and counted.value.id == frame:
            key = _texts(_slice(counted))
        elif node.func.attr == "size" and _grouping(counted) and isinstance(counted.func.value, ast.Name) \
                and counted.func.value.id == frame and len(counted.args) == 1 and not counted.keywords:
            key = _texts(counted.args[0])
        else:
            continue
        if key and len(key) == 1 and key[0] != column:
            edits.append((node, "%s.groupby(%r)[%r].sum()" % (frame, key[0], column)))
    return _replaced(code, edits) if edits else None


# What an answer that runs but leaves out what was asked may be mended by.
_LEFT_OUT_MENDERS = (total_not_count,)


# What a fault the check found may be mended by, without the model.
_MENDERS = (
    lambda code, problem, request: renamed_frequencies(code, problem),
    lambda code, problem, request: columns_as_list(code, problem),
    lambda code, problem, request: text_dates(code, problem, request.context),
    lambda code, problem, request: frame_for_stand_in(code, problem, request.context, request.text),
    lambda code, problem, request: group_then_pick(code, problem),
    lambda code, problem, request: joined_for_its_key(code, problem, request.context),
    lambda code, problem, request: figure_of_axes(code, problem),
    lambda code, problem, request: product_then_total(code, problem),
)


# -- the pipeline ---------------------------------------------------------

def _tried(mend, *args) -> Optional[str]:
    """What ``mend`` makes of an answer, or None when it fails on code it
    was not written for: a mend is a help, never a reason to lose the
    answer."""
    try:
        return mend(*args)
    except Exception:  # noqa: BLE001
        return None


def _first_mend(menders, code: str, *args) -> Optional[str]:
    """The first of ``menders`` that changes ``code`` (each called with
    ``code`` and ``args``), or None."""
    return next((m for m in (_tried(mend, code, *args) for mend in menders) if m is not None and m != code), None)


def left_out(code: str, request: Request) -> str:
    """What ``code``, which runs, leaves out of what the request asks for
    (a column, a product, a period, a count); "" when nothing."""
    return (_unread_column(code, request.text, request.context)
            or _product_left_out(code, request.text, request.context)
            or _period_left_out(code, request.text, request.context)
            or _count_left_out(code, request.text, request.context))


# What an answer that runs may be mended by, without the model.
_WHEN_IT_RUNS = (
    lambda code, request: kept_in_order(code, request.text),
    lambda code, request: product_of_totals(code, request.text),
    lambda code, request: pivot_on_itself(code),
    lambda code, request: named_as_asked(code, request.text, request.context),
    lambda code, request: keyed_on_its_rows(code, request.context),
    lambda code, request: read_into_its_own_name(code, request.text, request.context),
)

FRESH_REPAIR = "Mind: code that {problem} is wrong here. {facts}"
REPAIR_MESSAGE = (
    "Run on a copy of the notebook's data, that code failed: {problem}. {facts}"
    "Answer with the whole corrected code only: Python, runnable as it stands, no explanation."
)
# The modules that code answers may use (the kernels have them).
_ANSWER_MODULES = "pandas, numpy, matplotlib, seaborn, scipy, scikit-learn and the standard library"


def _join_facts(name: str, context: str) -> str:
    """The columns of frame ``name`` and what it shares with the others."""
    _, variables = notebook_names(context)
    frames = {frame: [column for column, _ in columns] for frame, type_, columns in variables if type_ == "DataFrame"}
    if name not in frames:
        return ""
    facts = ["`%s` has the columns %s." % (name, _names(frames[name]))]
    for other, columns in frames.items():
        shared = [column for column in frames[name] if column in columns]
        if other != name and shared:
            facts.append("`%s` and `%s` share %s: `%s.merge(%s, on=%r)` puts their columns together."
                         % (other, name, _names(shared), other, name, shared[0]))
    return " ".join(facts) + " "


def repair_facts(problem: str, context: str) -> str:
    """What the notebook's description says about a failure on the
    stand-ins, as sentences for the repair message ("" when nothing)."""
    if problem.startswith("ran past"):
        return ("The copy has a few dozen rows, so the code should take a second or two: make searches and loops "
                "smaller (a few candidate values, fewer estimators, cv=3). ")
    unread = re.match(r"never reads the column `[^`]+` of `(\w+)`", problem)
    if unread:
        return _join_facts(unread.group(1), context)
    unused = re.match(r"never uses `(\w+)`", problem)
    if unused:
        return _join_facts(unused.group(1), context) or (
            "`%s` is a variable of the notebook that the description above leaves out: use it by that name, "
            "as it is. " % unused.group(1))
    if not problem.startswith("raises "):
        return ""
    facts = error_facts(problem, context)
    missing = re.search(r"cannot import name '(\w+)' from '([\w.]+)'", problem)
    if missing:
        facts = ["`%s` has no `%s`: use what it has, or compute it with pandas or numpy" % missing.group(2, 1)]
    elif re.search(r"\bModuleNotFoundError\b", problem):
        facts = ["that module is not there where the code runs: do without it, with only %s" % _ANSWER_MODULES]
    return "".join(fact[0].upper() + fact[1:] + ". " for fact in facts)


_FAILED_NOTE = "# Not checked: on stand-ins of the notebook's data this code "
_TRIED = "tried something a notebook answer must not do"
NOT_RUN = ("# Not run: no sandbox to run code in where this was checked, so it was only read, not tried on "
           "stand-ins of the notebook's data.\n")
TOO_DEEP = "# Not given: the model's answer is nested too deeply to be read safely.\n"


def _failed_note(problem: str) -> str:
    # One comment line, whatever the error message holds (several lines, a
    # long repr, control characters): the cell must still run.
    return _FAILED_NOTE + "%s.\n" % untrusted(problem, 160)


def _uses(code: str, names: Sequence[str]) -> list:
    """Those of ``names`` whose notebook value ``code`` reads: read before
    the code binds them itself (statement by statement, at the top level),
    and never imported or defined by it."""
    if not names or code.startswith(NO_CODE):
        return []
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return []
    own = _bound_in(code, assigned=False)
    bound, read = set(), set()
    for statement in tree.body:
        nodes = list(ast.walk(statement))
        read |= {n.id for n in nodes if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load)} - bound
        bound |= {n.id for n in nodes if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)}
    return [name for name in names if name in read and name not in own]


def _similar_frame_instead(code: str, text: str, context: str, unknown: Sequence[str]) -> str:
    """What is wrong when ``code`` works on a described frame (``sales``)
    in place of the undescribed one that the request names and whose name
    holds it (``sales_raw``); "" when nothing is."""
    tree = _parsed(code) if unknown else None
    if tree is None:
        return ""
    names = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    for name in unknown:
        if name in names:
            continue
        for frame in _frames(context):
            if frame in names and (name.startswith(frame + "_") or name.endswith("_" + frame)) \
                    and not re.search(r"(?<![\w.])%s(?!\w)" % re.escape(frame), text):
                return "never uses `%s`, which the request names, and works on `%s` instead" % (name, frame)
    return ""


def _named(word: str, text: str) -> bool:
    """Whether ``text`` names ``word`` (a column or a frame): as a word of
    its own, in any case, or in its plural."""
    return re.search(r"(?<![\w.])%s(?:e?s)?(?!\w)" % re.escape(word), text, re.IGNORECASE) is not None


def _reads(node: ast.AST) -> set:
    """The texts and attribute names in ``node``: the columns it may read."""
    found = {n.value for n in ast.walk(node) if isinstance(n, ast.Constant) and isinstance(n.value, str)}
    return found | {n.attr for n in ast.walk(node) if isinstance(n, ast.Attribute)}


def _unread_column(code: str, text: str, context: str) -> str:
    """What is wrong when the request names a column of a frame that ``code``
    works on, or of a frame that the request names, and ``code`` never reads
    it (``a bar chart of the total units per region`` answered with row
    counts); "" when nothing is.  A column is read when its name is a text
    or an attribute of the code."""
    tree = _parsed(code)
    frames = _frames(context) if tree is not None else {}
    if not frames:
        return ""
    names = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    read = _reads(tree)
    # Texts of f-strings and of format strings hold names too.
    read |= {word for value in list(read) for word in re.findall(r"\w+", value)}
    _, variables = notebook_names(context)
    variable_names = {name for name, _, _ in variables}
    used = [frame for frame in frames if frame in names]
    if not used:
        return ""
    # A frame is named by its name or by its singular ("client name", `clients`).
    named = [f for f in frames if f not in used and (_named(f, text) or (len(f) > 4 and f.endswith("s")
                                                                       and _named(f[:-1], text)))]
    for frame in used + named:
        for column in frames[frame]:
            if len(column) < 2 or column in read or column in variable_names or column.isdigit():
                continue
            if _named(column, text):
                return "never reads the column `%s` of `%s`, which the request names" % (column, frame)
    return ""


# "units times price", "units * price", "units multiplied by price".
_PRODUCT_WORDS = re.compile(r"([A-Za-z_]\w*)\s*(?:\btimes\b|\bmultiplied by\b|\*|×)\s*(?:the\s+)?([A-Za-z_]\w*)",
                            re.IGNORECASE)


def _product_left_out(code: str, text: str, context: str) -> str:
    """What is wrong when the request asks for the product of two columns
    ("revenue (units times price)") and ``code`` multiplies no expression
    that reads one of them by one that reads the other; "" when nothing is."""
    tree = _parsed(code)
    if tree is None:
        return ""
    columns = {column for frame in _frames(context).values() for column in frame}

    products = [(_reads(n.left), _reads(n.right)) for n in ast.walk(tree)
                if isinstance(n, ast.BinOp) and isinstance(n.op, ast.Mult)]
    products += [(_reads(n.func.value), _reads(n)) for n in ast.walk(tree) if isinstance(n, ast.Call)
                 and isinstance(n.func, ast.Attribute) and n.func.attr in ("mul", "multiply", "prod", "product")]
    # (``frame.eval('units * price')`` multiplies them in a text)
    products += [({a}, {b}) for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)
                 for a, b in _PRODUCT_WORDS.findall(n.value)]
    for first, second in _PRODUCT_WORDS.findall(text):
        if first in columns and second in columns and first != second:
            if not any((first in a and second in b) or (second in a and first in b) or {first, second} <= b
                       for a, b in products):
                return "never multiplies `%s` by `%s`, which the request asks for" % (first, second)
    return ""


# "how many purchases", "the number of orders": a count of rows.
_HOW_MANY = re.compile(r"\b(?:how many|number of|count of)\s+(?:the\s+)?([A-Za-z_]\w*)", re.IGNORECASE)
_COUNTS = {"size", "count", "value_counts", "nunique", "len", "shape", "crosstab", "countplot", "unique"}


def _count_left_out(code: str, text: str, context: str) -> str:
    """What is wrong when the request asks how many rows there are of
    something that is not a column ("how many purchases each customer
    made") and ``code`` counts nothing: it sums or averages a column
    instead; "" when nothing is.  A comparison counts as counting (the
    sum of a condition), and so do ``size``, ``count``, ``len`` and their
    kin."""
    asked = _HOW_MANY.search(text)
    tree = _parsed(code) if asked else None
    if tree is None:
        return ""
    frames = _frames(context)
    if any(_named(column, asked.group(1)) or _named(asked.group(1), column) for columns in frames.values()
           for column in columns):
        return ""
    read = _reads(tree)
    names = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    if any(isinstance(n, ast.Compare) for n in ast.walk(tree)) or _COUNTS & (read | names):
        return ""
    # The total of a flag the request names counts too ("how many customers
    # churned": ``customers['churned'].sum()``).
    if any(dtype.startswith(("bool", "int", "uint")) and column in read and _named(column, text)
           for columns in frames.values() for column, dtype in columns.items()):
        return ""
    used = sorted((frame for frame in frames if frame in names), key=lambda frame: not _named(frame, text))
    if not used:
        return ""
    return ("never counts rows, which \"%s\" asks for (as `%s.groupby(...).size()` or `len(...)` would)"
            % (asked.group(0), used[0]))


# The periods a request may group by: its words, the period's name and what
# in code takes it from a date (an accessor, a period, a resampling, a format).
_PERIODS = (
    (re.compile(r"\bweekdays?\b|\bdays? of (?:the )?week\b", re.IGNORECASE), "day of the week", "dayofweek",
     re.compile(r"dayofweek|day_of_week|weekday|day_name|strftime")),
    (re.compile(r"\bmonths?\b|\bmonthly\b", re.IGNORECASE), "month", "to_period('M')",
     re.compile(r"month|to_period|resample|Grouper|strftime|\[:7\]|\bfreq\b|['\"]M[ES]?['\"]")),
    (re.compile(r"\bquarters?\b|\bquarterly\b", re.IGNORECASE), "quarter", "to_period('Q')",
     re.compile(r"quarter|to_period|resample|Grouper|\bfreq\b|['\"]Q[ES]?['\"]")),
    (re.compile(r"\byears?\b|\byearly\b|\bannual(?:ly)?\b", re.IGNORECASE), "year", "year",
     re.compile(r"year|to_period|resample|Grouper|strftime|\[:4\]|\bfreq\b|['\"][YA][ES]?['\"]")),
    (re.compile(r"\bweeks?\b|\bweekly\b", re.IGNORECASE), "week", "to_period('W')",
     re.compile(r"week|to_period|resample|Grouper|\bfreq\b|['\"]W(?:-\w+)?['\"]")),
)
# Periods as spans of time ("in the last 3 months", "older than a year") are
# not groups.
_SPAN = re.compile(r"\b(?:last|past|next|within|ago|older|younger|since|after|before|than|every \d+)\b|\d",
                   re.IGNORECASE)


def _period_left_out(code: str, text: str, context: str) -> str:
    """What is wrong when the request groups by a period of dates (a month,
    a weekday) that ``code`` never takes from a date (``columns='day'``
    for "month (columns)"); "" when nothing is."""
    tree = _parsed(code) if not _SPAN.search(text) else None
    if tree is None:
        return ""
    # What the code does, without the names it gives its own results
    # (``purchases_by_month``) or its comments.
    own = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)}
    said = [n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)]
    said += [n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id not in own]
    said += [repr(n.value) for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)]
    said += [n.arg for n in ast.walk(tree) if isinstance(n, ast.keyword) and n.arg]
    said += ["[:%r]" % n.upper.value for n in ast.walk(tree) if isinstance(n, ast.Slice)
             and isinstance(n.upper, ast.Constant)]
    done = " ".join(said)
    frames = _frames(context)
    dated = [(frame, column) for frame, columns in frames.items() if re.search(r"\b%s\b" % frame, code)
             for column, dtype in columns.items()
             if dtype.startswith("datetime") or re.search(r"date|day|time|when", column, re.IGNORECASE)]
    if not dated:
        return ""
    for words, period, accessor, taken in _PERIODS:
        if words.search(text):
            if taken.search(done) or period.replace(" ", "_") in {c for cs in frames.values() for c in cs}:
                return ""
            frame, column = dated[0]
            return ("never takes the %s from a date, which the request asks for (as `pd.to_datetime(%s[%r]).dt.%s` "
                    "would)" % (period, frame, column, accessor))
    return ""


# A request that asks for every group in order ("largest first") and for no
# number of them.
_IN_ORDER = re.compile(r"\b(?:largest|highest|biggest|greatest|smallest|lowest|most|fewest|least)(?:\s+\w+)?\s+first\b|"
                       r"\b(?:descending|ascending)\b|\bin order\b|\bsorted\b", re.IGNORECASE)
_A_NUMBER = re.compile(r"\d|\b(?:top|only|one|two|three|four|five|six|seven|eight|nine|ten|single|first \w+ rows?)\b",
                       re.IGNORECASE)
_KEEPS_FIRST = {"head": None, "nlargest": False, "nsmallest": True}


def kept_in_order(code: str, text: str) -> Optional[str]:
    """``code`` with the rows it keeps of a sorted result (``.head(1)``,
    ``.nlargest(3)``) given back, when the request asks for every group in
    order and names no number of them: "total revenue per region, largest
    first" answered with the largest region only.  None when nothing is
    cut."""
    if not _IN_ORDER.search(text) or _A_NUMBER.search(_IN_ORDER.sub(" ", text)):
        return None
    tree = _parsed(code)
    if tree is None:
        return None
    edits = []
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr in _KEEPS_FIRST and node.args and not node.keywords
                and isinstance(node.args[0], ast.Constant) and type(node.args[0].value) is int):
            continue
        ascending = _KEEPS_FIRST[node.func.attr]
        if ascending is None:
            if len(node.args) != 1:
                continue
            replacement = _source(code, node.func.value)
        elif len(node.args) == 1:
            replacement = "%s.sort_values(ascending=%s)" % (_source(code, node.func.value), ascending)
        elif len(node.args) == 2:
            replacement = "%s.sort_values(%s, ascending=%s)" % (
                _source(code, node.func.value), _source(code, node.args[1]), ascending)
        else:
            continue
        edits.append((node, replacement))
    return _replaced(code, edits) if edits else None


def read_into_its_own_name(code: str, text: str, context: str) -> Optional[str]:
    """``code`` with a file read into a name of its own (the sheet's, else
    the file's) where it reads it into a notebook frame that the request
    does not name: ``sales = pd.read_excel('shop.xlsx', sheet_name='orders')``
    would replace the user's ``sales``.  None when no read does."""
    tree = _parsed(code)
    frames = _frames(context) if tree is not None else {}
    if not frames:
        return None
    _, variables = notebook_names(context)
    taken = {name for name, _, _ in variables} | {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    edits = []
    for statement in tree.body:
        if not (isinstance(statement, ast.Assign) and len(statement.targets) == 1
                and isinstance(statement.targets[0], ast.Name) and isinstance(statement.value, ast.Call)
                and isinstance(statement.value.func, ast.Attribute)
                and statement.value.func.attr.startswith("read_")):
            continue
        target = statement.targets[0].id
        if target not in frames or _named(target, text):
            continue
        call = statement.value
        sheet = next((k.value.value for k in call.keywords if k.arg == "sheet_name"
                      and isinstance(k.value, ast.Constant) and isinstance(k.value.value, str)), None)
        path = call.args[0].value if call.args and isinstance(call.args[0], ast.Constant) \
            and isinstance(call.args[0].value, str) else None
        stem = re.sub(r"\W+", "_", re.split(r"[\\/]", path)[-1].split(".")[0]).strip("_").lower() if path else ""
        name = next((n for n in (sheet, stem, stem + "_data") if n and n.isidentifier()
                     and not keyword.iskeyword(n) and n not in taken), None)
        if name is None:
            continue
        # The notebook's frame is what the code reads before the file.
        edits += [(n, name) for n in ast.walk(tree) if isinstance(n, ast.Name) and n.id == target
                  and n.lineno >= statement.lineno]
        taken.add(name)
    return _replaced(code, edits) if edits else None


def keyed_on_its_rows(code: str, context: str) -> Optional[str]:
    """``code`` with a result it made from a notebook frame grouped or
    pivoted by a column of that frame read from the result itself:
    ``summary = purchases.groupby([...]).agg(...).reset_index()`` then
    ``summary.pivot_table(columns=pd.to_datetime(purchases['day'])...)``
    matches rows by their index labels, which the grouping changed.  None
    when nothing is keyed so."""
    tree = _parsed(code)
    frames = _frames(context) if tree is not None else {}
    if not frames:
        return None
    made_from = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            sources = {n.id for n in ast.walk(node.value) if isinstance(n, ast.Name) and n.id in frames}
            if node.targets[0].id not in frames and len(sources) == 1:
                made_from[node.targets[0].id] = sources.pop()
    edits = []
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr in ("groupby", "pivot_table", "pivot") and isinstance(node.func.value, ast.Name)):
            continue
        result = node.func.value.id
        frame = made_from.get(result)
        if frame is None:
            continue
        keys = list(node.args[:1] if node.func.attr == "groupby" else []) + [
            k.value for k in node.keywords if k.arg in ("by", "index", "columns")]
        for key in keys:
            edits += [(n.value, result) for n in ast.walk(key) if isinstance(n, ast.Subscript)
                      and isinstance(n.value, ast.Name) and n.value.id == frame]
    return _replaced(code, edits) if edits else None


# "add a column name to purchases", "a new column called total".
_NEW_COLUMN = re.compile(r"\b(?:add|create|make|insert|append)\w*\s+(?:a|an|the)?\s*(?:new\s+)?column\s+"
                         r"(?:(?:named|called)\s+)?[`'\"]?([A-Za-z_]\w*)", re.IGNORECASE)
_NOT_A_NAME = {"to", "with", "for", "of", "in", "that", "which", "from", "on", "per", "by", "and", "holding",
               "containing", "giving", "where", "whose", "as"}


def named_as_asked(code: str, text: str, context: str) -> Optional[str]:
    """``code`` with the one new column it makes named as the request names
    it ("add a column name to purchases" answered with
    ``purchases['client_name'] = ...``); None when it already has that name,
    makes no new column or several."""
    asked = _NEW_COLUMN.search(text)
    if not asked or asked.group(1).lower() in _NOT_A_NAME:
        return None
    name = asked.group(1)
    tree = _parsed(code)
    if tree is None:
        return None
    known = {column for columns in _frames(context).values() for column in columns}
    made = {_slice(n).value if isinstance(_slice(n), ast.Constant) else None for n in ast.walk(tree)
            if isinstance(n, ast.Subscript) and isinstance(n.ctx, ast.Store)}
    made |= {k.arg for n in ast.walk(tree) if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute)
             and n.func.attr == "assign" for k in n.keywords}
    if name in made:
        return None
    made -= known
    if len(made) != 1 or not isinstance(next(iter(made)), str):
        return None
    other = made.pop()
    edits = [(n, repr(name)) for n in ast.walk(tree) if isinstance(n, ast.Constant) and n.value == other]
    edits += [(k, "%s=%s" % (name, _source(code, k.value))) for n in ast.walk(tree) if isinstance(n, ast.Call)
              for k in n.keywords if k.arg == other]
    return _replaced(code, edits)


_SIMILAR = re.compile(r"never uses `(\w+)`, which the request names, and works on `(\w+)` instead")


def on_the_frame_named(code: str, problem: str) -> Optional[str]:
    """``code`` on the frame that the request names (``sales_raw``) where it
    works on the similar one (``sales``), as ``problem`` reports; None when
    it reports something else."""
    similar = _SIMILAR.match(problem)
    tree = _parsed(code) if similar else None
    if tree is None:
        return None
    named, used = similar.groups()
    return _replaced(code, [(node, named) for node in ast.walk(tree) if isinstance(node, ast.Name) and node.id == used])


def _unchecked_note(names: Sequence[str]) -> str:
    return ("# Not run on stand-ins: the notebook's description leaves out %s (names with an underscore are not "
            "described), so its columns are unknown.\n" % ", ".join("`%s`" % n for n in names))


class AnswerPipeline:
    """What every model engine does around its model (a mixin: an engine
    gives ``chat``; ``messages`` and ``max_answer_tokens`` may be its own).

    ``check`` is the checking function (``check.check_code``; None: code
    answers are shaped but not run), ``repairs`` the number of times a
    rejected code answer goes back to the model.
    """

    max_answer_tokens = MAX_ANSWER_TOKENS
    check = staticmethod(check_code)
    repairs = 2
    fresh_last_repair = True

    def chat(self, messages: list, max_tokens: int) -> str:
        raise NotImplementedError

    def messages(self, request: Request, answer_tokens: int) -> list:
        return [
            {"role": "system", "content": SYSTEM_PROMPTS[request.kind]},
            {"role": "user", "content": user_message(request)},
        ]

    def complete(self, query: str, max_tokens: int) -> str:
        if max_tokens <= 0:
            return ""
        request = parse_request(query)
        try:
            text = self._answer(request, max_tokens)
        except (RecursionError, MemoryError):
            # An answer built to be deeper than any reading of it can go.
            return TOO_DEEP
        if request.kind not in ("code", "optimize"):
            return text
        tried = any(line.startswith(_FAILED_NOTE) and _TRIED in line for line in text.split("\n", 3)[:3])
        return caution_line(text, tried=tried) + text

    def _answer(self, request: Request, max_tokens: int) -> str:
        chosen = ""
        if request.kind == "code":
            # The check sees the request as the model does, its blanks
            # filled; the answer says which frame filled them.
            chosen = filled_frame_note(request)
            request, _ = fill_blanks(request)
        bound = min(max_tokens, self.max_answer_tokens[request.kind])
        modules, variables = notebook_names(request.context)
        unknown = undescribed_names(request)
        names = [name for name, _, _ in variables] + unknown
        opening = messages = self.messages(request, bound)
        answer = shape_answer(request.kind, self.chat(messages, bound), modules, names, request.text)
        if request.kind not in ("code", "optimize") or self.check is None:
            return chosen + answer
        best: Optional[tuple] = None
        for attempt in range(self.repairs + 1):
            used = _uses(answer, unknown)
            if used:
                # No stand-in can be made of a variable the description
                # leaves out: the answer says it was not run rather than
                # fail on it.
                return _unchecked_note(used) + chosen + answer
            progress.current().report("checking")
            answer, verdict = self._checked(answer, request)
            instead = _similar_frame_instead(answer, request.text, request.context, unknown)
            named = on_the_frame_named(answer, instead) if instead else None
            if named is not None:
                # Nothing of the frame named is known to run it on.
                return _unchecked_note(_uses(named, unknown)) + chosen + named
            if not instead and verdict.ok and request.kind == "code":
                instead = left_out(answer, request)
                mended = _first_mend(_LEFT_OUT_MENDERS, answer, instead, request.text) if instead else None
                if mended is not None:
                    mended_verdict = self.check(mended, request)
                    if mended_verdict.ok and not left_out(mended, request):
                        answer, verdict, instead = mended, mended_verdict, ""
            if instead and verdict.rank >= 2:
                verdict = Verdict(False, instead, 2)
            if verdict.ok:
                return (NOT_RUN if not verdict.ran else "") + chosen + answer
            if best is None or verdict.rank > best[1].rank:
                best = (answer, verdict)
            if attempt == self.repairs:
                break
            progress.current().report("repairing", repair=attempt + 1, of=self.repairs)
            facts = repair_facts(verdict.problem, request.context)
            if attempt == 0 or not self.fresh_last_repair:
                messages = messages + [
                    {"role": "assistant", "content": answer},
                    {"role": "user", "content": REPAIR_MESSAGE.format(problem=verdict.problem, facts=facts)},
                ]
                asked = messages
            else:
                # A small model shown its own wrong answer tends to give it
                # again: the last try starts afresh, told what to avoid.
                asked = opening[:-1] + [{"role": "user", "content": opening[-1]["content"] + "\n" + FRESH_REPAIR.format(
                    problem=verdict.problem, facts=facts)}]
            answer = shape_answer(request.kind, self.chat(asked, bound), modules, names, request.text)
        answer, verdict = best
        return _failed_note(verdict.problem) + chosen + answer

    # How many faults in a row are mended without the model (an alias
    # renamed may lead to the next one, or to another fault).
    _MENDS = 3

    def _checked(self, answer: str, request: Request) -> tuple:
        """The answer, or its mended form when that does better, and its
        verdict."""
        if answer.startswith(NO_CODE):
            return answer, Verdict(False, "gave no code")
        verdict = self.check(answer, request)
        for _ in range(self._MENDS):
            if verdict.ok:
                break
            mended = _first_mend(_MENDERS, answer, verdict.problem, request)
            if mended is None:
                break
            mended_verdict = self.check(mended, request)
            if mended_verdict.rank < verdict.rank:
                break
            answer, verdict = mended, mended_verdict
        if verdict.ok and verdict.ran and request.kind == "code":
            # Code that runs but is not what was asked, mended where the
            # request says exactly what it should be.
            for mend in _WHEN_IT_RUNS:
                kept = _tried(mend, answer, request)
                if kept is not None and kept != answer:
                    kept_verdict = self.check(kept, request)
                    if kept_verdict.ok:
                        answer, verdict = kept, kept_verdict
        return answer, verdict
