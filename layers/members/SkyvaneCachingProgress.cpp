// Progress of long tile work: one callback for the engine's tile generation,
// the display's progress entry, feature processing and the helper process's
// progress lines.
#include <charconv>
#include <cstdint>
#include <cstring>

#include "display/Skyvane.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/plinthos/Resources.h"
#include "platform/plinthos/String.h"

namespace {

constexpr double kRefreshPeriod = 10.0;

// The process-wide state of the callback; one job runs at a time.
struct ProgressState {
  IProgressTimer* timer = nullptr;  // kept for the process
  LONG timerId = 0;
  bool timerStarted = false;
  double now = 0.0;
  double lastRefresh = 0.0;
  ULONG interval = 100;
  bool helperLine = false;
};

ProgressState& State() {
  static ProgressState state;
  return state;
}

UINT MessageId(StepProgressorMsg kind) {
  if (kind == 1) return nimbrel::plinthos::kResSavingTile;
  if (kind == 2) return nimbrel::plinthos::kResValidatingFeature;
  return nimbrel::plinthos::kResProcessing;
}

// The text with %1 and %2 replaced by the two counts.
String FormatCounted(const String& text, ULONG first, ULONG second) {
  String out;
  const char16_t* p = text.c_str();
  const int length = text.GetLength();
  for (int i = 0; i < length; ++i) {
    if (p[i] == u'%' && i + 1 < length && (p[i + 1] == u'1' || p[i + 1] == u'2')) {
      out.AppendFormat(u"%lu", static_cast<unsigned long>(p[i + 1] == u'1' ? first : second));
      ++i;
    } else {
      out.Append(p[i]);
    }
  }
  return out;
}

// Reads an optionally signed decimal number of at most 19 digits at *p,
// skipping spaces first; false when there is none or it does not fit.
bool ReadNumber(const char*& p, int64_t* value) {
  while (*p == ' ' || *p == '\t') ++p;
  const char* end = p + std::strlen(p);
  int64_t v = 0;
  const auto [next, error] = std::from_chars(p, end, v);
  if (error != std::errc() || next == p) return false;
  p = next;
  *value = v;
  return true;
}

}  // namespace

Skyvane::ProgressLineTarget& Skyvane::ProgressLineTargetState() {
  static ProgressLineTarget target;
  return target;
}

bool Skyvane::CachingProgressCallback(void* display, vozDataSet*, ULONG done, ULONG total, StepProgressorMsg kind) {
  if (display == nullptr) return false;
  Skyvane* sky = static_cast<Skyvane*>(display);
  IUnknown* stored = nullptr;
  sky->get_OverlayObject(&stored);
  if (stored == nullptr) return false;
  ICancelTracker* tracker = nullptr;
  stored->QueryInterface(ICancelTracker::kIID, reinterpret_cast<void**>(&tracker));
  stored->Release();
  if (tracker == nullptr) return false;

  ProgressState& st = State();
  if (!st.timerStarted) {
    PlinCreateInstance(CLSID_ProgressTimer, nullptr, CLSCTX_INPROC_SERVER, IProgressTimer::kIID,
                       reinterpret_cast<void**>(&st.timer));
    if (st.timer != nullptr) st.timer->Start(&st.timerId);
    st.now = 0.0;
    st.timerStarted = true;
  }

  VARIANT_BOOL goOn = VARIANT_FALSE;
  tracker->Continue(&goOn);
  if (goOn == 0) {
    tracker->Release();
    return false;
  }
  IUnknown* progressorObject = nullptr;
  tracker->get_Progressor(&progressorObject);
  tracker->Release();
  IStepProgressor* progressor = nullptr;
  if (progressorObject != nullptr) {
    progressorObject->QueryInterface(IStepProgressor::kIID, reinterpret_cast<void**>(&progressor));
    progressorObject->Release();
  }
  if (progressor == nullptr) return true;

  if (st.timer != nullptr) st.timer->Elapsed(st.timerId, &st.now);
  if (done == 0) st.lastRefresh = st.now;
  st.interval = total <= 50000 ? 100 : (kind == 2 ? 1000 : 500);
  if (st.helperLine || total < 10000 || done < st.interval || done % st.interval == 0 || done == total) {
    String text;
    text.LoadStringW(MessageId(kind));
    const String message = FormatCounted(text, done, total);
    BSTR bstr = SysAllocStringLen(message.c_str(), static_cast<UINT>(message.GetLength()));
    progressor->put_Message(bstr);
    SysFreeString(bstr);
  }
  // A total of 0 has no share done yet.
  const LONG position = total == 0 ? 0 : static_cast<LONG>(done * 100.0 / total);
  progressor->put_Position(position);
  progressor->Release();
  if (st.now - st.lastRefresh >= kRefreshPeriod) {
    st.lastRefresh = st.now;
    sky->RefreshViewers();
  }
  return true;
}

bool Skyvane::ParseProgressLine(const char* line) {
  // "PROGRESS: done, total"; the helper prints the total as a 64-bit number.
  int64_t done = 0, total = 0;
  if (line != nullptr && std::strncmp(line, "PROGRESS:", 9) == 0) {
    const char* p = line + 9;
    int64_t a = 0, b = 0;
    if (ReadNumber(p, &a)) {
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == ',') {
        ++p;
        if (ReadNumber(p, &b)) {
          done = a;
          total = b;
        } else {
          done = a;
        }
      } else {
        done = a;
      }
    }
  }
  if (done < 0) done = 0;
  if (total < 0) total = 0;
  // Both counts into the callback's 32-bit range, keeping their ratio.
  while (done > 0xFFFFFFFFll || total > 0xFFFFFFFFll) {
    done /= 2;
    total /= 2;
  }
  const ProgressLineTarget& target = ProgressLineTargetState();
  ProgressState& st = State();
  st.helperLine = true;
  const bool goOn = CachingProgressCallback(target.display, target.dataSet, static_cast<ULONG>(done),
                                            static_cast<ULONG>(total), target.kind);
  st.helperLine = false;
  return goOn;
}
