#pragma once
// Progress objects of the host: the cancel tracker that long work asks
// whether to go on (the display's overlay object, OverlayObject.h, made by
// either class id), the step progressor that shows a message and a
// position, and the timer whose elapsed time paces viewer refreshes.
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
  NIMBREL_PROGRESS_RESERVED(7)
  NIMBREL_PROGRESS_RESERVED(8)
  virtual HRESULT Continue(VARIANT_BOOL* goOn) = 0;  // 9: true while the work may go on
  NIMBREL_PROGRESS_RESERVED(10)
  NIMBREL_PROGRESS_RESERVED(11)
  NIMBREL_PROGRESS_RESERVED(12)
  NIMBREL_PROGRESS_RESERVED(13)
  NIMBREL_PROGRESS_RESERVED(14)
  NIMBREL_PROGRESS_RESERVED(15)
  virtual HRESULT put_ShowDialog(VARIANT_BOOL show) = 0;  // 16
  virtual HRESULT Cancel() = 0;                           // 17 (ours): Continue answers false from now on
  NIMBREL_PROGRESS_RESERVED(18)
};

struct IStepProgressor : IUnknown {
  NIMBREL_IID("CCDAD2C7-8EBC-11D1-8732-0000F8751720")
  virtual HRESULT put_Message(BSTR message) = 0;  // 3
  NIMBREL_PROGRESS_RESERVED(4)
  virtual HRESULT Show() = 0;  // 5
  NIMBREL_PROGRESS_RESERVED(6)
  virtual HRESULT Hide() = 0;                     // 7
  virtual HRESULT put_MinRange(LONG value) = 0;   // 8
  NIMBREL_PROGRESS_RESERVED(9)
  virtual HRESULT put_MaxRange(LONG value) = 0;   // 10
  NIMBREL_PROGRESS_RESERVED(11)
  virtual HRESULT put_StepValue(LONG value) = 0;  // 12
  NIMBREL_PROGRESS_RESERVED(13)
  virtual HRESULT put_Position(LONG value) = 0;   // 14
  // Ours: what was set, and how many messages were set so far.
  virtual HRESULT get_Message(BSTR* message) = 0;         // 15
  virtual HRESULT get_Position(LONG* value) = 0;          // 16
  virtual HRESULT get_MessageCount(LONG* count) = 0;      // 17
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

void RegisterProgressObjectClasses();

}  // namespace nimbrel::om
