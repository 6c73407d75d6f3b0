// An independent reading of whole runs: what the system must have sent for the
// raw blocks it read (a decoder of the board data stream written from the
// event layouts, not from the system's code), and the events the receiver
// stored, split back into events. Settings as the whole-run tests use them:
// readout width 4, group base 1, sync group base 128, DACQ_UseGroup 0,
// DACQ_GREATWordOrder 0, no block dump, no scanning table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sys {

using Event = std::vector<uint32_t>;  // the event's words as they stand in an output block

struct EventKinds {
  uint64_t standard = 0, sync = 0, kind17 = 0, kind18 = 0;
  uint64_t channel[17] = {};  // standard events per channel of board 1 ... kept per board by the caller
};

// Decodes one raw 4096-byte block (width 4, events of 2 x trace cells) into
// the events the system formats for board b: format 3 with its header word in
// front, format 4 as its words; kinds that format 3 leaves empty are left out.
// Format-4 events are numbered from *number on (advanced per event).
std::vector<Event> predictBlock(const uint8_t* block, int32_t board, int32_t format, int32_t trace,
                                uint32_t* number, EventKinds* kinds = nullptr);

// Splits the data a receiver stored for one stream (blocks back to back, each
// ending with its end marker) into events (format 3 with their header word).
// Returns false with the reason when the framing is broken.
bool splitStream(const std::string& data, int32_t format, std::vector<Event>* events, std::string* why);

// Splits one format-3 or format-4 event into its parts, one per board event
// (single-thread mode concatenates the events of one pass), and tells the
// board of each part. Returns false when the event does not parse.
struct Part {
  int32_t board;
  Event words;
};
bool splitParts(const Event& event, int32_t format, std::vector<Part>* parts);

// Format 4: the event number field (low 20 bits of the code-13 word) of an
// event or part, -1 when it has none.
int64_t eventNumber(const Event& e);
// The event with its event number field set to 0.
Event withoutNumber(Event e);

}  // namespace sys
