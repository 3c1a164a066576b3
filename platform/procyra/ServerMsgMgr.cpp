#include "platform/procyra/ServerMsgMgr.h"

#include "platform/plinthos/ServerLogger.h"

bool ServerMsgMgr::willLog(int logMessageType) const { return ServerLogger::WillLog(logMessageType); }
