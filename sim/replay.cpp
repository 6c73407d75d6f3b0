// Replay of a recorded raw-data file: the simulated boards serve the 4096-byte
// blocks of the file again, in order, instead of generated data, so that a
// whole online chain can be run over a recorded run.
//
// The raw-data file holds the blocks of every board mixed in reading order,
// with nothing that tells their board. The board index beside it
// (FILE.boards: one byte per block, the board number 1..8, written by the
// system when DACQ_RawIndex is set) says which board read each block; the
// board of the r-th present device then serves the blocks marked r. Without
// an index only a single board can replay, and it serves every block.
//
// Thread: a SimReplay is read under its board's lock; blocks are read with
// pread, so boards replaying the same file never share a file position.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/sim.h"

SimReplayFile::~SimReplayFile() {
  if (fd >= 0) close(fd);
}

namespace {

int32_t refuse(char* error, size_t errorSize, const char* what, const char* file, const char* why) {
  if (error && errorSize) snprintf(error, errorSize, "replay %s: %s%s", file, what, why);
  return -1;
}

}  // namespace

int32_t simReplayOpen(const char* file, int32_t board, int32_t boards, SimReplay* out, char* error,
                      size_t errorSize) {
  *out = SimReplay{};
  if (error && errorSize) error[0] = 0;
  auto source = std::make_shared<SimReplayFile>();
  source->fd = open(file, O_RDONLY | O_CLOEXEC);
  if (source->fd < 0) return refuse(error, errorSize, "cannot be opened: ", file, strerror(errno));
  struct stat st {};
  if (fstat(source->fd, &st) != 0 || !S_ISREG(st.st_mode))
    return refuse(error, errorSize, "is not a regular file", file, "");
  if (st.st_size % SIM_REPLAY_BLOCK_BYTES != 0)
    return refuse(error, errorSize, "is not whole blocks of 4096 bytes", file, "");
  const uint64_t blocks = uint64_t(st.st_size) / SIM_REPLAY_BLOCK_BYTES;

  std::string indexName = std::string(file) + ".boards";
  FILE* index = fopen(indexName.c_str(), "rbe");
  if (!index) {
    if (errno != ENOENT) return refuse(error, errorSize, "its board index cannot be read: ", file, strerror(errno));
    if (boards > 1)
      return refuse(error, errorSize, "has no board index (.boards), so only a single board can replay it",
                    file, "");
    for (uint64_t k = 0; k < blocks; k++) out->blocks.push_back(k);
  } else {
    uint64_t k = 0;
    int c;
    while ((c = fgetc(index)) != EOF) {
      if (c == board) out->blocks.push_back(k);
      k++;
    }
    fclose(index);
    if (k != blocks) {
      *out = SimReplay{};
      return refuse(error, errorSize, "its board index does not have one byte per block", file, "");
    }
  }
  out->file = std::move(source);
  return 0;
}

int32_t simReplayBlock(const SimReplay& replay, uint64_t index, uint32_t* words) {
  if (!replay.file || index >= replay.blocks.size()) return 0;
  const off_t at = off_t(replay.blocks[index]) * SIM_REPLAY_BLOCK_BYTES;
  size_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(words);
  while (got < size_t(SIM_REPLAY_BLOCK_BYTES)) {
    ssize_t n = pread(replay.file->fd, bytes + got, SIM_REPLAY_BLOCK_BYTES - got, at + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += size_t(n);
  }
  return 1;
}

SimReplayCounts simReplayCount(const uint32_t* words, int32_t cellsPerWord, int32_t eventCells) {
  SimReplayCounts c{};
  const int32_t cells = SIM_BLOCK_WORDS * cellsPerWord;
  auto cell = [&](int32_t i) -> uint32_t {
    return cellsPerWord == 2 ? (i & 1 ? words[i / 2] >> 16 : words[i / 2] & 0xFFFF) : words[i] & 0xFFFF;
  };
  // The readout's walk: the next cell with a header marker, then a whole event.
  for (int32_t at = 0; at < cells;) {
    const uint32_t v = cell(at);
    const uint32_t marker = v & 0xFFF, adc = v >> 12;
    if (marker != 0xEAD && marker != 0xDAC) {
      at++;
      continue;
    }
    if (eventCells < 8 || at + eventCells > cells) break;
    c.events++;
    if (marker == 0xEAD) c.standard++;
    else if (adc == 1) c.kind17++;
    else if (adc == 2) c.kind18++;
    else c.sync++;
    at += eventCells;
  }
  return c;
}
