"""What the model is told: the system prompt per kind of request and the
user's message, the notebook retold plainly, with the names and columns the
request uses that the description leaves out or does not place, and what
the terms of data science it uses ask for."""

from __future__ import annotations

import keyword
import re
from typing import Optional, Sequence

from ..request import Request
from .blanks import _BLANK, fill_blanks
from .facts import error_facts
from .notebook import Notebook, _frames, _named, _names
from .syntax import _bound_in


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
    book = Notebook.of(context)
    modules, variables = book.modules, book.variables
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
    if book.cut:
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
    book = Notebook.of(request.context)
    modules, variables = book.modules, book.variables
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


def _undescribed_line(names: Sequence[str]) -> str:
    if not names:
        return ""
    return ("\nThe notebook also holds variables whose names have an underscore, which are not listed above. "
            "If %s in the request is such a variable, use it as it is: never load, create or replace it."
            % " or ".join("`%s`" % name for name in names))


def column_homes(request: Request) -> list:
    """The columns a request names without naming a frame that has them,
    each with the frames that do: [(column, [frame, ...])], in order."""
    variables = Notebook.of(request.context).variables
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
