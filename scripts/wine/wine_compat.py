"""What wine 8.0 lacks of Windows, for the interpreters scripts/matrix.py
runs: imported by a .pth file in their site-packages; never part of a
wheel, and a no-op outside wine.

- crealf, cimagf and cimag: wine's ucrtbase.dll exports them as stubs that
  end the process when called; numpy 2.2 and later call them as it loads.
  They are filled in.
- CopyFile2 (kernel32): missing; shutil.copy2 of CPython 3.12 and later
  calls it when present in _winapi. Without it shutil copies as it does on
  older Windows (copyfile, copystat)."""

import ctypes
import sys


def _under_wine():
    return sys.platform == "win32" and hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


def _fill_in_complex_functions():
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.GetModuleHandleW.restype = wintypes.HMODULE
    kernel32.LoadLibraryW.restype = wintypes.HMODULE
    kernel32.GetProcAddress.restype = ctypes.c_void_p
    kernel32.GetProcAddress.argtypes = [wintypes.HMODULE, ctypes.c_char_p]
    kernel32.VirtualProtect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, wintypes.DWORD,
                                        ctypes.POINTER(wintypes.DWORD)]
    kernel32.FlushInstructionCache.argtypes = [wintypes.HANDLE, ctypes.c_void_p, ctypes.c_size_t]
    ucrt = kernel32.LoadLibraryW("ucrtbase.dll")
    # x64 calling convention: an _Fcomplex (8 bytes) comes in rcx, a
    # _Dcomplex (16 bytes) by address in rcx; the result goes in xmm0.
    bodies = {
        b"crealf": bytes.fromhex("660f6ec1c3"),            # movd xmm0, ecx; ret
        b"cimagf": bytes.fromhex("48c1e920660f6ec1c3"),    # shr rcx, 32; movd xmm0, ecx; ret
        b"cimag": bytes.fromhex("f20f104108c3"),           # movsd xmm0, [rcx+8]; ret
    }
    for name, body in bodies.items():
        address = kernel32.GetProcAddress(ucrt, name)
        # Only wine's stub is replaced: sub rsp, 0x28; lea rcx, [name];
        # lea rdx, [dll]; call the "unimplemented function" handler.
        code = ctypes.string_at(address, 19) if address else b""
        if not (code[:7] == bytes.fromhex("4883ec28488d0d") and code[11:14] == bytes.fromhex("488d15")
                and code[18:19] == b"\xe8"):
            continue
        old = wintypes.DWORD()
        if not kernel32.VirtualProtect(address, len(body), 0x40, ctypes.byref(old)):
            continue
        ctypes.memmove(address, body, len(body))
        kernel32.VirtualProtect(address, len(body), old.value, ctypes.byref(old))
        kernel32.FlushInstructionCache(kernel32.GetCurrentProcess(), address, len(body))



def _copy_without_copyfile2():
    import _winapi

    if hasattr(_winapi, "CopyFile2"):
        del _winapi.CopyFile2


if _under_wine():
    _fill_in_complex_functions()
    _copy_without_copyfile2()
