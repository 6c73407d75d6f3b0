// Run-control client: finds the acquisition system of the runtime folder,
// sends it one action at a time under the run-control lock (<runtime>/exec.lock)
// and reads back what the system said of it. Shared by the tools that drive a
// run (dacq-exec, dacq-web, dacq-run); the acquisition system never links it.
//
// One action: take the lock, write EXEC_Parameter (when a text is given),
// EXEC_Action (USR1 and USR2) and EXEC_Signal, set the event Sig<pid>_<signal>,
// wait until the system has cleared EXEC_Signal (and EXEC_Action), then read
// its reply: EXEC_ReplySerial counts the actions the system has answered,
// EXEC_Outcome holds the outcome and the block EXEC_Reply the text of the
// latest one (docs/run-control.md). A system that publishes no reply gives
// RUNCTL_DONE with an empty reply.
#pragma once

#include <cstdint>

constexpr int32_t RUNCTL_DONE = 0;            // the system did the action
constexpr int32_t RUNCTL_REFUSED = 1;         // the system refused it (the reply says why)
constexpr int32_t RUNCTL_FAILED = 2;          // the system tried and failed (the reply says why)
constexpr int32_t RUNCTL_NO_SYSTEM = -1;      // no system runs in the runtime folder
constexpr int32_t RUNCTL_NO_ACK = -2;         // no acknowledgement within the time limit
constexpr int32_t RUNCTL_NOT_SIGNALLED = -3;  // the event could not be set
constexpr int32_t RUNCTL_BUSY = -4;           // another command held the lock past the limit
constexpr int32_t RUNCTL_BAD_ARGUMENT = -5;   // unknown action, or its text missing, extra or too long
constexpr int32_t RUNCTL_ENDED = -6;          // the system ended before it acknowledged

// The reply channel's NetVars, published by the system before each acknowledgement.
constexpr const char* RUNCTL_REPLY_VAR = "EXEC_Reply";          // block of RUNCTL_REPLY_BYTES
constexpr const char* RUNCTL_OUTCOME_VAR = "EXEC_Outcome";      // 0 done, 1 refused, 2 failed
constexpr const char* RUNCTL_SERIAL_VAR = "EXEC_ReplySerial";   // +1 per reply published
constexpr int32_t RUNCTL_REPLY_BYTES = 512;

// What the system said of one action.
struct ActionResult {
  int32_t status;        // RUNCTL_DONE 0, RUNCTL_REFUSED 1, RUNCTL_FAILED 2 (the system's own outcome);
                         // RUNCTL_NO_SYSTEM -1, RUNCTL_NO_ACK -2 (time limit), RUNCTL_NOT_SIGNALLED -3,
                         // RUNCTL_BUSY -4 (another command held the lock past the limit)
  char reply[512];       // the system's reply line(s) for it: what it printed, or why it was refused / failed
  char parameter[256];   // EXEC_Parameter after the acknowledgement (the answer of the query actions)
};

// Kinds of argument of a named action.
constexpr int32_t RUNCTL_ARG_NONE = 0;
constexpr int32_t RUNCTL_ARG_OPTIONAL = 1;
constexpr int32_t RUNCTL_ARG_REQUIRED = 2;
constexpr int32_t RUNCTL_ARG_FILE = 3;           // a file, required; made absolute
constexpr int32_t RUNCTL_ARG_OPTIONAL_FILE = 4;  // a file that may be left out; made absolute

// One named action of run control ("go", "stop", "open-raw", ...): its signal (1 INT, 2 USR1, 3 USR2),
// its code, and whether it takes a text (0 none, 1 optional, 2 required; a file argument is 3: made absolute;
// 4 a file that may be left out).
struct NamedAction { const char* name; int32_t signal; int32_t code; int32_t argument; const char* help; };
extern const NamedAction namedActions[];
extern const int32_t namedActionCount;
const NamedAction* runctlFindAction(const char* name);   // nullptr when unknown
int32_t runctlRunningPid();                              // process id of the running system, 0 when none

// Sends signal sig with code and text (nullptr: leave EXEC_Parameter) to the running system, waits at most
// timeoutSeconds for the acknowledgement and the reply; fills *result and returns result->status.
// terminate (USR2 22) also waits, within the same limit, until the system has gone.
int32_t runctlSend(int32_t sig, int32_t code, const char* text, double timeoutSeconds, ActionResult* result);
// Same for a named action; text is its argument (checked against `argument`). A file argument is
// made absolute against the caller's working folder; open-raw's file goes into RawDataStorage.
int32_t runctlAction(const char* name, const char* text, double timeoutSeconds, ActionResult* result);

// open-raw with the choice of replacing an existing file that is not empty
// (the system refuses that unless overwrite); file nullptr: RawDataStorage as it is.
int32_t runctlOpenRaw(const char* file, bool overwrite, double timeoutSeconds, ActionResult* result);

// The release of the system and its tools, as --version prints it.
constexpr const char* RUNCTL_RELEASE = "2.290409(ZIVED_IDU_1.0.1)";

// The system's own NetVars: name, kind (NETVAR_INT ...), and whether the system
// publishes it (writes it itself, so that an operator's value would be lost or mislead).
struct SystemNetVar { const char* name; int32_t kind; int32_t published; };
extern const SystemNetVar systemNetVars[];
extern const int32_t systemNetVarCount;
const SystemNetVar* runctlFindNetVar(const char* name);  // nullptr when the system has none of that name

// The name of a status for messages: "done", "refused", "failed", "no system", ...
const char* runctlStatusName(int32_t status);
// True when the process exists and is not a zombie.
bool runctlProcessAlive(int32_t pid);
// Makes path absolute against the working folder (no change when it already is).
// Returns 0, or -1 when the result does not fit in size or the folder is unknown.
int32_t runctlAbsolutePath(const char* path, char* out, int32_t size);
