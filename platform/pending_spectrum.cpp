// PENDING: placeholder bodies until the spectrum library lands. Delete this file when the
// real implementations are in place.
#include <cerrno>

#include "platform/platform.h"

uint32_t* sasGetSpecMem(const char*) { return nullptr; }
uint32_t sasGetSpecLen(const char*) { return 0; }
int32_t sasReleaseSpecMem(const char*, uint32_t*) { return 0; }
int32_t sasCreateSpectrum(const char*, uint32_t) { return -1; }
int32_t sasDeleteSpectrum(const char*) { return -1; }
