// PENDING: placeholder bodies until the output blocks land. Delete this file
// when the real implementations are in place.
#include "acquisition/acquisition.h"

alignas(64) uint8_t outputArea[9 * OUTPUT_SLOT_BYTES];
uint32_t* blockStart[9];
int32_t blockFill[9];
int32_t blockEvents[9];
int32_t blockBusy[9];
std::atomic<int32_t> boardBlocksSent[9];
void outputAreaInit() {}
void xfer_event(int32_t) {}
void appendEventFormat3(int32_t) {}
void appendEventFormat4(int32_t) {}
void appendEndMarker(int32_t) {}
void dacq_int(int32_t) {}
int32_t openTransferStream(const char*, int32_t, int32_t) { return 0; }
void closeTransferStream(int32_t) {}
