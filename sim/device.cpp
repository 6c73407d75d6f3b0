// Device services: opening a device by name, control calls and synchronous
// reads, as the boards' driver offers them. The driver behind them is the
// simulated one, configured by RUZURAR_SIM; without it no device opens.
#include "platform/platform.h"
#include "sim/sim.h"

DeviceHandle deviceOpen(const char* name) { return simDeviceOpen(name); }

bool deviceControl(DeviceHandle h, uint32_t code, const void* in, uint32_t inBytes, void* out,
                   uint32_t outBytes, uint32_t* returnedBytes) {
  return simDeviceControl(h, code, in, inBytes, out, outBytes, returnedBytes);
}

bool deviceRead(DeviceHandle h, void* buffer, uint32_t bytes, uint32_t* transferred) {
  return simDeviceRead(h, buffer, bytes, transferred);
}
