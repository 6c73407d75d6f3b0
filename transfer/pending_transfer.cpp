// PENDING: placeholder bodies until the transfer client lands. Delete this
// file when the real implementations are in place.
#include "transfer/transfer.h"

// Nine elements, so valid indexes are 0 to 8.
TransferStream transferStreams[9];
std::atomic<int32_t> transferVerbose{0};
int32_t transferNice = 0;
// The setters ignore their arguments and return 0, so a caller cannot tell from the result that
// nothing was stored.
int32_t transferMultiSetBlockSize(int32_t, int32_t) { return 0; }
int32_t transferMultiSetMode(int32_t, int32_t) { return 0; }
int32_t transferMultiSetOverlap(int32_t, int32_t) { return 0; }
int32_t transferMultiSetNice(int32_t, int32_t) { return 0; }
int32_t transferMultiSetPort(int32_t, int32_t) { return 0; }
int32_t transferSetVerbose(int16_t) { return 0; }
int32_t transferMultiSocket(int32_t) { return 0; }
void transferMultiClose(int32_t) {}
// Connecting, opening, sending and receiving return -1 without touching a socket or the caller's
// buffer.
int32_t transferMultiConnect(int32_t, const char*) { return -1; }
int32_t transferMultiReconnect(int32_t, const char*) { return -1; }
int32_t transferSendAll(int32_t, const void*, int32_t) { return -1; }
int32_t transferReceiveAll(int32_t, void*, int32_t, int32_t) { return -1; }
void transferReportError() {}
int32_t transferMultiOpen(int32_t, const char*) { return -1; }
// Returns 0, unlike transferSendAll, and neither reads nor keeps the buffer.
int32_t transferMultiTxData(int32_t, void*, int32_t, int32_t) { return 0; }
