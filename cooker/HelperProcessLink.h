#pragma once
// The link to the helper executable (Kilnhouse) that cooks textures and
// trees in a process of its own. A link holds the process and its pipes;
// a closed link holds nothing.
//
// The helper is not available on this build yet: Start answers false, and a
// display then does its work in its own process.
#include <cstdint>

#include "platform/plinthos/String.h"

struct HelperProcessLink {
  uint8_t useGpuDxtCompression = 0;  // "Skyvane: Use GPU-level DXT compression" (first link only)
  bool running = false;
  String lineBuffer;  // progress lines of the last command

  // True when the helper process runs (an existing one answers, or a new
  // one was started in that mode).
  static bool Start(HelperProcessLink* link, uint32_t mode);
  // Sends one command line; false when no helper runs.
  static bool SendCommand(HelperProcessLink* link, const String& text);
  // 1 when the reply to the last command is complete, 0 while awaited.
  static int PollReply(HelperProcessLink* link, bool keepGoing);
  // Ends the helper process and clears the link; true.
  static bool Close(HelperProcessLink* link);
};
