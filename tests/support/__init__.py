"""Helpers for the tests: local name resolution, a file keyring, scripted
console answers and isolated product runs (``scenario``).

``resolve``, ``scripted_console`` and ``file_keyring`` are also loaded as
top-level modules inside test subprocesses, so they import nothing from
this package.
"""
