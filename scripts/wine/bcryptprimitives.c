/* ProcessPrng, the random source of Windows 10's bcryptprimitives.dll, which
   wine 8.0 lacks. Programs built by current Rust (pydantic-core, jiter,
   cryptography) import it and do not load without it. Placed in the wine
   prefix's system32 by scripts/matrix.py; never part of a wheel. */
#include <windows.h>

BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length); /* RtlGenRandom */

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length) {
    while (length) {
        ULONG n = length > 0x10000000 ? 0x10000000 : (ULONG)length;
        if (!SystemFunction036(data, n)) return FALSE;
        data += n;
        length -= n;
    }
    return TRUE;
}
