"""The assistant's operations against the local tenant service over TLS:
the prompt the engine receives, and whether the answer becomes a new cell,
is returned or is printed."""

import pytest

from harness.site import accounts
from harness import snapshots
from harness.contract import INSTRUCTIONS
from harness.kernel import context_prompt, kernel_fixture
from harness.service_log import bearer_user, completions

kernel = kernel_fixture("operations")

OPTIMIZE, EXPLAIN, DEBUG, WRITE = (INSTRUCTIONS[kind] for kind in ("optimize", "explain", "debug", "code"))

CODE = "for i in range(len(a)):\n    total = total + a[i]"
REQUEST = "plot a histogram of a"
ERROR = "NameError: name 'np' is not defined"
# An answer as the engine gives them: fenced code, backticks, a placeholder.
ANSWER = "```python\ndf['a'].hist()\n```\nUse `bins` for ${n} buckets \\n done"

CELL = (
    "import pandas as pd\n"
    "CODE, REQUEST, ERROR = %r, %r, %r\n"
    "nb = {'n': 5, 'df': pd.DataFrame({'a': pd.Series([1], dtype='int64')})}\n"
    % (CODE, REQUEST, ERROR)
)
NAMESPACE_LINES = ["name: n, type: <class 'int'>", "name: df, type: DataFrame", "\t column: a, dtype:int64"]


def with_namespace(base, query):
    return context_prompt(variables=NAMESPACE_LINES, base=base, query=query)


@pytest.fixture
def notebook(kernel, tenant):
    """The kernel with a fresh namespace; the engine answers ANSWER."""
    kernel.run(reset=True).check()
    tenant.script("POST", "/get-completion", json={"completion": ANSWER})
    return kernel


BELOW, ABOVE = ("insert_cell_below", "code"), ("insert_cell_above", "markdown")

OPERATIONS = [
    # call, prompt the engine receives, delivery
    ("optimize_code(CODE, nb)", with_namespace(OPTIMIZE, CODE), BELOW),
    ("optimize_code(code=CODE, jupyter_mode=True)", OPTIMIZE + CODE, BELOW),
    ("optimize_code(CODE, global_variables=nb, jupyter_mode=False)", with_namespace(OPTIMIZE, CODE), "returned"),
    ("generate_markdown(CODE, nb)", with_namespace(EXPLAIN, CODE), ABOVE),
    ("generate_markdown(CODE, None, 0)", EXPLAIN + CODE, "returned"),
    ("generate_code_completion(REQUEST, nb)", with_namespace(WRITE, REQUEST), BELOW),
    ("generate_code_completion(query=REQUEST)", WRITE + REQUEST, BELOW),
    ("generate_code_completion(REQUEST, jupyter_mode=False)", WRITE + REQUEST, "returned"),
    ("generate_code_completion(REQUEST, nb, [], '')", with_namespace(WRITE, REQUEST), "returned"),
    ("generate_code_completion(ERROR, nb, debug_mode=True)", with_namespace(DEBUG, ERROR), "printed"),
    ("generate_code_completion(ERROR, debug_mode='yes', jupyter_mode=False)", DEBUG + ERROR, "printed"),
    ("generate_code_completion('', None, 1, True)", DEBUG, "printed"),
]


@pytest.mark.parametrize("call, prompt, delivery", OPERATIONS)
def test_operation_sends_its_prompt_and_delivers_the_answer(notebook, tenant, frontend, call, prompt, delivery):
    result = notebook.run(CELL + "value = notebook_aide." + call, "value").check()

    assert completions(tenant) == [{"query": prompt, "max_tokens": 1000}]
    engine_request = tenant.requests.find("POST", "/get-completion")[0]
    assert bearer_user(tenant, engine_request) == accounts.USER_EMAIL

    if delivery == "returned":
        assert (result.value, result.displayed, result.stdout) == (ANSWER, [], "")
    elif delivery == "printed":
        assert (result.value, result.displayed) == (None, [])
        assert result.stdout == "You can try this:\n " + ANSWER + "\n"
    else:
        assert (result.value, result.stdout) == (None, "")
        assert len(result.displayed) == 1
        assert frontend.cells(result.javascript[0]) == [(*delivery, ANSWER, True)]


@pytest.mark.parametrize("call, message", [
    ("optimize_code(None)", "Argument 'code' has incorrect type (expected str, got NoneType)"),
    ("generate_markdown(Text('x'))", "Argument 'code' has incorrect type (expected str, got Text)"),
    ("optimize_code('x', Namespace())", "Argument 'global_variables' has incorrect type (expected dict, got Namespace)"),
    ("generate_code_completion('x', [])", "Argument 'global_variables' has incorrect type (expected dict, got list)"),
    ("generate_markdown(code='x', global_variables=Namespace(), jupyter_mode=False)",
     "Argument 'global_variables' has incorrect type (expected dict, got Namespace)"),
    # Named by the class's own name, whatever its metaclass says.
    ("optimize_code(Odd())", "Argument 'code' has incorrect type (expected str, got Odd)"),
    ("generate_markdown('x', Liar())", "Argument 'global_variables' has incorrect type (expected dict, got Liar)"),
    ("generate_code_completion(None)", 'can only concatenate str (not "NoneType") to str'),
    ("generate_code_completion(5, {})", 'can only concatenate str (not "int") to str'),
    ("optimize_code('x', None, True, 'extra')", "optimize_code() takes from 1 to 3 positional arguments but 4 were given"),
    ("generate_code_completion(text='x')", "generate_code_completion() got an unexpected keyword argument 'text'"),
])
def test_wrong_arguments_raise_type_error_without_any_request(notebook, tenant, call, message):
    cell = ("class Text(str): pass\nclass Namespace(dict): pass\n"
            "class Meta(type): __name__ = property(lambda cls: -1.0)\n"
            "class Odd(metaclass=Meta): pass\n"
            "class Liar(metaclass=type('Lying', (type,), {'__name__': property(lambda cls: 'dict')})): pass\n"
            "notebook_aide." + call)
    result = notebook.run(cell)
    assert result.error and (result.error["type"], result.error["message"]) == ("TypeError", message)
    assert list(tenant.requests) == []
    assert (result.displayed, result.stdout) == ([], "")


@pytest.mark.parametrize("call", [
    "optimize_code('x')",
    "generate_markdown('x', {})",
    "generate_code_completion('x')",
    "generate_code_completion('x', debug_mode=True)",
])
def test_an_answer_without_completion_raises_key_error_and_inserts_nothing(notebook, tenant, call):
    tenant.clear_scripts()
    tenant.script("POST", "/get-completion", json={"text": "no completion member"})
    result = notebook.run("notebook_aide." + call)
    assert result.error and (result.error["type"], result.error["message"]) == ("KeyError", "'completion'")
    assert len(completions(tenant)) == 1
    assert (result.displayed, result.stdout) == ([], "")


def test_a_failed_engine_request_reaches_the_caller_and_inserts_nothing(notebook, tenant):
    tenant.clear_scripts()
    tenant.script("POST", "/get-completion", status=503, body="engine busy")
    result = notebook.run("notebook_aide.optimize_code('x')")
    assert result.error and result.error["type"] == "HTTPError"
    assert (result.displayed, result.stdout) == ([], "engine busy\n")


def test_collaborators_are_the_module_globals_at_the_time_of_the_call(notebook, tenant):
    cell = (
        "calls = []\n"
        "class Answer:\n"
        "    def __getitem__(self, key): return 'answer for ' + key\n"
        "def record(name, result):\n"
        "    return lambda *args, **kwargs: calls.append([name, list(args), kwargs]) or result\n"
        "notebook_aide._generate_prompt = record('_generate_prompt', 'THE PROMPT')\n"
        "notebook_aide.get_completion = record('get_completion', Answer())\n"
        "notebook_aide.display_next_cell = record('display_next_cell', 'ignored')\n"
        "notebook_aide.display_previous_cell = record('display_previous_cell', 'ignored')\n"
        "notebook_aide.print = record('print', None)\n"
        "nb = {}\n"
        "values = [notebook_aide.optimize_code('a', nb), notebook_aide.generate_markdown('b'),\n"
        "          notebook_aide.generate_code_completion('c', nb, debug_mode=True)]\n"
    )
    values, calls = notebook.eval("[values, calls]", cell)
    assert values == [None, None, None]
    assert calls == [
        ["_generate_prompt", ["a"], {"base_prompt": OPTIMIZE, "global_variables": {}}],
        ["get_completion", [], {"prompt": "THE PROMPT"}],
        ["display_next_cell", ["answer for completion"], {}],
        ["_generate_prompt", ["b"], {"base_prompt": EXPLAIN, "global_variables": None}],
        ["get_completion", [], {"prompt": "THE PROMPT"}],
        ["display_previous_cell", ["answer for completion"], {}],
        ["_generate_prompt", ["c"], {"base_prompt": DEBUG, "global_variables": {}}],
        ["get_completion", [], {"prompt": "THE PROMPT"}],
        ["print", ["You can try this:\n", "answer for completion"], {}],
    ]
    assert list(tenant.requests) == []


def test_the_namespace_passed_is_the_one_described(notebook, tenant):
    notebook.run("nb = {'late': 1}\nnotebook_aide.generate_code_completion('q', nb, jupyter_mode=False)").check()
    notebook.run("nb['later'] = 'x'\nnotebook_aide.generate_code_completion('q', nb, jupyter_mode=False)").check()
    assert [c["query"] for c in completions(tenant)] == [
        context_prompt(variables=["name: late, type: <class 'int'>"], query="q"),
        context_prompt(variables=["name: late, type: <class 'int'>", "name: later, type: <class 'str'>"], query="q"),
    ]


# ---- the sample requests -----------------------------------------------------------

def test_get_prompts_lists_the_request_texts_in_catalogue_order(notebook):
    cell = (
        "from corvane.velmora_gpt_sdk import task_catalog\n"
        "first, second = notebook_aide.get_prompts(), notebook_aide.get_prompts()\n"
        "same = first is second\n"
        "first.append('mine'); first[0] = 'changed'\n"
    )
    texts, again, catalogue, same = notebook.eval(
        "[second, notebook_aide.get_prompts(), list(task_catalog.prompts_list.values()), same]", cell
    )
    assert same is False
    assert texts == again == catalogue
    assert texts == [text for _, text in snapshots.section("task_catalog", "prompts_list")]


def test_get_prompts_takes_no_arguments_and_reads_the_catalogue_global(notebook):
    result = notebook.run("notebook_aide.get_prompts(1)")
    assert result.error["message"] == "get_prompts() takes 0 positional arguments but 1 was given"
    cell = "notebook_aide.prompt_sample_list = {'t1': 'one', 't2': 'two'}\n"
    assert notebook.eval("notebook_aide.get_prompts()", cell) == ["one", "two"]


# An answer that would touch more than the notebook's frames names it in its
# first line, in the cell the user is given; a plain data answer does not.
CAUTIONS = {
    "deletes a file outside its folder": (
        "import os\nos.remove('/home/someone/thesis.tex')\ndf['a'].sum()",
        "# Caution: this code deletes or moves files outside the notebook's folder"),
    "a plain groupby": ("df.groupby('a').size()", None),
}


@pytest.mark.parametrize("case", CAUTIONS)
def test_the_answer_cell_says_first_what_the_answer_touches(kernel, tenant, frontend, case):
    from tenant_service.answers import AnswerPipeline

    answer, caution = CAUTIONS[case]

    class Model(AnswerPipeline):
        repairs = 0

        def chat(self, messages, max_tokens):
            return answer

    tenant.engine = Model()
    result = kernel.run(CELL + "value = notebook_aide.generate_code_completion('the sum of a in df', nb)",
                        "value", reset=True).check()
    [(insert, cell_type, text, focused)] = frontend.cells(result.javascript[0])
    assert (insert, cell_type) == ("insert_cell_below", "code")
    first = text.split("\n", 1)[0]
    if caution:
        assert first.startswith(caution) and first.endswith("Read it before you run it."), first
    else:
        assert "# Caution" not in text and text.rstrip().endswith(answer)
