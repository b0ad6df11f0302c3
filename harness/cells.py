"""The answers the assistant places in new cells, as its cell tests and the
front-end extension's reader tests both drive them: which call inserts what
kind of cell, texts that a template literal or a naive escaping would
change, generated ones, and the Javascript a call displays in a
``harness.kernel.NotebookKernel``.
"""

from hypothesis import strategies as st

CELL_OF = {
    "display_next_cell": ("insert_cell_below", "code"),
    "display_previous_cell": ("insert_cell_above", "markdown"),
}


def source_of(kernel, function, payload_expr):
    """The one Javascript source that `function(payload)` displayed."""
    result = kernel.run("value = notebook_aide.%s(%s)" % (function, payload_expr), "value", reset=True).check()
    assert result.value is None
    assert len(result.displayed) == 1 and result.stdout == ""
    return result.javascript[0]


# Texts that a template literal or a naive escaping would change.
NASTY = [
    "",
    "`",
    "``` python\nprint(`x`)\n```\n",
    "## Explanation\n\n```python\nimport pandas as pd\ndf = pd.read_csv('a.csv')\n```\n",
    "print('a\\nb')",
    "s = '\\u00e9 \\x41 \\0 \\\\'",
    "\\",
    "\\\\`",
    "${x}",
    "$",
    "$$ {",
    "\\${",
    "\\$\\{",
    "`${`${x}`}`",
    "a\r\nb",
    "\r",
    "\r\r\n\n",
    "line\u2028separator\u2029paragraph",
    "tab\tnul\x00bell\x07",
    "</script><script>alert(1)</script>",
    "emoji \U0001f600 and e\u0301",
    "'); Jupyter.notebook = null; ('",
]


FRAGMENTS = st.sampled_from(["`", "\\", "$", "{", "}", "${", "\\${", "\r", "\n", "\r\n", "\u2028", "\u2029",
                             "\\n", "\\u", "\\x", "\\0", "'", '"', "```", "a", " "])
PAYLOADS = st.one_of(st.text(), st.lists(st.one_of(FRAGMENTS, st.text(max_size=3))).map("".join))
