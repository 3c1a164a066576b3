#pragma once
// Progress and cancellation of long operations: a cancel tracker (asked
// whether to go on, holding a progressor and a 32-bit setting) and a step
// progressor (range, position, step and message). Both record what was set,
// and the tracker can be told to answer stop, so callers can be observed.
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

// Ours: the classes.
inline constexpr CLSID CLSID_CancelTracker = MakeGuid("6E3B9E31-5B5C-4C1E-9E7F-1D0E5C2A7B41");
inline constexpr CLSID CLSID_StepProgressor = MakeGuid("6E3B9E32-5B5C-4C1E-9E7F-1D0E5C2A7B41");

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
  virtual HRESULT get_MinRange(LONG* v) = 0;   // 8
  virtual HRESULT put_MinRange(LONG v) = 0;    // 9
  virtual HRESULT get_MaxRange(LONG* v) = 0;   // 10
  virtual HRESULT put_MaxRange(LONG v) = 0;    // 11
  virtual HRESULT get_StepValue(LONG* v) = 0;  // 12
  virtual HRESULT put_StepValue(LONG v) = 0;   // 13
  virtual HRESULT get_Position(LONG* v) = 0;   // 14
  virtual HRESULT put_Position(LONG v) = 0;    // 15
  // 16 (ours): how many times the maximum and the position were put.
  virtual HRESULT GetPutCounts(LONG* maxPuts, LONG* positionPuts) = 0;
};

struct ITrackCancel : IUnknown {
  NIMBREL_IID("6E3B9E33-5B5C-4C1E-9E7F-1D0E5C2A7B41")  // ours
  virtual HRESULT Cancel() = 0;  // 3: from now on Continue answers false
  virtual HRESULT Reset() = 0;   // 4: answers true again
  virtual HRESULT put_CheckTime(LONG value) = 0;   // 5: the 32-bit setting
  virtual HRESULT get_CheckTime(LONG* value) = 0;  // 6
  virtual HRESULT putref_Progressor(IUnknown* progressor) = 0;  // 7
  virtual HRESULT get_Progressor(IUnknown** progressor) = 0;    // 8 (null when none)
  virtual HRESULT Continue(VARIANT_BOOL* goOn) = 0;             // 9
  // 10 (ours): Continue answers false from its count-th call on (0: never
  // by count); the number of Continue calls so far.
  virtual HRESULT put_StopAfter(LONG count) = 0;
  virtual HRESULT get_ContinueCount(LONG* count) = 0;  // 11
};

namespace nimbrel::om {

HRESULT CreateCancelTracker(ITrackCancel** out);
HRESULT CreateStepProgressor(IStepProgressor** out);
void RegisterProgressClasses();

}  // namespace nimbrel::om
