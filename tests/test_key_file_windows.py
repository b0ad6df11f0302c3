"""The owner-only key file on Windows: where keyring has no usable backend,
the credential key lives in <config>/corvane/credential.key, and the file
and its folder carry a protected access list (no inherited entries) that
lets the current user alone in. Read back through the Windows security API.

Runs on Windows only (the wine rows of scripts/matrix.py); the POSIX
modes are checked by test_credential_crypto.py."""

import base64
import ctypes
import sys

import pytest

pytestmark = [pytest.mark.skipif(sys.platform != "win32", reason="the Windows access lists"), pytest.mark.matrix_wine]

if sys.platform == "win32":
    from ctypes import wintypes

    advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)

    SE_FILE_OBJECT = 1
    OWNER_SECURITY_INFORMATION = 0x1
    DACL_SECURITY_INFORMATION = 0x4
    SE_DACL_PROTECTED = 0x1000
    TOKEN_QUERY = 0x8
    TOKEN_USER = 1
    ACCESS_ALLOWED_ACE_TYPE = 0
    INHERITED_ACE = 0x10

    class ACL(ctypes.Structure):
        _fields_ = [("AclRevision", ctypes.c_ubyte), ("Sbz1", ctypes.c_ubyte), ("AclSize", wintypes.WORD),
                    ("AceCount", wintypes.WORD), ("Sbz2", wintypes.WORD)]

    class ACE_HEADER(ctypes.Structure):
        _fields_ = [("AceType", ctypes.c_ubyte), ("AceFlags", ctypes.c_ubyte), ("AceSize", wintypes.WORD)]

    class ACCESS_ALLOWED_ACE(ctypes.Structure):
        _fields_ = [("Header", ACE_HEADER), ("Mask", wintypes.DWORD), ("SidStart", wintypes.DWORD)]

    advapi32.GetNamedSecurityInfoW.argtypes = [
        wintypes.LPCWSTR, ctypes.c_int, wintypes.DWORD, ctypes.POINTER(ctypes.c_void_p),
        ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p),
        ctypes.POINTER(ctypes.c_void_p)]
    advapi32.GetNamedSecurityInfoW.restype = wintypes.DWORD
    advapi32.GetSecurityDescriptorControl.argtypes = [ctypes.c_void_p, ctypes.POINTER(wintypes.WORD),
                                                      ctypes.POINTER(wintypes.DWORD)]
    advapi32.GetAce.argtypes = [ctypes.c_void_p, wintypes.DWORD, ctypes.POINTER(ctypes.c_void_p)]
    advapi32.ConvertSidToStringSidW.argtypes = [ctypes.c_void_p, ctypes.POINTER(wintypes.LPWSTR)]
    advapi32.OpenProcessToken.argtypes = [wintypes.HANDLE, wintypes.DWORD, ctypes.POINTER(wintypes.HANDLE)]
    advapi32.GetTokenInformation.argtypes = [wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p, wintypes.DWORD,
                                             ctypes.POINTER(wintypes.DWORD)]
    kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    kernel32.LocalFree.argtypes = [ctypes.c_void_p]


def sid_text(sid):
    text = wintypes.LPWSTR()
    assert advapi32.ConvertSidToStringSidW(sid, ctypes.byref(text)), ctypes.get_last_error()
    try:
        return text.value
    finally:
        kernel32.LocalFree(text)


def current_user_sid():
    token = wintypes.HANDLE()
    assert advapi32.OpenProcessToken(kernel32.GetCurrentProcess(), TOKEN_QUERY, ctypes.byref(token))
    size = wintypes.DWORD()
    advapi32.GetTokenInformation(token, TOKEN_USER, None, 0, ctypes.byref(size))
    buffer = ctypes.create_string_buffer(size.value)
    assert advapi32.GetTokenInformation(token, TOKEN_USER, buffer, size, ctypes.byref(size))
    kernel32.CloseHandle(token)
    return sid_text(ctypes.c_void_p.from_buffer(buffer).value)


def access_list(path):
    """(protected, owner, [(ace type, flags, mask, sid)]) of a file or folder."""
    owner, dacl, descriptor = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
    error = advapi32.GetNamedSecurityInfoW(str(path), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           ctypes.byref(owner), None, ctypes.byref(dacl), None,
                                           ctypes.byref(descriptor))
    assert error == 0, f"GetNamedSecurityInfoW({path}): error {error}"
    try:
        control, revision = wintypes.WORD(), wintypes.DWORD()
        assert advapi32.GetSecurityDescriptorControl(descriptor, ctypes.byref(control), ctypes.byref(revision))
        entries = []
        assert dacl.value, "no access list at all: everyone may open the file"
        for i in range(ACL.from_address(dacl.value).AceCount):
            ace = ctypes.c_void_p()
            assert advapi32.GetAce(dacl, i, ctypes.byref(ace))
            allowed = ACCESS_ALLOWED_ACE.from_address(ace.value)
            sid = ace.value + ACCESS_ALLOWED_ACE.SidStart.offset
            entries.append((allowed.Header.AceType, allowed.Header.AceFlags, allowed.Mask, sid_text(sid)))
        return bool(control.value & SE_DACL_PROTECTED), sid_text(owner), entries
    finally:
        kernel32.LocalFree(descriptor)


def under_wine():
    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


@pytest.fixture
def key_file(scenario):
    """The key file one kernel made where keyring has no backend, and the
    value it sealed with that key."""
    config = scenario.root / "config"
    env = {"CORVANE_TEST_KEYRING_FAIL": "absent", "XDG_CONFIG_HOME": config}
    sealed = scenario.run("from corvane.validation import account_login as m\nprint(m._encrypt('v'))",
                          env=env).check().stdout.split()[-1]
    return config / "corvane" / "credential.key", env, sealed


def test_without_a_usable_store_the_key_lives_in_the_key_file(scenario, key_file):
    path, env, sealed = key_file
    assert len(base64.b64decode(path.read_text().strip(), validate=True)) == 32
    assert [p.name for p in path.parent.iterdir()] == ["credential.key"]
    assert scenario.keyring_entries() == {}
    # A restarted kernel opens the value with the same key.
    opened = scenario.run("from corvane.validation import account_login as m\n"
                          f"print(m._decrypt({sealed!r}))", env=env).check()
    assert opened.stdout.split()[-1] == "v"


# wine 8.0 keeps no access list that SetSecurityInfo sets (without extended
# attributes it reads back its default: SYSTEM and the user, not protected),
# so there only the file and the round trip above are checked.
@pytest.mark.skipif(sys.platform == "win32" and under_wine(),
                    reason="wine does not keep the access list a program sets")
def test_the_key_file_and_its_folder_let_their_owner_alone_in(key_file):
    path = key_file[0]
    me = current_user_sid()
    for item in (path, path.parent):
        protected, owner, entries = access_list(item)
        assert protected, f"{item} inherits entries from its parent: {entries}"
        assert [(kind, sid) for kind, _, _, sid in entries] == [(ACCESS_ALLOWED_ACE_TYPE, me)], (item, entries)
        assert not any(flags & INHERITED_ACE for _, flags, _, _ in entries)
