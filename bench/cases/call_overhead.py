"""The call overhead of the package's function type against Python
functions of the same signatures doing the same small amount of work.

* ``_generate_prompt(query, base_prompt=..., global_variables=None)``: the
  argument binding and the str test, then one concatenation.
* ``get_completion(prompt)``: the binding with a default and the exact-int
  test, then a keyword call of ``_invoke_completion`` (rebound here to a
  Python function that returns at once, for both sides).
* ``display_next_cell(code)`` with ``display`` rebound to a no-op: one
  positional parameter, the Javascript text built around it.
"""

import common

common.store_login()

from corvane.velmora_gpt_sdk import endpoints, notebook_aide  # noqa: E402

rounds = common.settings["rounds"]
calls = common.settings["calls"]


def python_generate_prompt(query, base_prompt: "str", global_variables=None):
    if type(base_prompt) is not str:
        raise TypeError("Argument 'base_prompt' has incorrect type")
    if global_variables is None:
        return base_prompt + query


python_namespace = {}


def python_invoke_completion(prompt, max_tokens):
    return None


def python_get_completion(prompt: "str", max_tokens: "int" = 1000):
    if type(prompt) is not str:
        raise TypeError("Argument 'prompt' has incorrect type")
    if type(max_tokens) is not int:
        raise TypeError("Argument 'max_tokens' has incorrect type")
    return python_namespace["_invoke_completion"](prompt=prompt, max_tokens=max_tokens)


python_namespace["_invoke_completion"] = python_invoke_completion
endpoints._invoke_completion = python_invoke_completion


def no_display(*args, **kwargs):
    return None


notebook_aide.display = no_display
Javascript = notebook_aide.Javascript


def python_display_next_cell(code):
    text = str(code)
    for old, new in (("\\", "\\\\"), ("`", "\\`"), ("${", "\\${"), ("\r", "\\r")):
        text = text.replace(old, new)
    javascript = Javascript(
        "\n        var code_cell = Jupyter.notebook.insert_cell_below('code');\n        code_cell.set_text(`"
        + text
        + "`);\n        code_cell.focus_cell();\n    "
    )
    no_display(javascript)


def pair(product, python):
    return {"product": product, "python": python}


generate_prompt = notebook_aide._generate_prompt
get_completion = endpoints.get_completion
display_next_cell = notebook_aide.display_next_cell
cases = {
    "_generate_prompt, 1 positional + 2 keywords": pair(
        lambda: generate_prompt("q", base_prompt="b: ", global_variables=None),
        lambda: python_generate_prompt("q", base_prompt="b: ", global_variables=None),
    ),
    "_generate_prompt, 2 positional (1 default)": pair(
        lambda: generate_prompt("q", "b: "),
        lambda: python_generate_prompt("q", "b: "),
    ),
    "get_completion, 1 positional (1 default), keyword call inside": pair(
        lambda: get_completion("q"),
        lambda: python_get_completion("q"),
    ),
    "display_next_cell, 1 positional": pair(
        lambda: display_next_cell("print(1)"),
        lambda: python_display_next_cell("print(1)"),
    ),
}
assert generate_prompt("q", base_prompt="b: ") == python_generate_prompt("q", base_prompt="b: ")
results = {}
for name, functions in cases.items():
    results[name] = common.interleaved(functions, rounds, calls)
empty = common.interleaved({"empty": lambda: None}, rounds, calls)["empty"]
common.report({"cases": results, "lambda": empty})
