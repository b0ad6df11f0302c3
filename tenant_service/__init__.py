"""A local stand-in for the tenant service of the notebook assistant.

It serves every tenant host "https://<tenant>.<domain>" from one HTTPS
server on 127.0.0.1, with certificates issued on demand from a local CA, and
answers the login ("/auth/get_token"), the token check ("/"), the completion
("/get-completion", with its progress stream beside it) and the app-token
check ("/validate-app-token/...").

    from tenant_service import TenantService

    with TenantService(users={"ada@example.org": "pw"}, app_tokens=["t1"]) as service:
        service.port          # the HTTPS port on 127.0.0.1
        service.ca_pem_path   # CA certificate to trust
        service.script("POST", "/get-completion", status=500, body="busy")
        service.requests      # every request received

Run ``python -m tenant_service --help`` for the command line.
"""

from .engines import OfflineEngine, OpenAIEngine, limit_tokens
from .service import DEFAULT_DOMAIN, RecordedRequest, RequestLog, Script, TenantService, tenant_of

__all__ = [
    "DEFAULT_DOMAIN",
    "OfflineEngine",
    "OpenAIEngine",
    "RecordedRequest",
    "RequestLog",
    "Script",
    "TenantService",
    "limit_tokens",
    "tenant_of",
]
