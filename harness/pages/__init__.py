"""Page objects: a notebook in a real browser page, driven through
Playwright with real key presses and clicks.

* ``base.NotebookPage``: what all front ends share (open, reload, cells,
  ``index_of``, ``stream_text``, ``open_panel``, screenshots); ``base.Panel``
  the assistant's panel; ``base.saved_outputs`` reads a saved notebook file;
* ``classic.ClassicPage``: the classic Notebook 6.5 (``Jupyter.notebook``);
* ``lab.LabPage``: JupyterLab 4 and Notebook 7 (the application object the
  server exposes as ``window.jupyterapp``).
"""

from .base import WAIT_MS, NotebookPage, Panel, saved_outputs  # noqa: F401
