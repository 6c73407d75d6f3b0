// Control: start-up, the NetVar configuration, the run-control signals and
// actions with the run state, console and logger messages.
//
// Run-state machine (runState, published in DACQ_State):
//
//        start-up                Stop / Reset (any state)
//   ---> [0 Initial] ------------------------------+
//                                                   v
//              Go (only from here)         [1 Reset/Stopped] <--- Stop, Reset
//   [2 Going] <----------------------------------- |
//      |  Hold (USR2 23): readoutPause 2, Release (USR2 24) / Resume (USR2 7) / Go: 0
//      +-- Stop: waitAcquisitionThreads, vuvivi_stop ;  Reset: threads end on their own
//
// Procedures behind the transitions: actionGo, actionStop, actionReset (actions.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/core.h"

// ---------------------------------------------------------------- run state

extern int32_t currentSignal;              // 0 nothing, 1 INT, 2 USR1, 3 USR2 (main thread)

// ---------------------------------------------------------------- start-up and main loop

// The identification "WIN32 VUVIVI 2 290409(ZIVED_IDU_1.0.1) " (39 characters
// and the terminator), composed at start-up and written into EXEC_ID.
extern char identificationText[40];
void composeIdentification();
// Creates, reads, derives and binds every NetVar in the system's order, with
// the printed output-buffer and event-builder lines and the write-backs.
void netvarsInit();
// The start-up steps up to the ready message. A NetVar store that cannot be
// used ends the process with status 1 before anything is printed.
void dacqStartup();
// One pass of the main loop: DACQ_Alive, wait, dispatch, yield.
void mainLoopPass();
// Runs the whole start-up sequence and never returns (main loop).
[[noreturn]] void dacqMain();

// ---------------------------------------------------------------- signals and actions

// Makes the three events afresh (eventCreateFresh); 0 when all three exist,
// -1 otherwise, each failure reported.
int32_t createSignalEvents();
void waitForSignal();           // at most 1 ms; sets currentSignal
void dispatchSignal();          // runs the action of currentSignal and acknowledges it
void dispatchUsr1(int32_t action);
void dispatchUsr2(int32_t action);

// Run status for the operator's tools: DACQ_Held, DACQ_BoardsPresent,
// DACQ_StreamsConnected, DACQ_SpectraDefined, DACQ_GoTime (seconds since 1970
// of the last Go, 0 before), DACQ_RawFile (the raw-data file open, empty when none).
// Created by netvarsInit; written by the main thread after every action
// (publishRunStatus(true)) and, streams and hold, a few times a second.
void publishRunStatus(bool afterAction);

// ---------------------------------------------------------------- console and messages

// The termination path: messages, PID_EXEC 0, exit status 16. Expects the
// reason in messageText.
[[noreturn]] void terminateProcess();
