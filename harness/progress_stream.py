"""The tenant service's progress stream (``GET /get-completion/progress``),
read as a client reads it, and a completion request whose client leaves
before the answer: for tests of either.
"""

from __future__ import annotations

import json
import socket
import ssl
import threading

import requests

PROGRESS = "/get-completion/progress"


def follow(service, tenant: str, token: str) -> tuple:
    """Read the progress stream of ``token``'s login to its end, in a thread:
    (the thread, a list that gets the status, the content type and the text)."""
    got: list = []

    def read():
        answer = requests.get(service.url(tenant, PROGRESS), headers={"Authorization": "Bearer " + token},
                              verify=service.ca_pem_path, timeout=60)
        got.extend([answer.status_code, answer.headers.get("content-type", ""), answer.text])

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return reader, got


def events(text: str) -> list:
    """The events of a progress stream's text, each checked to be one
    "data:" line and a blank line."""
    frames = text.split("\n\n")
    assert frames[-1] == "", text
    found = []
    for frame in frames[:-1]:
        assert frame.startswith("data: ") and "\n" not in frame, frame
        found.append(json.loads(frame[len("data: "):]))
    return found


def stages(found: list) -> list:
    """The stages in order, the writing of one step said once."""
    names: list = []
    for event in found:
        name = event["stage"] if event["stage"] != "repairing" else "repairing %(repair)d of %(of)d" % event
        if not (names and names[-1] == name == "writing"):
            names.append(name)
    return names


def post_and_leave(service, tenant: str, token: str, body: dict, until) -> None:
    """Send a completion request over a connection of its own, wait for
    ``until()`` to hold, then close the connection before any answer."""
    from harness.processes import wait_for

    host = "%s.%s" % (tenant, service.domain)
    data = json.dumps(body).encode("utf-8")
    head = ("POST /get-completion HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (host, token, len(data)))
    context = ssl.create_default_context(cafile=service.ca_pem_path)
    with socket.create_connection(("127.0.0.1", service.port)) as raw:
        with context.wrap_socket(raw, server_hostname=host) as client:
            client.sendall(head.encode("latin-1") + data)
            wait_for(until, 60, "the completion under way")
