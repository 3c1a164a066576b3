#include "platform/procyra/ServerMsgMgr.h"

#include "platform/objectmodel/ProgressObjects.h"
#include "platform/plinthos/ServerLogger.h"

ServerMsgMgr::~ServerMsgMgr() { setTrackCancel(nullptr); }

bool ServerMsgMgr::willLog(int logMessageType) const { return ServerLogger::WillLog(logMessageType); }

void ServerMsgMgr::log(const char16_t* source, const char16_t* text, int type, int code) {
  std::lock_guard lock(mutex_);
  messages_.push_back({source ? source : u"", text ? text : u"", type, code});
}

std::vector<ServerMsgMgr::Message> ServerMsgMgr::loggedMessages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void ServerMsgMgr::setTrackCancel(ITrackCancel* trackCancel) {
  if (trackCancel != nullptr) trackCancel->AddRef();
  if (trackCancel_ != nullptr) trackCancel_->Release();
  trackCancel_ = trackCancel;
}

HRESULT ServerMsgMgr::CheckTrackCancel() const {
  if (trackCancel_ == nullptr) return S_OK;
  VARIANT_BOOL goOn = VARIANT_TRUE;
  if (SUCCEEDED(trackCancel_->Continue(&goOn)) && goOn == VARIANT_FALSE) return E_ABORT;
  return S_OK;
}
