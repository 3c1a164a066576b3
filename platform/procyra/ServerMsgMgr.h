#pragma once
// ServerMsgMgr: the server message manager of geoprocessing jobs. Message
// types: 1 failure, 2 warning, 3 information, 4 and above detail.
#include <mutex>
#include <string>
#include <vector>

class ServerMsgMgr {
 public:
  ServerMsgMgr() = default;
  ServerMsgMgr(const ServerMsgMgr&) = delete;
  ServerMsgMgr& operator=(const ServerMsgMgr&) = delete;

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
  // The messages kept so far, in order.
  std::vector<Message> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};
