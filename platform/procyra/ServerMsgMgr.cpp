/*
 * Collects a job's messages under a mutex and polls its track-cancel object for a stop request.
 * Formatted messages are built first and then stored through log, which takes the mutex itself and
 * so must not be called with it held.
 */
#include "platform/procyra/ServerMsgMgr.h"

#include "platform/objectmodel/ProgressObjects.h"
#include "platform/plinthos/ServerLogger.h"

#include <string_view>

ServerMsgMgr::~ServerMsgMgr() { setTrackCancel(nullptr); }

bool ServerMsgMgr::willLog(int logMessageType) const { return ServerLogger::WillLog(logMessageType); }

void ServerMsgMgr::log(const char16_t* source, const char16_t* text, int type, int code) {
  std::lock_guard lock(mutex_);
  messages_.push_back({source ? source : u"", text ? text : u"", type, code});
}

void ServerMsgMgr::logV(const char16_t* source, const char16_t* format, int type, int code, long long value) {
  const std::u16string insert = [value] {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
  }();
  std::u16string text = format != nullptr ? format : u"";
  static constexpr std::u16string_view kInsert = u"%1!d!";
  // The search resumes behind the inserted digits, so each placeholder is replaced once.
  for (size_t at = text.find(kInsert); at != std::u16string::npos; at = text.find(kInsert, at + insert.size()))
    text.replace(at, kInsert.size(), insert);
  log(source, text.c_str(), type, code);
}

std::vector<ServerMsgMgr::Message> ServerMsgMgr::loggedMessages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void ServerMsgMgr::setTrackCancel(ITrackCancel* trackCancel) {
  // AddRef comes before Release so that setting the same object again cannot destroy it in
  // between.
  if (trackCancel != nullptr) trackCancel->AddRef();
  if (trackCancel_ != nullptr) trackCancel_->Release();
  trackCancel_ = trackCancel;
}

HRESULT ServerMsgMgr::CheckTrackCancel() const {
  if (trackCancel_ == nullptr) return S_OK;
  VARIANT_BOOL goOn = VARIANT_TRUE;
  // A failed Continue call counts as permission to go on; only an explicit VARIANT_FALSE aborts.
  if (SUCCEEDED(trackCancel_->Continue(&goOn)) && goOn == VARIANT_FALSE) return E_ABORT;
  return S_OK;
}
