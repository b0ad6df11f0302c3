"""Shared fixtures: the local tenant service, local name resolution and
isolated product runs.

* ``tenant_service`` (session): one running ``TenantService`` that knows the
  user and app token of ``harness.site.accounts``.
* ``tenant``: the same service, reset before and after the test (no
  scripts, empty request log, initial users, app tokens and engine).
* ``resolved``: for the test's duration the service domain resolves, in
  this process, to the tenant service; yields the CA file to verify with.
* ``scenario``: a ``harness.scenario.Scenario`` in the test's temporary
  folder, talking to ``tenant``.
* ``frontend`` (module): the node stand-in for the classic Notebook's front
  end (``harness.kernel.NotebookFrontend``); a test file's kernel stand-in
  is ``harness.kernel.kernel_fixture(name)``.
* ``front_end`` (session, one per front end of ``harness.front_ends``): a
  front end running in a real browser with the demo notebook open, for the
  browser tests.

``--update-snapshots`` (or ``CORVANE_UPDATE_SNAPSHOTS=1``) rewrites the
reviewed surface snapshots in ``tests/snapshots/`` from the built modules
(``harness.snapshots``); refused when ``CI`` is set.
"""

import os
import sys
from pathlib import Path

import pytest

REPO_DIR = Path(__file__).resolve().parent.parent
# The tests exercise the installed package. `python -m pytest` from the
# checkout puts the checkout first on sys.path, where the source folder
# `corvane/` (no compiled modules in it) would shadow the installed one.
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != REPO_DIR]
for name in [m for m in sys.modules if m == "corvane" or m.startswith("corvane.")]:
    del sys.modules[name]
# The support code (harness/) and the local service (tenant_service/) are
# folders of the repository. Appended, not prepended: installed packages keep
# precedence over the source folders of the repository.
sys.path.append(str(REPO_DIR))

try:
    from hypothesis import settings as hypothesis_settings
except ImportError:  # pragma: no cover - hypothesis is part of the test extra
    hypothesis_settings = None
if hypothesis_settings is not None:
    # CI runs the same generated cases every time, so that a red run points at
    # a change, not at the luck of the draw; local runs keep exploring.
    hypothesis_settings.register_profile("ci", derandomize=True, database=None)
    if os.environ.get("CI"):
        hypothesis_settings.load_profile("ci")

from harness.kernel import frontend  # noqa: E402,F401 (the fixture, for every test file)
from harness.front_ends import front_end, stop_after  # noqa: E402,F401 (the fixture, for every browser test file)
from harness.site import accounts, resolve  # noqa: E402
from harness.scenario import Scenario  # noqa: E402
from tenant_service import TenantService  # noqa: E402


@pytest.hookimpl(trylast=True)
def pytest_runtest_teardown(item, nextitem):
    # A front end stops once its last test has run.
    stop_after(item, nextitem)


@pytest.fixture(scope="session")
def tenant_service():
    service = TenantService(
        domain=accounts.DOMAIN,
        users={accounts.USER_EMAIL: accounts.USER_PASSWORD},
        app_tokens=[accounts.APP_TOKEN],
    )
    with service:
        yield service


@pytest.fixture
def tenant(tenant_service):
    tenant_service.reset()
    yield tenant_service
    tenant_service.reset()


@pytest.fixture
def resolved(tenant):
    with resolve.resolving(tenant.domain, "127.0.0.1", tenant.port):
        yield tenant.ca_pem_path


@pytest.fixture
def scenario(tmp_path, tenant):
    return Scenario(tmp_path / "scenario", service=tenant)


def pytest_addoption(parser):
    parser.addoption(
        "--update-snapshots", action="store_true",
        help="write what the built modules show into tests/snapshots/ instead of comparing (review the diff)")


def pytest_configure(config):
    from harness import snapshots

    if config.getoption("--update-snapshots"):
        os.environ[snapshots.UPDATE_VARIABLE] = "1"
    if snapshots.updating() and os.environ.get("CI"):
        raise pytest.UsageError("snapshots are compared, never updated, when CI is set")
