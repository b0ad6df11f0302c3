"""The scripted engine of the browser tests: the answers the local tenant
service gives to the requests of the demo notebook, chosen to be texts that
a template literal or a careless escaping would change (backticks,
backslashes, ``${...}``, code fences), and what the notebook's namespace adds
to every prompt.

    service.engine = ScriptedEngine()    # a harness TenantService's engine
"""

import pandas

from corvane.velmora_gpt_sdk import task_catalog

FENCE = "`" * 3
OPTIMIZED = (
    'revenue = (sales["units"] * sales["price"]).tolist()  # `vectorised`, no loop\n'
    'print(f"{len(revenue)} rows\\n", "C:\\\\temp", `${units}`, "\\${price}", "$ {x}")\n'
)
EXPLANATION = (
    "### What it does\n\n"
    "It adds up `units` per region:\n\n"
    + FENCE + "python\n"
    'totals = sales.groupby("region")["units"].sum()\n'
    "label = `${totals.name}`  # not a template\n"
    + FENCE + "\n\n"
    "A backslash before a backtick \\` and one at the very end \\"
)
CODE = FENCE + "python\n" + 'print("tab\\there", r"\\d+", "${x}", `y`)\n' + FENCE + "\n"
FIX = 'Check the column name:\n' + FENCE + '\nsales["revenue"] = sales.units * sales.price  # `${fix}` \\n\n' + FENCE
PANEL_CODE = "# from the panel\nimport matplotlib.pyplot as plt  # `plt` \\ ${ax}\nsales.plot.bar(x='region', y='units')\n"

SAMPLE_TITLE = "Plot column data"
SAMPLE_TEXT = task_catalog.prompts_list[SAMPLE_TITLE]
PANEL_ERROR = "NameError: name 'plt' is not defined"

# The first instruction found in the prompt decides the answer.
ANSWERS = [
    ("Optimize the following code to be more efficient: ", OPTIMIZED),
    ("Explain the below given code", EXPLANATION),
    ("Debug the below given error", FIX),
    (SAMPLE_TEXT, PANEL_CODE),
    ("Write python code for: ", CODE),
]

# The demo notebook's calls that answer with a cell, and what each gives:
# (where the call starts in its cell, the new cell's type, where it goes
# relative to the cell that asked, its text).
CELL_ANSWERS = [
    ("notebook_aide.optimize_code(", "code", "below", OPTIMIZED),
    ("notebook_aide.generate_markdown(", "markdown", "above", EXPLANATION),
    ('notebook_aide.generate_code_completion("total revenue', "code", "below", CODE),
]
CELL_ANSWER_IDS = ["optimize_code", "generate_markdown", "generate_code_completion"]

# What the notebook namespace contributes to every prompt (the DataFrame
# ``sales`` of the demo notebook, with its column dtypes; the dtype of a
# text column depends on the pandas version).
FRAME_DESCRIPTION = (
    "name: sales, type: DataFrame\n"
    "\t column: region, dtype:%s\n\t column: units, dtype:int64\n\t column: price, dtype:float64\n"
    % pandas.Series(["north"]).dtype
)


class ScriptedEngine:
    """Answers each request by the first instruction of ``ANSWERS`` found
    in its prompt."""

    def complete(self, query, max_tokens):
        for marker, answer in ANSWERS:
            if marker in query:
                return answer
        return "# no answer scripted for this request\n"
