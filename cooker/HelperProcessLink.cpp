#include "cooker/HelperProcessLink.h"

bool HelperProcessLink::Start(HelperProcessLink* link, uint32_t) {
  if (link) link->running = false;
  return false;  // helper not available
}

bool HelperProcessLink::SendCommand(HelperProcessLink* link, const String&) { return link && link->running; }

int HelperProcessLink::PollReply(HelperProcessLink* link, bool) { return (link && link->running) ? 0 : 1; }

bool HelperProcessLink::Close(HelperProcessLink* link) {
  if (link) {
    link->running = false;
    link->lineBuffer = String();
  }
  return true;
}
