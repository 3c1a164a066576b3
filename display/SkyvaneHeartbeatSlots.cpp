// The display's heartbeat suspended and resumed by long work (nesting).
#include "display/Heartbeat.h"
#include "display/Skyvane.h"

HRESULT Skyvane::SuspendHeartbeat() {
  ::SuspendHeartbeat(&heartbeatTimerId, &heartbeatSuspendCount);
  return S_OK;
}

HRESULT Skyvane::ResumeHeartbeat() {
  ::ResumeHeartbeat(&heartbeatTimerId, &heartbeatSuspendCount);
  return S_OK;
}
