"""Start-up hooks of the test subprocesses (found through PYTHONPATH).

* ``CORVANE_TEST_RESOLVE``: the service domain resolves to the local tenant
  service (see ``resolve``).
* ``CORVANE_TEST_ANSWERS`` / ``CORVANE_TEST_PROMPTS``: console prompts get
  scripted answers and are recorded (see ``scripted_console``).

A hook that cannot be set up ends the process at once with exit status 97:
going on without it would send the product to the real network or to a
real console.
"""

import os
import sys


def _install_hooks():
    site_dir = os.path.dirname(os.path.abspath(__file__))
    if site_dir not in sys.path:
        sys.path.append(site_dir)
    if os.environ.get("CORVANE_TEST_RESOLVE"):
        import resolve

        resolve.install_from_environment()
    if os.environ.get("CORVANE_TEST_ANSWERS"):
        import scripted_console

        scripted_console.install_from_environment()


try:
    _install_hooks()
except Exception as exc:
    sys.stderr.write("test start-up hooks failed: %s: %s\n" % (type(exc).__name__, exc))
    sys.stderr.flush()
    os._exit(97)
