// dacq-run's parts: the logbook (SQLite), the HDF5 files of a run, the events
// export over the system's own readout, and SHA-256 for the files table.
// docs/runs.md gives the logbook's schema and the HDF5 layouts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

// ---------------------------------------------------------------- records

// One row of the runs table (logbook.cpp). state: "starting", "going",
// "stopping", "ended", "crashed" or "failed".
struct RunRecord {
  int64_t number = 0;
  std::string title, state, folder, started, ended, simulator, spectraFile, endReason, receiverSummary;
  double plannedSeconds = 0;  // 0: until dacq-run stop
  int32_t boards = 0;
  int64_t replayOf = 0;       // 0: not a replay
  int32_t systemPid = 0, receiverPid = 0;
  int32_t stoppingPid = 0;    // the dacq-run that is stopping it
};

// One NetVar as the snapshot keeps it: kind "int", "array", "string" or
// "block"; value the integer, the elements separated by blanks, the text, or
// the block's size.
struct Setting {
  std::string name, kind, value;
};

// One spectrum definition of the run: where the system counts into it.
struct SpectrumDef {
  std::string name;
  int32_t group = 0, item = 0, offset = 0, shift = 0;
};

struct FileRecord {
  std::string name;  // relative to the run folder
  int64_t bytes = 0;
  std::string sha256;
};

// ---------------------------------------------------------------- logbook (logbook.cpp)

constexpr int32_t LOGBOOK_VERSION = 1;  // PRAGMA user_version of the current schema

// Opens (creating and migrating) the logbook at path, in WAL mode with a busy
// time-out. Returns the handle, or nullptr after a message on standard error.
sqlite3* logbookOpen(const std::string& path);
void logbookClose(sqlite3* db);
// Runs one SQL statement with text parameters; -1 after a message.
int32_t logbookExec(sqlite3* db, const char* sql, const std::vector<std::string>& params = {});
// BEGIN IMMEDIATE / COMMIT / ROLLBACK.
int32_t logbookBegin(sqlite3* db);
int32_t logbookCommit(sqlite3* db);
void logbookRollback(sqlite3* db);
// The highest run number, 0 for an empty logbook; -1 on failure.
int64_t logbookLastNumber(sqlite3* db);
int32_t logbookInsertRun(sqlite3* db, const RunRecord& r);
// Reads run n; 1 found, 0 none, -1 failure.
int32_t logbookRun(sqlite3* db, int64_t n, RunRecord* r);
// Runs in state starting or going, lowest number first.
std::vector<RunRecord> logbookOpenRuns(sqlite3* db);
std::vector<RunRecord> logbookRuns(sqlite3* db);
int32_t logbookSetState(sqlite3* db, int64_t n, const std::string& state, const std::string& reason,
                        bool ended);
// Marks the run stopping by process stopper, if it still stands as r says
// (state and stopper): 1 claimed, 0 another changed it first, -1 failure.
int32_t logbookClaimStop(sqlite3* db, const RunRecord& r, int32_t stopper);
int32_t logbookSetGoing(sqlite3* db, int64_t n, int32_t systemPid, int32_t receiverPid);
int32_t logbookSetReceiverSummary(sqlite3* db, int64_t n, const std::string& json);
int32_t logbookAddSettings(sqlite3* db, int64_t n, const std::vector<Setting>& s);
std::vector<Setting> logbookSettings(sqlite3* db, int64_t n);
int32_t logbookAddSpectra(sqlite3* db, int64_t n, const std::vector<SpectrumDef>& s);
std::vector<SpectrumDef> logbookSpectra(sqlite3* db, int64_t n);
int32_t logbookAddCounters(sqlite3* db, int64_t n, const std::vector<int64_t>& values);
std::vector<std::pair<int32_t, int64_t>> logbookCounters(sqlite3* db, int64_t n);
int32_t logbookAddNote(sqlite3* db, int64_t n, const std::string& text);
std::vector<std::pair<std::string, std::string>> logbookNotes(sqlite3* db, int64_t n);
int32_t logbookAddFile(sqlite3* db, int64_t n, const FileRecord& f);
std::vector<FileRecord> logbookFiles(sqlite3* db, int64_t n);

// The time now in UTC, "2026-12-18T21:03:42Z".
std::string utcNow();

// ---------------------------------------------------------------- HDF5 (h5.cpp)

// Writes the run's spectra into path, created new (an existing file is never
// replaced): one dataset /spectra/<name> of uint32 channels per spectrum with
// its definition and the run number as attributes. channels[i] belongs to
// defs[i]. Returns 0, or -1 with the reason in why.
int32_t h5WriteSpectra(const std::string& path, int64_t run, const std::string& title,
                       const std::vector<SpectrumDef>& defs,
                       const std::vector<std::vector<uint32_t>>& channels, std::string* why);

// One event of the export.
struct ExportEvent {
  uint8_t board, kind;     // kind 0..15 standard (the channel), 16 sync, 17, 18
  uint64_t timestamp;      // 48 bits
  uint16_t v1, v2;         // trailer values (standard events), else 0
  uint64_t traceOffset;    // first sample in /traces
  uint32_t traceLength;    // samples, 0 when no trace was formatted
  uint64_t wordsOffset;    // first word in /words
  uint32_t wordsLength;    // words the run's format sends for it (0: none)
};
struct ExportData {
  int32_t format = 0, traceCells = 0, boards = 0;
  std::vector<ExportEvent> events;
  std::vector<uint16_t> traces;
  std::vector<uint32_t> words;
};
// Writes the events export into path, created new. Returns 0, or -1 with why.
int32_t h5WriteEvents(const std::string& path, int64_t run, const ExportData& data, std::string* why);

// ---------------------------------------------------------------- events export (export.cpp)

// Decodes the raw-data file of a run (and its board index) with the system's
// own readout and formatting, configured as the run's NetVar snapshot says,
// the blocks served by the simulated driver replaying the file. simulator is
// the run's RUZURAR_SIM text (its devices, trace and capability are used;
// empty: one board, the defaults). Must run before anything else in the
// process uses the runtime folder: it makes a private one. Returns 0, or -1
// with the reason in why.
int32_t exportDecode(const std::string& raw, const std::vector<Setting>& settings,
                     const std::string& simulator, ExportData* out, std::string* why);

// ---------------------------------------------------------------- SHA-256 (sha256.cpp)

// The SHA-256 of the file's bytes in lower-case hex; empty when it cannot be read.
std::string sha256File(const std::string& path);
