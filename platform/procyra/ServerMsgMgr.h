#pragma once
// ServerMsgMgr: the server message manager of geoprocessing jobs. Message
// types: 1 failure, 2 warning, 3 information, 4 and above detail.
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"

struct ICancelTracker;
using ITrackCancel = ICancelTracker;

class ServerMsgMgr {
 public:
  ServerMsgMgr() = default;
  ServerMsgMgr(const ServerMsgMgr&) = delete;
  ServerMsgMgr& operator=(const ServerMsgMgr&) = delete;
  ~ServerMsgMgr();

  // Whether a message of this type reaches the log: the server logger's
  // process-wide level decides.
  bool willLog(int logMessageType) const;

  // One message of a job: where it comes from, its text, type and code.
  struct Message {
    std::u16string source, text;
    int type = 0;
    int code = 0;
  };
  // Keeps the message (null texts as empty); thread-safe.
  void log(const char16_t* source, const char16_t* text, int type, int code);
  // Keeps the message made from format with every "%1!d!" replaced by the
  // decimal value.
  void logV(const char16_t* source, const char16_t* format, int type, int code, long long value);
  // The messages kept so far, in order.
  std::vector<Message> loggedMessages() const;

  // The job's track-cancel object (a reference is held; null clears it).
  void setTrackCancel(ITrackCancel* trackCancel);
  // E_ABORT when the track-cancel object answers stop, else S_OK (also
  // without one).
  HRESULT CheckTrackCancel() const;

  // The job's geoprocessing messages object, borrowed (null when none).
  void setMessages(IUnknown* messages) { gpMessages_ = messages; }
  IUnknown* messages() const { return gpMessages_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  ITrackCancel* trackCancel_ = nullptr;
  IUnknown* gpMessages_ = nullptr;
};
