"""Python functions to hold the compiled modules' functions against: a
function of the same name and parameters, written in Python, and the
argument error it gives for a call."""

from __future__ import annotations


def python_twin(name: str, signature: str, qualname: str | None = None):
    """A Python function ``def <name><signature>: pass`` (with the given
    qualified name, if any)."""
    namespace: dict = {}
    exec("def %s%s: pass" % (name, signature), namespace)
    twin = namespace[name]
    if qualname is not None:
        twin.__qualname__ = qualname
    return twin


def type_error_of(call):
    """The message of the TypeError that ``call()`` raises, or None when it
    raises none."""
    try:
        call()
    except TypeError as error:
        return str(error)
    return None


def argument_error(twin, args, kwargs):
    """The argument error of ``twin(*args, **kwargs)``, or None for a call
    that is valid for its signature."""
    return type_error_of(lambda: twin(*args, **kwargs))
