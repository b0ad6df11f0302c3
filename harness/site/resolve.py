"""Name resolution of the service domain to the local tenant service.

The product builds its URLs from a domain that never resolves.  In a test
process, ``socket.getaddrinfo`` is replaced so that the domain and every
name under it resolve to the local server's address and port, whatever port
the client asked for (443 in practice).  Every other name goes to the
getaddrinfo that was in place before.

Rules are written ``DOMAIN=HOST:PORT``, several separated by commas; HOST
must be a loopback address.  In a subprocess, the environment variable
``CORVANE_TEST_RESOLVE`` holds the rules and the test ``sitecustomize``
installs them at start-up.  In-process::

    with resolve.resolving("corvane.example", "127.0.0.1", service.port):
        requests.get("https://acme.corvane.example/", verify=service.ca_pem_path)

This module is also imported as a top-level module by ``sitecustomize``, so
it imports nothing from its own package.
"""

from __future__ import annotations

import ipaddress
import os
import socket
from dataclasses import dataclass
from typing import Callable, Iterable, Optional

ENV_VAR = "CORVANE_TEST_RESOLVE"


@dataclass(frozen=True)
class Rule:
    domain: str
    host: str
    port: int

    def __post_init__(self):
        domain = self.domain.rstrip(".").lower()
        if not domain:
            raise ValueError("a resolve rule needs a domain")
        if not ipaddress.ip_address(self.host).is_loopback:
            raise ValueError("test traffic may only go to a loopback address")
        if not 0 < self.port < 65536:
            raise ValueError("port out of range")
        object.__setattr__(self, "domain", domain)

    def matches(self, name) -> bool:
        if isinstance(name, (bytes, bytearray)):
            name = bytes(name).decode("ascii", "replace")
        if not isinstance(name, str):
            return False
        name = name.rstrip(".").lower()
        return name == self.domain or name.endswith("." + self.domain)

    def __str__(self) -> str:
        return "%s=%s:%d" % (self.domain, self.host, self.port)


def parse_rules(text: str) -> list:
    """The rules of a ``DOMAIN=HOST:PORT[,DOMAIN=HOST:PORT...]`` text."""
    rules = []
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        domain, sep, address = item.partition("=")
        host, colon, port = address.rpartition(":")
        if not sep or not colon or not port.isdigit():
            raise ValueError("resolve rule %r is not DOMAIN=HOST:PORT" % item)
        rules.append(Rule(domain.strip(), host.strip("[]"), int(port)))
    return rules


def format_rules(rules: Iterable[Rule]) -> str:
    return ",".join(str(rule) for rule in rules)


class Resolver:
    """Replaces ``socket.getaddrinfo`` while installed (also a context manager).

    ``fallback`` answers the names no rule covers; by default it is whatever
    ``socket.getaddrinfo`` was when the resolver was installed, so resolvers
    nest.
    """

    def __init__(self, rules: Iterable[Rule], fallback: Optional[Callable] = None):
        self.rules = list(rules)
        self._fallback = fallback
        self._previous = None

    def rule_for(self, name) -> Optional[Rule]:
        for rule in self.rules:
            if rule.matches(name):
                return rule
        return None

    def getaddrinfo(self, host, port, family=0, type=0, proto=0, flags=0):
        rule = self.rule_for(host)
        fallback = self._fallback or self._previous or socket.getaddrinfo
        if rule is None:
            return fallback(host, port, family, type, proto, flags)
        # An IP literal: answered without any lookup.
        return fallback(rule.host, rule.port, family, type, proto, flags)

    def install(self) -> "Resolver":
        if self._previous is not None:
            raise RuntimeError("resolver already installed")
        self._previous = socket.getaddrinfo
        socket.getaddrinfo = self.getaddrinfo
        return self

    def uninstall(self) -> None:
        if self._previous is None:
            return
        socket.getaddrinfo = self._previous
        self._previous = None

    def __enter__(self) -> "Resolver":
        return self.install()

    def __exit__(self, *exc_info) -> None:
        self.uninstall()


def resolving(domain: str, host: str, port: int, fallback: Optional[Callable] = None) -> Resolver:
    """A resolver (not yet installed) for one domain."""
    return Resolver([Rule(domain, host, port)], fallback)


def install_from_environment(environ=os.environ) -> Optional[Resolver]:
    """Install the rules of ``CORVANE_TEST_RESOLVE``, when it is set."""
    text = environ.get(ENV_VAR)
    if not text:
        return None
    return Resolver(parse_rules(text)).install()
