"""The service's HTTP application: the operations as FastAPI routes, and in
front of them the part every request goes through first (``Front``): it
records the request, answers it from a script when one matches, and turns
away hosts that are not tenant hosts, before any route is looked for.

The routes read the service (its domain, tenants, directory, tokens,
engine and jobs) at each request, so tests may change any of them while
the server runs.
"""

from __future__ import annotations

import asyncio
import json
import logging
import threading
from typing import Optional
from urllib.parse import unquote

from fastapi import Depends, FastAPI, Request
from fastapi.responses import JSONResponse, Response, StreamingResponse
from pydantic import BaseModel, ConfigDict, StrictInt, StrictStr, ValidationError
from starlette.convertors import Convertor, register_url_convertor
from starlette.exceptions import HTTPException

from . import progress
from .records import RecordedRequest
from .redact import APP_TOKEN_PREFIX, redact_target, summarise_body
from .scripting import scripted_answer

logger = logging.getLogger("tenant_service")

# How often a completion looks whether its client is still there (seconds).
DISCONNECT_POLL = 0.1
# The status logged for a completion whose client left before its answer.
CLIENT_LEFT = 499

# Keys of the request's scope set by the server (``serving``).
RAW_HEADERS = "corvane.raw_headers"
TRANSPORT = "corvane.transport"


class _AnyText(Convertor):
    """A path parameter that is the rest of the path, whatever it holds: the
    ``path`` convertor's ``.*`` stops at a line break, and an app token may
    hold one (percent-encoded in the URL, decoded in the path routed on)."""

    regex = r"[\s\S]*"

    def convert(self, value: str) -> str:
        return value

    def to_string(self, value: str) -> str:
        return value


register_url_convertor("any_text", _AnyText())


def tenant_of(host: Optional[str], domain: str) -> Optional[str]:
    """The tenant named by a Host header value, or None when the host is not
    under ``domain``.  The port is ignored, and so is the case of the name."""
    if not host:
        return None
    name = host.strip()
    if name.startswith("["):  # an IPv6 literal is never a tenant host
        return None
    head, sep, tail = name.rpartition(":")
    if sep and tail.isdigit():
        name = head
    name = name.rstrip(".").lower()
    suffix = "." + domain.lower()
    if name.endswith(suffix) and len(name) > len(suffix):
        return name[: -len(suffix)]
    return None


def bearer_token(authorization: Optional[str]) -> Optional[str]:
    if not authorization:
        return None
    scheme, _, token = authorization.partition(" ")
    if scheme.lower() != "bearer" or not token:
        return None
    return token


def query_values(query: str, name: str) -> list:
    # Split by hand rather than with parse_qs: "+" stays a plus sign, the same
    # way it does in the path, so a token reads the same in both places.
    values = []
    for item in query.split("&"):
        key, sep, value = item.partition("=")
        if sep and unquote(key) == name:
            values.append(unquote(value))
    return values


class JSONAnswer(JSONResponse):
    """A JSON body written as ``json.dumps`` writes it (", " and ": "), as
    the service always has: clients show some of these bodies as they are."""

    def render(self, content) -> bytes:
        return json.dumps(content).encode("utf-8")


def error(status: int, message: str, headers: Optional[dict] = None) -> JSONAnswer:
    return JSONAnswer({"error": message}, status, headers)


# -- bodies ------------------------------------------------------------------


class LoginBody(BaseModel):
    model_config = ConfigDict(extra="ignore")
    email: StrictStr
    password: StrictStr


class CompletionBody(BaseModel):
    model_config = ConfigDict(extra="ignore")
    query: StrictStr
    max_tokens: StrictInt


def _problem(error: ValidationError) -> str:
    first = error.errors()[0]
    name = ".".join(str(part) for part in first["loc"]) or "body"
    wanted = {"string_type": "a string", "int_type": "an integer", "missing": "given"}.get(first["type"], "valid")
    return '"%s" must be %s' % (name, wanted)


# -- the part in front of the routes -----------------------------------------


class Front:
    """Every request: recorded, logged, answered by a script when one
    matches, refused with 404 when its host is no tenant's; else passed to
    the routes with the tenant in its state."""

    def __init__(self, app, service):
        self.app = app
        self.service = service

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        chunks = []
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            chunks.append(message.get("body", b""))
            if not message.get("more_body"):
                break
        body = b"".join(chunks)
        raw_headers = scope.get(RAW_HEADERS) or scope["headers"]
        headers = {name.decode("latin-1"): value.decode("latin-1") for name, value in raw_headers}
        record = RecordedRequest(
            method=scope["method"],
            host=next((value for name, value in headers.items() if name.lower() == "host"), None),
            path=scope["raw_path"].decode("latin-1"),
            query=scope["query_string"].decode("latin-1"),
            headers=headers,
            body=body,
        )
        service = self.service
        service.requests.add(record)
        status = []

        async def logged_send(message):
            if message["type"] == "http.response.start" and not status:
                status.append(message["status"])
                self._log(record, message["status"])
            await send(message)

        entry = service.scripts.take(record.method, record.path)
        if entry is not None:
            if entry.delay:
                await asyncio.sleep(entry.delay)
            answer = scripted_answer(entry)
            if answer.close:
                self._log(record, "closed")
                await _drop(scope, receive)
                return
            response = Response(answer.body, answer.status, dict(answer.headers), media_type=answer.content_type)
            return await response(scope, receive, logged_send)
        tenant = tenant_of(record.host, service.domain)
        if tenant is None or (service.tenants is not None and tenant not in service.tenants):
            return await error(404, "unknown tenant")(scope, receive, logged_send)
        scope.setdefault("state", {})["tenant"] = tenant
        replayed = []

        async def replay():
            # The body once, as read; then whatever the connection says
            # (a disconnect, for a client that leaves).
            if not replayed:
                replayed.append(True)
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        await self.app(scope, replay, logged_send)

    @staticmethod
    def _log(record: RecordedRequest, status) -> None:
        logger.info(
            "%s %s %s%s -> %s",
            record.host,
            record.method,
            redact_target(record.path, record.query),
            (" " + summarise_body(record.body)) if record.body else "",
            status,
        )


async def _drop(scope, receive) -> None:
    """End the request's connection with no answer at all."""
    transport = scope.get(TRANSPORT)
    if transport is not None:
        transport.abort()
    # Wait for the server to see the connection gone, so that it sends nothing.
    while (await receive())["type"] != "http.disconnect":
        pass


# -- the routes ---------------------------------------------------------------


def create_app(service) -> Front:
    """The application serving ``service``."""
    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None, redirect_slashes=False,
                  default_response_class=JSONAnswer)

    @app.exception_handler(HTTPException)
    async def http_error(request: Request, exc: HTTPException):
        message = {404: "no such path", 405: "method not allowed"}.get(exc.status_code, exc.detail)
        return error(exc.status_code, message, dict(exc.headers or {}))

    @app.exception_handler(Exception)
    async def internal_error(request: Request, exc: Exception):
        logger.error("error while answering %s %s: %s", request.method,
                     redact_target(request.scope["raw_path"].decode("latin-1"), ""), type(exc).__name__)
        return error(500, "internal error")

    # The quick steps are coroutines: FastAPI runs plain functions in its
    # thread pool, a hand-over that costs more than they do.
    async def tenant(request: Request) -> str:
        return request.state.tenant

    async def claims(request: Request, tenant: str = Depends(tenant)) -> dict:
        """The claims of the request's bearer token, or a 401 refusal."""
        token = bearer_token(request.headers.get("authorization"))
        verified = None if token is None else service.tokens.verify(token, tenant)
        if verified is None:
            raise HTTPException(401, "invalid token", {"WWW-Authenticate": "Bearer"})
        return verified

    async def json_object(request: Request) -> dict:
        try:
            body = json.loads(await request.body())
        except ValueError:
            raise HTTPException(400, "the body is not JSON") from None
        if not isinstance(body, dict):
            raise HTTPException(400, "the body is not a JSON object")
        return body

    # A plain function: the password's hash takes milliseconds, in the pool.
    @app.post("/auth/get_token")
    def login(body: dict = Depends(json_object), tenant: str = Depends(tenant)):
        try:
            given = LoginBody.model_validate(body)
        except ValidationError:
            return error(401, "invalid email or password")
        if service.directory.check_password(given.email, given.password):
            return {"token": service.issue_token(given.email, tenant)}
        return error(401, "invalid email or password")

    @app.get("/")
    async def token_check(claims: dict = Depends(claims), tenant: str = Depends(tenant)):
        return {"email": claims["sub"], "tenant": tenant}

    @app.post("/get-completion")
    async def completion(request: Request, claims: dict = Depends(claims), body: dict = Depends(json_object),
                         tenant: str = Depends(tenant)):
        try:
            asked = CompletionBody.model_validate(body)
        except ValidationError as problem:
            return error(400, _problem(problem))
        engine = service.engine
        job = service.jobs.start((claims["sub"], tenant))
        try:
            text = await watched(request, job, engine.complete, asked.query, asked.max_tokens)
        except progress.Cancelled:
            logger.info("the client left: the completion stopped after %d tokens", job.tokens)
            return error(CLIENT_LEFT, "the client left")
        except Exception as exc:
            logger.warning("the engine failed: %s", type(exc).__name__)
            return error(502, "the engine failed")
        finally:
            service.jobs.end(job)
        if not isinstance(text, str):
            return error(502, "the engine gave no text")
        return {"completion": text}

    @app.get("/get-completion/progress")
    async def completion_progress(claims: dict = Depends(claims), tenant: str = Depends(tenant)):
        owner = (claims["sub"], tenant)

        async def events():
            job = await service.jobs.wait_for(owner, service.progress_wait)
            if job is None:
                return
            async for event in job.follow():
                yield "data: %s\n\n" % json.dumps(event)

        return StreamingResponse(events(), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-cache", "X-Accel-Buffering": "no"})

    @app.get(APP_TOKEN_PREFIX + "{token:any_text}")
    async def app_token_check(request: Request, tenant: str = Depends(tenant)):
        # The token as sent, percent-decoded once here.
        token = unquote(request.scope["raw_path"].decode("latin-1")[len(APP_TOKEN_PREFIX):])
        keys = query_values(request.scope["query_string"].decode("latin-1"), "api_key")
        if len(keys) == 1 and keys[0] == token and service.directory.has_app_token(token):
            return {"valid": True, "tenant": tenant}
        return error(401, "invalid app token")

    return Front(app, service)


async def watched(request: Request, job: progress.Job, function, *args):
    """``function(*args)`` in a thread of its own, as ``job``; when the
    request's client leaves first, the job is cancelled and this waits for
    the work to stop at its next step (``progress.Cancelled``)."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()

    def settle(result, failure):
        if not future.done():
            if failure is None:
                future.set_result(result)
            else:
                future.set_exception(failure)

    def work():
        try:
            with progress.running(job):
                result, failure = function(*args), None
        except BaseException as exc:  # handed to the route
            result, failure = None, exc
        try:
            loop.call_soon_threadsafe(settle, result, failure)
        except RuntimeError:  # the server has stopped
            pass

    # A thread per request, as the work may take minutes and must not hold
    # up the server's shared pool.
    threading.Thread(target=work, name="tenant-service-completion", daemon=True).start()
    try:
        while True:
            done, _ = await asyncio.wait({future}, timeout=DISCONNECT_POLL)
            if done:
                return future.result()
            if await request.is_disconnected():
                job.cancel()
                return await future
    except asyncio.CancelledError:
        job.cancel()
        raise
