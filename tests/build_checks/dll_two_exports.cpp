// A DLL that 4D must not be given: two exports and an import of zlib1.dll
// (build.windows_dll_tables_wrong checks that the table check notices).
#include <zlib.h>

extern "C" __declspec(dllexport) unsigned long FourDPackex(const unsigned char* bytes, unsigned length) {
  return crc32(0, bytes, length);
}
extern "C" __declspec(dllexport) int Another() { return 1; }
