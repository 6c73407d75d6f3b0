// The logbook: one SQLite database in the data folder, created and migrated
// here. One writer at a time (each change is one short transaction) and any
// number of readers: WAL journal, a busy time-out of 10 s, foreign keys on.
// The schema is in docs/runs.md; migrations[v] brings version v to v + 1.
#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "tools/dacq-run/run.h"

namespace {

// Schema steps, each run once in its own transaction; PRAGMA user_version
// counts the steps done.
constexpr const char* migrations[] = {
    // 0 -> 1: the first schema.
    "CREATE TABLE runs ("
    "  number INTEGER PRIMARY KEY,"
    "  title TEXT NOT NULL DEFAULT '',"
    "  state TEXT NOT NULL CHECK (state IN ('starting','going','stopping','ended','crashed','failed')),"
    "  folder TEXT NOT NULL,"
    "  started_utc TEXT NOT NULL,"
    "  ended_utc TEXT,"
    "  planned_seconds REAL,"
    "  boards INTEGER,"
    "  replay_of INTEGER REFERENCES runs(number),"
    "  system_pid INTEGER,"
    "  simulator TEXT,"
    "  spectra_file TEXT,"
    "  receiver_pid INTEGER,"
    "  receiver_summary TEXT,"
    "  end_reason TEXT,"
    "  stopping_pid INTEGER);"
    "CREATE TABLE settings ("
    "  run INTEGER NOT NULL REFERENCES runs(number), name TEXT NOT NULL, kind TEXT NOT NULL,"
    "  value TEXT NOT NULL, PRIMARY KEY (run, name));"
    "CREATE TABLE spectra ("
    "  run INTEGER NOT NULL REFERENCES runs(number), name TEXT NOT NULL, grp INTEGER NOT NULL,"
    "  item INTEGER NOT NULL, offset INTEGER NOT NULL, shift INTEGER NOT NULL, PRIMARY KEY (run, name));"
    "CREATE TABLE counters ("
    "  run INTEGER NOT NULL REFERENCES runs(number), idx INTEGER NOT NULL, value INTEGER NOT NULL,"
    "  PRIMARY KEY (run, idx));"
    "CREATE TABLE notes ("
    "  id INTEGER PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs(number), written_utc TEXT NOT NULL,"
    "  text TEXT NOT NULL);"
    "CREATE TABLE files ("
    "  run INTEGER NOT NULL REFERENCES runs(number), name TEXT NOT NULL, bytes INTEGER NOT NULL,"
    "  sha256 TEXT NOT NULL, PRIMARY KEY (run, name));",
};
// Adding a migration without raising LOGBOOK_VERSION, or the reverse, stops the build here;
// logbookOpen uses the version as an index into this array.
static_assert(sizeof migrations / sizeof migrations[0] == LOGBOOK_VERSION);

// A null db means that SQLite could not even allocate the handle, so there is no message to ask it
// for.
void complain(sqlite3* db, const char* what) {
  fprintf(stderr, "dacq-run: logbook: %s: %s\n", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// Compiles sql and binds params[0] to ?1, params[1] to ?2 and so on, all as text. SQLITE_TRANSIENT
// makes SQLite copy each string, so temporaries may be passed. The caller must finalize the
// statement; nullptr means that the error has been reported.
sqlite3_stmt* prepare(sqlite3* db, const char* sql, const std::vector<std::string>& params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    complain(db, sql);
    return nullptr;
  }
  for (size_t i = 0; i < params.size(); i++)
    sqlite3_bind_text(st, int(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  return st;
}

// Gives "" for NULL. The pointer from SQLite holds only until the next step or finalize, hence the
// copy into a string.
std::string text(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// runFrom reads these columns by position, so the order here and the indices there must change
// together. The ifnull calls turn missing values into the defaults that RunRecord uses.
constexpr const char* RUN_COLUMNS =
    "number, title, state, folder, started_utc, ifnull(ended_utc,''), ifnull(planned_seconds,0),"
    " ifnull(boards,0), ifnull(replay_of,0), ifnull(system_pid,0), ifnull(simulator,''),"
    " ifnull(spectra_file,''), ifnull(receiver_pid,0), ifnull(receiver_summary,''), ifnull(end_reason,''),"
    " ifnull(stopping_pid,0)";

RunRecord runFrom(sqlite3_stmt* st) {
  RunRecord r;
  r.number = sqlite3_column_int64(st, 0);
  r.title = text(st, 1);
  r.state = text(st, 2);
  r.folder = text(st, 3);
  r.started = text(st, 4);
  r.ended = text(st, 5);
  r.plannedSeconds = sqlite3_column_double(st, 6);
  r.boards = sqlite3_column_int(st, 7);
  r.replayOf = sqlite3_column_int64(st, 8);
  r.systemPid = sqlite3_column_int(st, 9);
  r.simulator = text(st, 10);
  r.spectraFile = text(st, 11);
  r.receiverPid = sqlite3_column_int(st, 12);
  r.receiverSummary = text(st, 13);
  r.endReason = text(st, 14);
  r.stoppingPid = sqlite3_column_int(st, 15);
  return r;
}

// where is pasted into the SQL unchanged. The callers here pass fixed text or a formatted integer;
// text from outside belongs in a bound parameter instead. The result is in ascending order of run
// number.
std::vector<RunRecord> runsWhere(sqlite3* db, const std::string& where) {
  std::vector<RunRecord> out;
  std::string sql = std::string("SELECT ") + RUN_COLUMNS + " FROM runs " + where + " ORDER BY number";
  sqlite3_stmt* st = prepare(db, sql.c_str(), {});
  if (!st) return out;
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(runFrom(st));
  sqlite3_finalize(st);
  return out;
}

}  // namespace

// The fields run from year to second with leading zeros, so sorting these strings as text also
// sorts them by time.
std::string utcNow() {
  time_t t = time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// Steps the statement once and drops the row it may return, so it suits changes and not queries.
// Numbers arrive as text, and the column's INTEGER or REAL affinity converts them when they are
// stored: "12" goes into an INTEGER column as 12.
int32_t logbookExec(sqlite3* db, const char* sql, const std::vector<std::string>& params) {
  sqlite3_stmt* st = prepare(db, sql, params);
  if (!st) return -1;
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    complain(db, sql);
    return -1;
  }
  return 0;
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// in the middle of the transaction at its first change.
int32_t logbookBegin(sqlite3* db) { return logbookExec(db, "BEGIN IMMEDIATE"); }
int32_t logbookCommit(sqlite3* db) { return logbookExec(db, "COMMIT"); }
// Reports nothing: it runs after a failure, and SQLite may already have rolled back by itself, in
// which case ROLLBACK gives an error of no interest.
void logbookRollback(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

sqlite3* logbookOpen(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    fprintf(stderr, "dacq-run: the logbook %s cannot be opened: %s\n", path.c_str(),
            db ? sqlite3_errmsg(db) : "out of memory");
    // A failed open usually still yields a handle, which must be closed; closing a null one does
    // nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  // These have to run outside a transaction: inside one the journal mode cannot change to WAL and
  // foreign_keys has no effect. foreign_keys belongs to the connection, not the database, so it is
  // set at every open.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    complain(db, "setting WAL mode");
    sqlite3_close(db);
    return nullptr;
  }
  // Migrations: read the version inside the write transaction, so that two
  // tools opening a new logbook at once never both create the schema.
  for (;;) {
    // Each turn does one step in its own transaction. A new file reads version 0, runs
    // migrations[0], sets version 1 and commits; the next turn reads 1, equal to LOGBOOK_VERSION,
    // ends its empty transaction and returns the handle.
    if (logbookBegin(db) != 0) break;
    sqlite3_stmt* st = prepare(db, "PRAGMA user_version", {});
    // A failed prepare or step gives -1, which the range check below turns away. Finalizing a null
    // statement does nothing.
    int version = st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    // A version above LOGBOOK_VERSION comes from a newer schema. It is refused, which also keeps
    // the index into migrations within bounds.
    if (version < 0 || version > LOGBOOK_VERSION) {
      logbookRollback(db);
      fprintf(stderr, "dacq-run: the logbook %s has schema version %d; this dacq-run knows up to %d\n",
              path.c_str(), version, LOGBOOK_VERSION);
      break;
    }
    if (version == LOGBOOK_VERSION) {
      logbookCommit(db);
      return db;
    }
    char bump[48];
    snprintf(bump, sizeof bump, "PRAGMA user_version=%d", version + 1);
    // The version is part of the database and follows the transaction, so the schema step and its
    // new number are either both kept or both undone.
    if (sqlite3_exec(db, migrations[version], nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, bump, nullptr, nullptr, nullptr) != SQLITE_OK) {
      complain(db, "migrating the schema");
      logbookRollback(db);
      break;
    }
    if (logbookCommit(db) != 0) break;
  }
  sqlite3_close(db);
  return nullptr;
}

void logbookClose(sqlite3* db) { sqlite3_close(db); }

// max() over no rows is NULL, which ifnull makes 0; that leaves -1 free to mean failure.
int64_t logbookLastNumber(sqlite3* db) {
  sqlite3_stmt* st = prepare(db, "SELECT ifnull(max(number),0) FROM runs", {});
  if (!st) return -1;
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// replayOf 0 is stored as NULL through nullif, because the column refers to runs(number) and
// foreign keys are on: a plain 0 would need a run 0. The comparison is with '0' in quotes as
// parameters are bound as text. The columns not named here, such as ended_utc and receiver_pid,
// start as NULL.
int32_t logbookInsertRun(sqlite3* db, const RunRecord& r) {
  return logbookExec(db,
                     "INSERT INTO runs (number, title, state, folder, started_utc, planned_seconds, boards,"
                     " replay_of, simulator, spectra_file, system_pid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7,"
                     " nullif(?8,'0'), ?9, ?10, ?11)",
                     {std::to_string(r.number), r.title, r.state, r.folder, r.started,
                      std::to_string(r.plannedSeconds), std::to_string(r.boards), std::to_string(r.replayOf),
                      r.simulator, r.spectraFile, std::to_string(r.systemPid)});
}

// number is the primary key, so at most one row comes back. *r is written only when 1 is returned.
int32_t logbookRun(sqlite3* db, int64_t n, RunRecord* r) {
  std::vector<RunRecord> v = runsWhere(db, "WHERE number = " + std::to_string(n));
  if (v.empty()) return 0;
  *r = v[0];
  return 1;
}

// Runs in state stopping count as open too, so one whose stop was begun but not finished is still
// found.
std::vector<RunRecord> logbookOpenRuns(sqlite3* db) {
  return runsWhere(db, "WHERE state IN ('starting','going','stopping')");
}
std::vector<RunRecord> logbookRuns(sqlite3* db) { return runsWhere(db, ""); }

// An empty reason is stored as NULL and so clears an earlier one. ended_utc is set to the present
// time only when ended is true; otherwise it keeps its value.
int32_t logbookSetState(sqlite3* db, int64_t n, const std::string& state, const std::string& reason, bool ended) {
  if (!ended)
    return logbookExec(db, "UPDATE runs SET state = ?1, end_reason = nullif(?2,'') WHERE number = ?3",
                       {state, reason, std::to_string(n)});
  return logbookExec(db, "UPDATE runs SET state = ?1, end_reason = nullif(?2,''), ended_utc = ?3 WHERE number = ?4",
                     {state, reason, utcNow(), std::to_string(n)});
}

// Compare and set in one statement. Say two processes both read a run as going with stopper 0: the
// first UPDATE matches and sets stopping and its own pid, the second matches no row and gets 0.
// Passing a record that already says stopping, with its stopper, lets another process take the
// stop over. The CAST is needed because ifnull() has no column affinity, and an integer never
// equals a text in SQLite.
int32_t logbookClaimStop(sqlite3* db, const RunRecord& r, int32_t stopper) {
  if (logbookExec(db,
                  "UPDATE runs SET state = 'stopping', stopping_pid = ?1"
                  " WHERE number = ?2 AND state = ?3 AND ifnull(stopping_pid,0) = CAST(?4 AS INTEGER)",
                  {std::to_string(stopper), std::to_string(r.number), r.state, std::to_string(r.stoppingPid)}) != 0)
    return -1;
  // Counts the rows of the UPDATE just run on this connection, so no other statement may come
  // between the two.
  return sqlite3_changes(db) == 1 ? 1 : 0;
}

// The state and both process ids change in one statement, so a reader does not see going with the
// old pids. receiverPid 0 is stored as NULL.
int32_t logbookSetGoing(sqlite3* db, int64_t n, int32_t systemPid, int32_t receiverPid) {
  return logbookExec(db,
                     "UPDATE runs SET state = 'going', system_pid = ?1, receiver_pid = nullif(?2,'0')"
                     " WHERE number = ?3",
                     {std::to_string(systemPid), std::to_string(receiverPid), std::to_string(n)});
}

int32_t logbookSetReceiverSummary(sqlite3* db, int64_t n, const std::string& json) {
  return logbookExec(db, "UPDATE runs SET receiver_summary = ?1 WHERE number = ?2", {json, std::to_string(n)});
}

// Stops at the first failure. Outside a logbookBegin each row commits by itself and the earlier
// ones stay; a caller that wants all or none, or a faster write, puts a transaction around the
// call. A name given twice keeps the last value.
int32_t logbookAddSettings(sqlite3* db, int64_t n, const std::vector<Setting>& s) {
  for (const Setting& x : s)
    if (logbookExec(db, "INSERT OR REPLACE INTO settings VALUES (?1, ?2, ?3, ?4)",
                    {std::to_string(n), x.name, x.kind, x.value}) != 0)
      return -1;
  return 0;
}

// A result with no entries stands both for a run without settings and for a query that could not
// be prepared; only the second prints a message.
std::vector<Setting> logbookSettings(sqlite3* db, int64_t n) {
  std::vector<Setting> out;
  sqlite3_stmt* st = prepare(db, "SELECT name, kind, value FROM settings WHERE run = ?1 ORDER BY name",
                             {std::to_string(n)});
  if (!st) return out;
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back({text(st, 0), text(st, 1), text(st, 2)});
  sqlite3_finalize(st);
  return out;
}

// The values go in by position, so their order must follow the columns of the spectra table: run,
// name, grp, item, offset, shift.
int32_t logbookAddSpectra(sqlite3* db, int64_t n, const std::vector<SpectrumDef>& s) {
  for (const SpectrumDef& d : s)
    if (logbookExec(db, "INSERT OR REPLACE INTO spectra VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    {std::to_string(n), d.name, std::to_string(d.group), std::to_string(d.item),
                     std::to_string(d.offset), std::to_string(d.shift)}) != 0)
      return -1;
  return 0;
}

// The selected columns are in the order of SpectrumDef's members, since the aggregate
// initialisation below fills them by position.
std::vector<SpectrumDef> logbookSpectra(sqlite3* db, int64_t n) {
  std::vector<SpectrumDef> out;
  sqlite3_stmt* st = prepare(db, "SELECT name, grp, item, offset, shift FROM spectra WHERE run = ?1 ORDER BY name",
                             {std::to_string(n)});
  if (!st) return out;
  while (sqlite3_step(st) == SQLITE_ROW)
    out.push_back({text(st, 0), sqlite3_column_int(st, 1), sqlite3_column_int(st, 2), sqlite3_column_int(st, 3),
                   sqlite3_column_int(st, 4)});
  sqlite3_finalize(st);
  return out;
}

// Zeros are left out to keep the table small: {5, 0, 7} gives the rows (0, 5) and (2, 7). A reader
// takes a missing index as 0.
int32_t logbookAddCounters(sqlite3* db, int64_t n, const std::vector<int64_t>& values) {
  for (size_t i = 0; i < values.size(); i++)
    if (values[i] != 0 &&
        logbookExec(db, "INSERT OR REPLACE INTO counters VALUES (?1, ?2, ?3)",
                    {std::to_string(n), std::to_string(i), std::to_string(values[i])}) != 0)
      return -1;
  return 0;
}

std::vector<std::pair<int32_t, int64_t>> logbookCounters(sqlite3* db, int64_t n) {
  std::vector<std::pair<int32_t, int64_t>> out;
  sqlite3_stmt* st = prepare(db, "SELECT idx, value FROM counters WHERE run = ?1 ORDER BY idx", {std::to_string(n)});
  if (!st) return out;
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back({sqlite3_column_int(st, 0), sqlite3_column_int64(st, 1)});
  sqlite3_finalize(st);
  return out;
}

// Notes are only ever added here; id is left to SQLite, and the foreign key refuses a note for a
// run that does not exist.
int32_t logbookAddNote(sqlite3* db, int64_t n, const std::string& note) {
  return logbookExec(db, "INSERT INTO notes (run, written_utc, text) VALUES (?1, ?2, ?3)",
                     {std::to_string(n), utcNow(), note});
}

// Ordered by id and not by time, because the time has whole seconds and two notes can share one.
std::vector<std::pair<std::string, std::string>> logbookNotes(sqlite3* db, int64_t n) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3_stmt* st = prepare(db, "SELECT written_utc, text FROM notes WHERE run = ?1 ORDER BY id", {std::to_string(n)});
  if (!st) return out;
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back({text(st, 0), text(st, 1)});
  sqlite3_finalize(st);
  return out;
}

// Recording the same name again replaces its size and hash, so a file that was rewritten can be
// entered anew.
int32_t logbookAddFile(sqlite3* db, int64_t n, const FileRecord& f) {
  return logbookExec(db, "INSERT OR REPLACE INTO files VALUES (?1, ?2, ?3, ?4)",
                     {std::to_string(n), f.name, std::to_string(f.bytes), f.sha256});
}

std::vector<FileRecord> logbookFiles(sqlite3* db, int64_t n) {
  std::vector<FileRecord> out;
  sqlite3_stmt* st = prepare(db, "SELECT name, bytes, sha256 FROM files WHERE run = ?1 ORDER BY name",
                             {std::to_string(n)});
  if (!st) return out;
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back({text(st, 0), sqlite3_column_int64(st, 1), text(st, 2)});
  sqlite3_finalize(st);
  return out;
}
