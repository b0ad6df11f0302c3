"""The description of the notebook namespace that goes in front of every
request: modules, variables and the column dtypes of every data frame."""

import pytest

from harness.contract import INSTRUCTIONS
from harness.kernel import context_prompt, kernel_fixture

WRITE = INSTRUCTIONS["code"]
REQUEST = "plot a histogram of a"

# Frames get explicit dtypes: the default for text columns differs between
# pandas versions (object before 3, str from 3 on).
FRAME_AB = (
    "pd.DataFrame({'a': pd.Series([1, 2], dtype='int64'), 'b': pd.Series(['x', 'y'], dtype='object')})"
)
# What a notebook shell holds besides the user's names.
SHELL_NAMES = (
    "nb = {'__name__': '__main__', '__doc__': None, '__builtins__': builtins, 'In': [''], 'Out': {},"
    " '_ih': [''], '_oh': {}, '_dh': ['/'], 'get_ipython': lambda: None, 'exit': object(), 'quit': object(),"
    " '_': '', '__': '', '___': '', '_i': '', '_ii': '', '_iii': '', '_i1': 'import numpy as np'}\n"
)
SETUP = "import builtins, json, os, sys, types\nimport pandas as pd\n"


def described(modules=(), variables=(), base=WRITE, query=REQUEST):
    return context_prompt(modules, variables, base, query)


kernel = kernel_fixture("prompt")

@pytest.fixture
def prompt_of(kernel):
    """The prompt built for the namespace `nb` that `code` defines."""

    def prompt_of(code, query=REQUEST, base=WRITE):
        kernel.run(reset=True).check()
        return kernel.eval(
            "notebook_aide._generate_prompt(%r, base_prompt=%r, global_variables=nb)" % (query, base),
            SETUP + code,
        )

    return prompt_of


@pytest.mark.matrix_root
@pytest.mark.matrix_wine
def test_worked_example(prompt_of):
    code = SHELL_NAMES + "import numpy as np\nnb.update(np=np, n=5, df=%s)\n" % FRAME_AB
    assert prompt_of(code).split("\n") == [
        "Given below are the modules and the variables that I have used:",
        "Modules: ",
        "np",
        "",
        "Variables: ",
        "name: n, type: <class 'int'>",
        "name: df, type: DataFrame",
        "\t column: a, dtype:int64",
        "\t column: b, dtype:object",
        "",
        "Use them as context and Write python code for: : plot a histogram of a",
    ]


def test_without_a_namespace_the_base_prompt_and_request_are_joined(prompt_of):
    assert prompt_of("nb = None") == "Write python code for: plot a histogram of a"


CASES = [
    pytest.param("nb = {}", described(), id="empty namespace: titles only"),
    pytest.param(
        SHELL_NAMES + "nb.update(my_var=1, x_=2, _private=3, Input=4, Outer=5, exits=6, quitter=7, inn=8, IN=9)",
        described(variables=["name: %s, type: <class 'int'>" % n for n in
                             ["Input", "Outer", "exits", "quitter", "inn", "IN"]]),
        id="shell names and every name with an underscore are left out",
    ),
    pytest.param(
        "import numpy\nnb = {'system': os, 'j': json, 'pd': pd, 'numpy': numpy}",
        described(modules=["system", "j", "pd", "numpy"]),
        id="modules under the names the notebook holds them by",
    ),
    pytest.param(
        "class Frame(pd.DataFrame):\n    pass\nnb = {'f': Frame({'a': pd.Series([1], dtype='int64')})}",
        described(variables=["name: f, type: <class '__main__.Frame'>"]),
        id="a DataFrame subclass is an ordinary variable",
    ),
    pytest.param(
        "class Loader(types.ModuleType):\n    pass\nnb = {'m': Loader('m')}",
        described(variables=["name: m, type: <class '__main__.Loader'>"]),
        id="a module subclass is an ordinary variable",
    ),
    pytest.param(
        "nb = {'empty': pd.DataFrame(), 'n': 1}",
        described(variables=["name: empty, type: DataFrame", "", "name: n, type: <class 'int'>"]),
        id="a frame without columns: its line, then an empty line",
    ),
    pytest.param(
        "class Label:\n"
        "    def __format__(self, fmt): return 'formatted label'\n"
        "    def __str__(self): return 'str label'\n"
        "nb = {'t': pd.DataFrame({3: pd.Series([1], dtype='int64'), 2.5: pd.Series([1.0], dtype='float64'),"
        " ('x', 1): pd.Series([True], dtype='bool'), Label(): pd.Series(['c'], dtype='category'),"
        " 'when': pd.Series(['2024-01-01'], dtype='datetime64[ns]')})}",
        described(variables=[
            "name: t, type: DataFrame",
            "\t column: 3, dtype:int64",
            "\t column: 2.5, dtype:float64",
            "\t column: ('x', 1), dtype:bool",
            "\t column: formatted label, dtype:category",
            "\t column: when, dtype:datetime64[ns]",
        ]),
        id="column labels and dtypes through format",
    ),
    pytest.param(
        "import numpy as np\n"
        "def f(): pass\n"
        "nb = {'a': 1, 'df1': %s, 'f': f, 'np': np, 'df2': pd.DataFrame({'z': pd.Series([1.5], dtype='float64')}),"
        " 'cls': int, 's': 'text', 'k': ('tuple', 'name'), ('a', 'b'): None, 'os': os}" % FRAME_AB,
        described(
            modules=["np", "os"],
            variables=[
                "name: a, type: <class 'int'>",
                "name: df1, type: DataFrame", "\t column: a, dtype:int64", "\t column: b, dtype:object",
                "name: f, type: <class 'function'>",
                "name: df2, type: DataFrame", "\t column: z, dtype:float64",
                "name: cls, type: <class 'type'>",
                "name: s, type: <class 'str'>",
                "name: k, type: <class 'tuple'>",
                "name: ('a', 'b'), type: <class 'NoneType'>",
            ],
        ),
        id="namespace order, frames interleaved with other variables",
    ),
]


@pytest.mark.parametrize("code, expected", CASES)
def test_namespace_description(prompt_of, code, expected):
    assert prompt_of(code) == expected


# The base prompts of the operations all end in a colon (and a blank or line
# feed): the separator is added all the same, so the colon is doubled.
@pytest.mark.parametrize("base", list(INSTRUCTIONS.values()), ids=list(INSTRUCTIONS))
def test_the_last_line_doubles_the_colon(prompt_of, base):
    text = prompt_of("nb = {'n': 1}", query="x = 1\nprint(x)", base=base)
    assert text == described(variables=["name: n, type: <class 'int'>"], base=base, query="x = 1\nprint(x)")
    assert text.endswith(base + ": x = 1\nprint(x)")


def test_namespace_is_read_not_changed(kernel):
    kernel.run(reset=True).check()
    before, after = kernel.eval(
        "[before, repr(nb)]",
        SETUP + "nb = {'a': 1, 'df': %s, '_x': 2}\nbefore = repr(nb)\n"
        "notebook_aide._generate_prompt('q', base_prompt='B: ', global_variables=nb)" % FRAME_AB,
    )
    assert before == after


def test_module_type_and_frame_class_are_looked_up_at_each_call(kernel):
    kernel.run(reset=True).check()
    code = (
        "import json\n"
        "class Fake:\n"
        "    class dtypes:\n"
        "        @staticmethod\n"
        "        def to_dict(): return {'c': 'fake-dtype'}\n"
        "notebook_aide.os = 0\n"
        "notebook_aide.DataFrame = Fake\n"
        "text = notebook_aide._generate_prompt('q', base_prompt='B: ', global_variables={'n': 5, 'j': json,"
        " 'x': Fake()})\n"
    )
    assert kernel.eval("text", code) == described(
        modules=["n"],
        variables=["name: j, type: <class 'module'>", "name: x, type: Fake", "\t column: c, dtype:fake-dtype"],
        base="B: ", query="q",
    )


ERRORS = [
    pytest.param(
        "class Poison(dict):\n    def __iter__(self): raise RuntimeError('namespace read')\n"
        "f(query='q', base_prompt=None, global_variables=Poison(a=1))",
        ("TypeError", "Argument 'base_prompt' has incorrect type (expected str, got NoneType)"),
        id="base prompt None, before the namespace is read",
    ),
    pytest.param(
        "class Text(str): pass\nf('q', Text('B: '))",
        ("TypeError", "Argument 'base_prompt' has incorrect type (expected str, got Text)"),
        id="base prompt of a str subclass",
    ),
    pytest.param("f(None, 'B: ')", ("TypeError", 'can only concatenate str (not "NoneType") to str'),
                 id="request not text, no namespace"),
    pytest.param("f(b'q', 'B: ', {'n': 1})", ("TypeError", 'can only concatenate str (not "bytes") to str'),
                 id="request not text, with a namespace"),
    pytest.param("f('q', 'B: ', {1: 2})", ("TypeError", "argument of type 'int' is not iterable"),
                 id="a name that is not text"),
    pytest.param(
        "class Odd:\n    class dtypes:\n        @staticmethod\n"
        "        def to_dict(): return type('D', (), {'items': lambda self: [('a', 'b', 'c')]})()\n"
        "notebook_aide.DataFrame = Odd\nf('q', 'B: ', {'x': Odd()})",
        ("ValueError", "too many values to unpack (expected 2)"),
        id="a dtype pair that is not a pair",
    ),
    pytest.param("f('q')", ("TypeError", "_generate_prompt() missing 1 required positional argument: 'base_prompt'"),
                 id="base prompt missing"),
]


@pytest.mark.parametrize("code, error", ERRORS)
def test_errors_reach_the_caller(kernel, code, error):
    result = kernel.run("f = notebook_aide._generate_prompt\n" + code, reset=True)
    assert result.error is not None, "no exception"
    assert (result.error["type"], result.error["message"]) == error
    assert (result.stdout, result.displayed) == ("", [])
