#pragma once
// What picks hand their callers: the hit set (the result of a locate or a
// selection, holding a hit list, which is the object model's array), the hit
// record (one hit or one selected item) and the pick-class hit node (one
// selection record written by a drawer other than the display). All are
// created by class id.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

struct IPoint;

inline constexpr CLSID CLSID_HitSet = MakeGuid("768D13F1-9A2D-11D4-B270-00508BCDDE28");
inline constexpr CLSID CLSID_HitRecord = MakeGuid("F7873923-9A19-11D4-B270-00508BCDDE28");
inline constexpr CLSID CLSID_PickClassHitNode = MakeGuid("62576A65-1335-4996-889C-F8B301CF97C1");

struct IHitSet : IUnknown {
  NIMBREL_IID("768D13F2-9A2D-11D4-B270-00508BCDDE28")
  virtual HRESULT putref_HitList(IUnknown* list) = 0;   // 3: attaches the list (counted)
  virtual HRESULT get_HitList(IUnknown** list) = 0;     // 4: the list, null when none
};

// One hit: what was hit, where, and how far from the observer. The setters
// take what they are given; the getters hand out counted references (null
// when unset).
struct IHitRecord : IUnknown {
  NIMBREL_IID("F7873924-9A19-11D4-B270-00508BCDDE28")
  virtual HRESULT putref_Point(IPoint* point) = 0;         // 3
  virtual HRESULT get_Point(IPoint** point) = 0;           // 4
  virtual HRESULT putref_Owner(IUnknown* owner) = 0;       // 5: the layer
  virtual HRESULT get_Owner(IUnknown** owner) = 0;         // 6
  virtual HRESULT putref_Object(IUnknown* object) = 0;     // 7: the feature or element
  virtual HRESULT get_Object(IUnknown** object) = 0;       // 8
  virtual HRESULT put_Distance(double distance) = 0;       // 9: from the observer along the view ray
  virtual HRESULT get_Distance(double* distance) = 0;      // 10
  virtual HRESULT put_SecondDistance(double distance) = 0; // 11
  virtual HRESULT get_SecondDistance(double* distance) = 0;  // 12 (ours)
  virtual HRESULT put_Depths(double minimum, double maximum) = 0;     // 13: window depths 0..1
  virtual HRESULT get_Depths(double* minimum, double* maximum) = 0;   // 14 (ours)
  virtual HRESULT put_Resolved(VARIANT_BOOL resolved) = 0;  // 15
  virtual HRESULT get_Resolved(VARIANT_BOOL* resolved) = 0; // 16
};

// The 32-bit object id of a selected item (the hit record's second face).
struct IHitRecordId : IUnknown {
  NIMBREL_IID("6D6CC1DC-3F51-42D4-9FD6-6324522B5CC6")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  virtual HRESULT put_ObjectId(LONG id) = 0;   // 17
  virtual HRESULT get_ObjectId(LONG* id) = 0;  // 18 (ours; -1 until set)
};

// A selection record of another drawer: its first name is the pick class,
// the further names are that drawer's; depths are window depths 0..1.
// Slots 5, 7, 8, 10 and 12 are ours: they let a host read the node back.
struct IPickClassHitNode : IUnknown {
  NIMBREL_IID("2489358E-AEA0-4FCF-853F-371563A2BB35")
  virtual HRESULT put_PickClass(LONG pickClass) = 0;         // 3
  virtual HRESULT get_PickClass(LONG* pickClass) = 0;        // 4
  virtual HRESULT get_NameCount(LONG* count) = 0;            // 5 (ours)
  virtual HRESULT AddName(LONG name) = 0;                    // 6
  virtual HRESULT get_Name(LONG index, LONG* name) = 0;      // 7 (ours): E_INVALIDARG out of range
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT put_MinDepth(double depth) = 0;            // 9
  virtual HRESULT get_MinDepth(double* depth) = 0;           // 10 (ours)
  virtual HRESULT put_MaxDepth(double depth) = 0;            // 11
  virtual HRESULT get_MaxDepth(double* depth) = 0;           // 12 (ours)
};

namespace nimbrel::om {
void RegisterPickObjectClasses();
}  // namespace nimbrel::om
