#pragma once
// The client side of the helper executable (bin/Kilnhouse under the
// installation folder): one child process per link, fed one command line at
// a time on its standard input, answering with one reply per read on its
// standard output (standard error goes there too). Replies longer than 9
// bytes that begin with "progress:" (any case) are progress lines: the child
// waits until the client echoes the line (go on) or answers "CANCEL!\n".
//
// A zero-filled record is a link without a child. The holder calls one
// link's operations from one thread at a time; the link takes no lock.
#include <cstdint>

#include "platform/plinthos/String.h"
#include "platform/windows/Processes.h"

struct HelperProcessLink {
  HANDLE readPipe = nullptr;   // the child's standard output and error (client end)
  HANDLE writePipe = nullptr;  // the child's standard input (client end)
  PROCESS_INFORMATION process{};
  uint32_t mode = 0;  // of the last Start
  bool awaitingReply = false;
  bool gpuCompression = false;  // the holder's; cleared when a read fails
  char reply[1025] = {};        // the last read (at most 1024 bytes) and a NUL
  // Set when the running command ended because its child could not be read
  // (it died): the command has no result. Cleared by the next SendCommand.
  bool commandFailed = false;

  // Modes (the child's argument): 0 "velmarLayerAnalyzer", 2
  // "velmarTileCooker", 3 "velmarMLTCooker"; 1 and every other value none.
  static bool Start(HelperProcessLink* link, uint32_t mode);
  // Writes one command line (at most 254 bytes of UTF-8 before the line
  // feed); true also for an empty text (nothing written). False while the
  // previous command still runs, for a longer text, or when the write fails.
  static bool SendCommand(HelperProcessLink* link, const String& text);
  // Reads one reply of the running command: 1 when none runs any more, 0
  // while it runs (a progress line was read and answered). Blocks until the
  // child writes.
  static int PollReply(HelperProcessLink* link, bool keepGoing);
  // Ends the child's input, waits a bounded time for it to exit (then
  // terminates it), reaps it and clears the link. True.
  static bool Close(HelperProcessLink* link);
  // Writes a control word ("_PAUSE!\n", "_CONTINUE!\n") as it is, outside
  // the command conversation. False without a child or when the write fails.
  static bool WriteWord(HelperProcessLink* link, const char* word);

  // True while a child is attached.
  static bool HasChild(const HelperProcessLink* link) { return link && link->process.hProcess != nullptr; }

  // How long Start waits for the child's answer to the probe and the
  // handshake, and how long Close waits for the child to exit, in ms.
  static uint32_t startAnswerLimitMs;
  static uint32_t closeLimitMs;
};
