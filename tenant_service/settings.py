"""The settings of ``python -m tenant_service``, read from its command line.

Each option is a field below (``--state-dir`` is ``state_dir``); the
fields' types and bounds are the checks.  Nothing is read from the
environment: a setting the command line does not show would surprise
whoever reads the process list to see how the service runs.
"""

from __future__ import annotations

import sys
from typing import List, Literal, Optional

from pydantic import Field, ValidationError
from pydantic_settings import BaseSettings, CliApp, CliImplicitFlag, SettingsConfigDict

from .models import DEFAULT_MODEL
from .service import DEFAULT_DOMAIN


class ServiceSettings(BaseSettings):
    """Run the local tenant service until interrupted."""

    model_config = SettingsConfigDict(cli_kebab_case=True, cli_prog_name="python -m tenant_service",
                                      cli_exit_on_error=True, extra="forbid",
                                      # Every text given is taken as it is ("null" too): no
                                      # option is set back to its default from the command line.
                                      cli_parse_none_str="\0")

    state_dir: str = Field(description="folder for the CA, the signing key and service.json")
    port: int = Field(0, ge=0, le=65535, description="HTTPS port on 127.0.0.1 (0: any free port)")
    domain: str = Field(DEFAULT_DOMAIN, min_length=1, description="service domain")
    accounts: Optional[str] = Field(
        None, description='JSON file of the users and app tokens (owner-only), or "-" for standard input; default: none')
    tenant: Optional[List[str]] = Field(None, description="accept only these tenants (repeatable)")
    token_lifetime: float = Field(3600, description="lifetime of login tokens in seconds")
    engine: Literal["offline", "openai", "local"] = "offline"
    model: Optional[str] = Field(
        None, description="model of the openai engine (default gpt-4o-mini) or of the local one (default %s)" % DEFAULT_MODEL)
    model_dir: Optional[str] = Field(None, description="folder of the local engine's model files (default STATE_DIR/models)")
    threads: Optional[int] = Field(
        None, ge=1, description="threads of the local engine (default: the usable cores up to 4, half of them above)")
    answer: Optional[str] = Field(None, description="fixed completion text of the offline engine")
    answer_check: Literal["auto", "read-only"] = Field(
        "auto", description="auto: code answers run in a sandbox where one can be made, else are only read; "
                            "read-only: never run them")
    quiet: CliImplicitFlag[bool] = Field(False, description="do not log requests")

    @classmethod
    def settings_customise_sources(cls, settings_cls, init_settings, env_settings, dotenv_settings, file_secret_settings):
        return (init_settings,)


def read_settings(argv=None) -> ServiceSettings:
    """The settings of the command line ``argv`` (default: this process's);
    a wrong one ends the process with status 2 and says which."""
    try:
        return CliApp.run(ServiceSettings, cli_args=sys.argv[1:] if argv is None else list(argv))
    except ValidationError as error:
        for problem in error.errors():
            option = "--" + "-".join(str(part) for part in problem["loc"][:1]).replace("_", "-")
            print("python -m tenant_service: %s: %s" % (option, problem["msg"]), file=sys.stderr)
        raise SystemExit(2) from None
