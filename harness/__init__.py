"""What the demo and the tests share: the processes they start (the local
tenant service, notebook servers), the environment of a kernel that reaches
the local service, the start-up hooks and modules of child processes
(``harness.site``), isolated runs of the product (``scenario``), the
notebook kernel stand-in of the assistant's tests (``kernel``), the browser
pieces (``browser``, ``pages``, ``scripted_engine``).

Development tooling of this checkout, not part of the package: it is
imported with the repository root on ``sys.path`` (``tests/conftest.py``,
``demo/launcher.py`` and ``bench/run.py`` arrange that).  See README.md.
"""

from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
