// The host's Windows build imports ProcessPrng from bcryptprimitives.dll, which Wine 8 does not
// have. Built under that name and put beside the host's executable, this gives it the system's
// own generator, BCryptGenRandom.
#include <windows.h>
// bcrypt.h needs the types windows.h declares.
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return FALSE;
    }
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
