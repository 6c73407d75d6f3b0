// PENDING: placeholder bodies until the device layer lands. Delete this file when the
// real implementations are in place.
#include <cerrno>

#include "platform/platform.h"

DeviceHandle deviceOpen(const char*) { errno = ENOENT; return INVALID_HANDLE_VALUE; }
bool deviceControl(DeviceHandle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) { errno = EBADF; return false; }
bool deviceRead(DeviceHandle, void*, uint32_t, uint32_t*) { errno = EBADF; return false; }
