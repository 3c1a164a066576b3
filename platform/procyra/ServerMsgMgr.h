#pragma once
// ServerMsgMgr: the server message manager of geoprocessing jobs. Message
// types: 1 failure, 2 warning, 3 information, 4 and above detail.

class ServerMsgMgr {
 public:
  ServerMsgMgr() = default;
  ServerMsgMgr(const ServerMsgMgr&) = delete;
  ServerMsgMgr& operator=(const ServerMsgMgr&) = delete;

  // Whether a message of this type reaches the log: the server logger's
  // process-wide level decides.
  bool willLog(int logMessageType) const;
};
