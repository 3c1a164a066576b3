#pragma once
// ServerMsgMgr: the server message manager of geoprocessing jobs. Message
// types: 1 failure, 2 warning, 3 information, 4 and above detail.
#include "platform/com/ComTypes.h"

struct ITrackCancel;

class ServerMsgMgr {
 public:
  ServerMsgMgr() = default;
  ServerMsgMgr(const ServerMsgMgr&) = delete;
  ServerMsgMgr& operator=(const ServerMsgMgr&) = delete;
  ~ServerMsgMgr();

  // Whether a message of this type reaches the log: the server logger's
  // process-wide level decides.
  bool willLog(int logMessageType) const;

  // The job's track-cancel object (a reference is held; null clears it).
  void setTrackCancel(ITrackCancel* trackCancel);
  // E_ABORT when the track-cancel object answers stop, else S_OK (also
  // without one).
  HRESULT CheckTrackCancel() const;

  // The job's geoprocessing messages object, borrowed (null when none).
  void setMessages(IUnknown* messages) { messages_ = messages; }
  IUnknown* messages() const { return messages_; }

 private:
  ITrackCancel* trackCancel_ = nullptr;
  IUnknown* messages_ = nullptr;
};
