"""The front ends the browser tests drive, each running once per test
session: its servers, Debian's chromium and the demo notebook open in a page
object (``harness.pages``), with the demo kernel logged in and the demo
notebook's DataFrame made.

* ``classic``: the classic Notebook 6.5 (from .venv); the login is typed
  into the input prompts the first import shows;
* ``jupyterlab4`` and ``notebook7``: a server of .venv-lab, where the package
  is installed from its wheel with its front-end extension; the login is
  stored beforehand;
* ``vscode``: VS Code's web build (code-server, ``harness.code_server``) with
  corvane's extension from its .vsix, running cells on a Jupyter server of
  .venv-lab; the login is stored beforehand.

``front_end`` is the session-scoped fixture, parametrised over
``FRONT_ENDS`` (tests/conftest.py offers it to every test file); a test file
of one front end narrows it:

    pytestmark = pytest.mark.parametrize("front_end", ["vscode"], indirect=True)

Whatever order the files are collected in, pytest runs the tests of one
front end together, so that each starts once (a test parametrised over more
than ``front_end`` gives its parameters the session's scope, or its cases
are left out of that grouping).  The fixture yields a ``FrontEnd``:
``ClassicNotebook``, ``JupyterLab`` or ``VSCode``; the last two also open
another notebook of their folder as a user does (``open(name)``).
Screenshots go to build/screenshots/<front end>/ (the classic Notebook's to
build/screenshots/).
"""

from __future__ import annotations

import json
import os
import subprocess
import time
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from . import REPO
from .demo import DEMO_NOTEBOOK, DEMO_PASSWORD, DEMO_TENANT, DEMO_USER, LAB_PYTHON, notebook_of, store_demo_login

FRONT_ENDS = ["classic", "jupyterlab4", "notebook7", "vscode"]
# The server's front end for each of JupyterLab's two (NotebookServer's `front_end`).
LAB_FRONT_ENDS = {"jupyterlab4": "lab", "notebook7": "notebook"}

NOTEBOOK = DEMO_NOTEBOOK.name
RUN_ALL = "run-all.ipynb"
IMPORT = "from corvane.velmora_gpt_sdk import notebook_aide"

# Every front end's engine but the classic Notebook's: a request for SLOWLY
# takes a while.
SLOWLY = "answered slowly"
SLOW_SECONDS = 3.0
SECOND = "second.ipynb"

# VS Code's folder holds a notebook per test of its own.
OTHER = "other.ipynb"
OTHER_LIBRARY = "from IPython.display import Javascript, display\ndisplay(Javascript(\"element.textContent = 'ok'\"))"
SEVERAL = "several.ipynb"
# Answers of one cell, in the order they are given.
SEVERAL_ANSWERS = ("notebook_aide.display_next_cell('# first')\n"
                   "notebook_aide.display_previous_cell('# above')\n"
                   "notebook_aide.display_next_cell('# second')")
PROGRAMS = "programs.ipynb"
# A program of the classic Notebook's kind that is not an answer: VS Code runs it.
FAILING_PROGRAM = "from IPython.display import Javascript, display\ndisplay(Javascript('Jupyter.notebook.x()'))"
ANSWER_THEN_CELLS = "answer-then-cells.ipynb"
# Quick cells that run, and end, right after the answer was shown.
QUICK_CELLS = ["x = %d" % i if i % 2 else "print(%d)" % i for i in range(8)]
# An answer that takes a while, the cell the user types in meanwhile, then
# an answer whose cell is followed by a run that prints nothing for a while.
LANDING = "landing.ipynb"
SLOW_ASK = 'notebook_aide.generate_code_completion("%s", globals())' % SLOWLY
SILENT_ASK = 'notebook_aide.generate_code_completion("%s, then a silent cell", globals())' % SLOWLY
SILENT_CELL = "import time\ntime.sleep(5)"
VSCODE_NOTEBOOKS = {
    LANDING: [IMPORT, SLOW_ASK, "", SILENT_ASK, SILENT_CELL, "x = 1"],
    OTHER: [IMPORT, OTHER_LIBRARY],
    SEVERAL: [IMPORT, SEVERAL_ANSWERS, "x = 1"],
    ANSWER_THEN_CELLS: [IMPORT, "notebook_aide.display_next_cell('# the answer')", *QUICK_CELLS],
    PROGRAMS: [IMPORT, FAILING_PROGRAM, "notebook_aide.display_next_cell('# the answer')", FAILING_PROGRAM],
}


@dataclass
class FrontEnd:
    """A running front end: its ``name`` (of ``FRONT_ENDS``), the demo
    notebook's ``page`` object, the folder of ``notebooks`` its server
    shows and the tenant ``service`` its kernels talk to."""

    name: str
    page: object
    notebooks: Path
    service: object

    def completion_queries(self) -> list:
        """The prompts of the engine requests the service received."""
        from .browser import completion_queries

        return completion_queries(self.service)


@dataclass
class ClassicNotebook(FrontEnd):
    scenario: object = None
    # What the first import asked and printed.
    login_prompts: list = field(default_factory=list)
    login_output: str = ""

    @property
    def notebook_path(self) -> Path:
        return self.notebooks / NOTEBOOK


@dataclass
class JupyterLab(FrontEnd):
    """JupyterLab 4 (``name`` "jupyterlab4") or Notebook 7 ("notebook7")."""

    browser: object = None
    server: object = None
    # The browser tabs of the notebooks opened besides the demo notebook.
    pages: list = field(default_factory=list)

    @property
    def front_end(self) -> str:
        """The server's name of it: "lab" or "notebook"."""
        return LAB_FRONT_ENDS[self.name]

    def open(self, path: str):
        """Opens another notebook as a user would: in JupyterLab in the same
        window (as from the file browser), in Notebook 7 in a tab of its own."""
        from .browser import new_page
        from .pages.lab import LabPage

        if self.front_end == "lab":
            self.page.page.evaluate("(path) => window.jupyterapp.commands.execute('docmanager:open', {path})", path)
            other = LabPage(self.page.page, path, self.page.screenshot_dir, self.front_end)
            other.wait_until_loaded()
            return other
        tab = new_page(self.browser)
        self.pages.append(tab)
        other = LabPage(tab, path, self.page.screenshot_dir, self.front_end)
        other.open(self.server.notebook_url(path))
        return other


@dataclass
class VSCode(FrontEnd):
    server: object = None

    def open(self, name: str):
        """Opens another notebook of the folder from Quick Open."""
        from .pages.vscode import VSCodePage

        other = VSCodePage(self.page.page, self.server, name, self.page.screenshot_dir)
        other.open()
        return other


def _slow_engine():
    """The scripted engine, but a request for SLOWLY takes a while."""
    from .scripted_engine import ScriptedEngine

    class Engine(ScriptedEngine):
        def complete(self, query, max_tokens):
            if SLOWLY in query:
                time.sleep(SLOW_SECONDS)
            return super().complete(query, max_tokens)

    return Engine()


@contextmanager
def _classic(root: Path, tenant_service):
    pytest.importorskip("notebook.notebookapp", reason="the classic Notebook server (notebook 6.5) is not installed")
    from .browser import SCREENSHOTS, chromium, demo_kernel, demo_notebooks, new_page
    from .pages.classic import ClassicPage
    from .processes import NotebookServer
    from .scripted_engine import ScriptedEngine

    scenario, kernel_env = demo_kernel(root, tenant_service, ScriptedEngine())
    notebooks = demo_notebooks(root / "notebooks")
    # Only the classic Notebook's own pictures: the other front ends' folders stay.
    for old in SCREENSHOTS.glob("*.png"):
        old.unlink()
    with NotebookServer(root / "jupyter", notebooks, kernel_env) as server:
        with chromium() as browser:
            notebook = ClassicPage(new_page(browser), SCREENSHOTS)
            notebook.open(server.notebook_url(NOTEBOOK))
            notebook.screenshot("01-opened")
            found = ClassicNotebook("classic", notebook, notebooks, tenant_service, scenario=scenario)
            found.login_prompts = notebook.run(
                notebook.index_of("import notebook_aide"),
                during=lambda: notebook.answer_input_prompts([DEMO_USER, DEMO_PASSWORD, DEMO_TENANT]),
            )
            found.login_output = notebook.stream_text(notebook.index_of("import notebook_aide"))
            frame = notebook.index_of("sales = pd.DataFrame")
            notebook.run(frame)
            notebook.screenshot("02-logged-in-and-frame", frame - 1)
            yield found


@contextmanager
def _lab(name: str, root: Path, tenant_service):
    if not LAB_PYTHON.exists():
        pytest.skip("%s is missing (scripts/setup makes it)" % LAB_PYTHON)
    from .browser import SCREENSHOTS, chromium, demo_kernel, demo_notebooks, fresh_screenshots, new_page
    from .pages.lab import LabPage
    from .processes import NotebookServer

    front_end = LAB_FRONT_ENDS[name]
    scenario, kernel_env = demo_kernel(root, tenant_service, _slow_engine())
    # The login prompts are the classic test's subject; here the login is
    # stored beforehand.
    store_demo_login(kernel_env)
    notebooks = demo_notebooks(root / "notebooks", RUN_ALL)
    (notebooks / SECOND).write_text(
        json.dumps(notebook_of('notebook_aide.generate_code_completion("from the second notebook", globals())')),
        encoding="utf-8",
    )
    shots = fresh_screenshots(SCREENSHOTS / front_end)
    with NotebookServer(root / "jupyter", notebooks, kernel_env, python=str(LAB_PYTHON), front_end=front_end,
                        expose_app=True) as server:
        with chromium() as browser:
            notebook = LabPage(new_page(browser), NOTEBOOK, shots, front_end)
            notebook.open(server.notebook_url(NOTEBOOK))
            notebook.screenshot("01-opened")
            notebook.run(notebook.index_of("import notebook_aide"))
            frame = notebook.index_of("sales = pd.DataFrame")
            notebook.run(frame)
            notebook.screenshot("02-frame", frame)
            yield JupyterLab(name, notebook, notebooks, tenant_service, browser=browser, server=server)


def _vsix(root: Path) -> Path:
    """corvane's extension packaged as scripts/release.py packages it."""
    out = root / "vsix"
    subprocess.run([str(REPO / "scripts" / "release_vsix.py"), str(out)], check=True, capture_output=True, timeout=600,
                   env={key: value for key, value in os.environ.items() if key != "LD_PRELOAD"})
    (vsix,) = out.glob("corvane-cells-*.vsix")
    return vsix


@contextmanager
def _vscode(root: Path, tenant_service):
    from . import code_server

    if not code_server.CODE_SERVER.exists():
        pytest.skip("code-server is not installed (scripts/setup installs it into tests/vscode)")
    if not LAB_PYTHON.exists():
        pytest.skip("%s is missing (scripts/setup makes it)" % LAB_PYTHON)
    from .browser import SCREENSHOTS, chromium, demo_kernel, demo_notebooks, fresh_screenshots
    from .environment import KERNEL_NAME
    from .pages.vscode import VSCodePage
    from .processes import NotebookServer, free_port

    vsix = _vsix(root)
    scenario, kernel_env = demo_kernel(root, tenant_service, _slow_engine())
    store_demo_login(kernel_env)
    notebooks = demo_notebooks(root / "notebooks", RUN_ALL)
    for name, sources in VSCODE_NOTEBOOKS.items():
        (notebooks / name).write_text(json.dumps(notebook_of(*sources)), encoding="utf-8")
    shots = fresh_screenshots(SCREENSHOTS / "vscode")
    with NotebookServer(root / "jupyter", notebooks, kernel_env, python=str(LAB_PYTHON), front_end="lab") as jupyter:
        with code_server.CodeServer(root / "code-server", notebooks, vsix, jupyter.url("", with_token=False),
                                    jupyter.token, KERNEL_NAME, free_port()) as server:
            with chromium() as browser:
                browser_page = browser.new_page(viewport={"width": 1400, "height": 1000})
                browser_page.set_default_timeout(30_000)
                browser_page.goto(server.url())
                notebook = VSCodePage(browser_page, server, NOTEBOOK, shots)
                notebook.open()
                notebook.screenshot("01-opened")
                notebook.run(notebook.index_of(IMPORT))
                notebook.run(notebook.index_of("import pandas as pd"))
                notebook.screenshot("02-frame")
                yield VSCode("vscode", notebook, notebooks, tenant_service, server=server)


# The front ends running now, each with what stops it.
_RUNNING: dict = {}


def _front_end_of(item) -> object:
    callspec = getattr(item, "callspec", None)
    return callspec.params.get("front_end") if callspec is not None else None


def stop_after(item, nextitem) -> None:
    """Stops the front end of test ``item`` when ``nextitem`` is not one of
    its tests (a ``pytest_runtest_teardown`` hook of tests/conftest.py):
    pytest would keep the last front end of the session running, idle, until
    the session's end."""
    name = _front_end_of(item)
    if name in _RUNNING and _front_end_of(nextitem) != name:
        _RUNNING.pop(name).close()


@pytest.fixture(scope="session", params=FRONT_ENDS)
def front_end(request, tmp_path_factory, tenant_service):
    name = request.param
    root = tmp_path_factory.mktemp("browser-" + name)
    if name == "classic":
        started = _classic(root, tenant_service)
    elif name in LAB_FRONT_ENDS:
        started = _lab(name, root, tenant_service)
    else:
        started = _vscode(root, tenant_service)
    stack = ExitStack()
    try:
        running = stack.enter_context(started)
        _RUNNING[name] = stack
        yield running
    finally:
        _RUNNING.pop(name, None)
        stack.close()
        tenant_service.reset()
