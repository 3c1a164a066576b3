#include "platform/procyra/ServerMsgMgr.h"

#include "platform/plinthos/ServerLogger.h"

bool ServerMsgMgr::willLog(int logMessageType) const { return ServerLogger::WillLog(logMessageType); }

void ServerMsgMgr::log(const char16_t* source, const char16_t* text, int type, int code) {
  std::lock_guard lock(mutex_);
  messages_.push_back({source ? source : u"", text ? text : u"", type, code});
}

std::vector<ServerMsgMgr::Message> ServerMsgMgr::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}
