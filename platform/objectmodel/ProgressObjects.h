#pragma once
// Progress objects of the host: the cancel tracker that long work asks
// whether to go on (the display's overlay object, OverlayObject.h, made by
// either class id), the step progressor that shows a message and a position
// (its slots as the host's progressor numbers them: each value put at n,
// read at n + 1), and the timer whose elapsed time paces viewer refreshes.
// Each object also records what was set, so callers can be observed.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_CancelTracker = MakeGuid("EB16E597-B4F7-11D0-865F-0000F8751720");
inline constexpr CLSID CLSID_StepProgressor = MakeGuid("6A1E40C2-3B57-4F0D-9E84-2C7D1B5A9F31");  // ours
inline constexpr CLSID CLSID_ProgressTimer = MakeGuid("43427EAC-5D96-4E19-9029-25DFD7D2D860");

#define NIMBREL_PROGRESS_RESERVED(n) \
  virtual HRESULT ProgressReserved##n() { return E_NOTIMPL; }

struct ICancelTracker : IUnknown {
  NIMBREL_IID("34C20005-4D3C-11D0-92D8-00805F7C28B0")
  NIMBREL_PROGRESS_RESERVED(3)
  NIMBREL_PROGRESS_RESERVED(4)
  virtual HRESULT putref_Progressor(IUnknown* progressor) = 0;  // 5
  virtual HRESULT get_Progressor(IUnknown** progressor) = 0;    // 6: null and S_FALSE when none
  // 7, 8: the tracker's 32-bit setting (a tracker may not keep one).
  virtual HRESULT put_CheckTime(LONG) { return E_NOTIMPL; }
  virtual HRESULT get_CheckTime(LONG*) { return E_NOTIMPL; }
  virtual HRESULT Continue(VARIANT_BOOL* goOn) = 0;             // 9: true while the work may go on
  NIMBREL_PROGRESS_RESERVED(10)
  NIMBREL_PROGRESS_RESERVED(11)
  NIMBREL_PROGRESS_RESERVED(12)
  NIMBREL_PROGRESS_RESERVED(13)
  NIMBREL_PROGRESS_RESERVED(14)
  NIMBREL_PROGRESS_RESERVED(15)
  virtual HRESULT put_ShowDialog(VARIANT_BOOL show) = 0;  // 16
  // Ours: Continue answers false from now on (17), true again (18), false
  // from its count-th call on (19; 0: never by count); Continue calls so far.
  virtual HRESULT Cancel() = 0;                        // 17
  virtual HRESULT ResumeWork() { return E_NOTIMPL; }               // 18
  virtual HRESULT put_StopAfter(LONG) { return E_NOTIMPL; }         // 19
  virtual HRESULT get_ContinueCount(LONG*) { return E_NOTIMPL; }    // 20
};
using ITrackCancel = ICancelTracker;

struct IProgressor : IUnknown {
  NIMBREL_IID("AC2C3D8E-5C2B-4C7B-8F1E-6A0E3C1B2D41")  // ours
  virtual HRESULT put_Message(BSTR message) = 0;   // 3
  virtual HRESULT get_Message(BSTR* message) = 0;  // 4
  virtual HRESULT Show() = 0;                      // 5
  virtual HRESULT Step() = 0;                      // 6: position += step
  virtual HRESULT Hide() = 0;                      // 7
};

struct IStepProgressor : IProgressor {
  NIMBREL_IID("CCDAD2C7-8EBC-11D1-8732-0000F8751720")
  virtual HRESULT put_MinRange(LONG value) = 0;   // 8
  virtual HRESULT get_MinRange(LONG* value) = 0;  // 9
  virtual HRESULT put_MaxRange(LONG value) = 0;   // 10
  virtual HRESULT get_MaxRange(LONG* value) = 0;  // 11
  virtual HRESULT put_StepValue(LONG value) = 0;  // 12
  virtual HRESULT get_StepValue(LONG* value) = 0;  // 13
  virtual HRESULT put_Position(LONG value) = 0;   // 14
  virtual HRESULT get_Position(LONG* value) = 0;  // 15
  // Ours: how many messages were set; how many times the maximum and the
  // position were put.
  virtual HRESULT get_MessageCount(LONG* count) = 0;                   // 16
  virtual HRESULT GetPutCounts(LONG* maxPuts, LONG* positionPuts) = 0;  // 17
};

struct IProgressTimer : IUnknown {
  NIMBREL_IID("095AD80D-6326-4919-9C62-17E2025F48FC")
  NIMBREL_PROGRESS_RESERVED(3)
  NIMBREL_PROGRESS_RESERVED(4)
  NIMBREL_PROGRESS_RESERVED(5)
  virtual HRESULT Start(LONG* id) = 0;                     // 6: a new timer's id
  virtual HRESULT Elapsed(LONG id, double* seconds) = 0;  // 7: seconds since its start (monotonic)
};

namespace nimbrel::om {

HRESULT CreateCancelTracker(ICancelTracker** out);
HRESULT CreateStepProgressor(IStepProgressor** out);
void RegisterProgressObjectClasses();

}  // namespace nimbrel::om
