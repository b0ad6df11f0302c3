"""The folder a child process gets on its ``PYTHONPATH``: the start-up hook
``sitecustomize`` (name resolution to the local service, scripted console
answers) and the modules the hook, the keyring setting
``PYTHON_KEYRING_BACKEND=file_keyring.FileKeyring`` and the tests' child
code import at top level (``resolve``, ``scripted_console``,
``file_keyring``, ``secret_scan``, ``accounts``).  Each imports nothing from
this package, so it serves both as ``harness.site.<name>`` in the test
process and as ``<name>`` in a child.
"""

from pathlib import Path

SITE_DIR = Path(__file__).resolve().parent
