/*
 * Stores what a pick found so that callers can read it back: a set holding one list, a record for
 * one hit, and a node with a class, names and two depths. Values are kept as given, without range
 * checks. The set and the record pass their object references through Keep and GiveOut, which hold
 * the counting rules. Nothing here locks, so calls from several threads on one object must be
 * serialised outside.
 */
#include "platform/objectmodel/PickObjects.h"

#include <mutex>
#include <vector>

#include "platform/objectmodel/Geometry.h"

namespace nimbrel::om {
namespace {

// Keeps a counted reference and hands out another.
template <class I>
void Keep(I*& slot, I* value) {
  // Counting the new value first matters when slot and value are the same object: with one
  // reference left, 1 goes to 2 and back to 1, whereas releasing first would reach 0. A null value
  // just empties the slot, which is how the destructors use this.
  if (value != nullptr) value->AddRef();
  if (slot != nullptr) slot->Release();
  slot = value;
}
// The caller owns the reference it gets and must release it. An unset value is no error: out
// becomes null and the result is still S_OK.
template <class I>
HRESULT GiveOut(I* value, I** out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  if (value != nullptr) value->AddRef();
  return S_OK;
}

class HitSet final : public IHitSet {
 public:
  NIMBREL_OM_UNKNOWN
  ~HitSet() { Keep<IUnknown>(list_, nullptr); }
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IHitSet::kIID) return static_cast<IHitSet*>(this);
    return nullptr;
  }
  HRESULT putref_HitList(IUnknown* list) override {
    Keep(list_, list);
    return S_OK;
  }
  HRESULT get_HitList(IUnknown** list) override { return GiveOut(list_, list); }

 private:
  IUnknown* list_ = nullptr;
};

class HitRecord final : public IHitRecord, public IHitRecordId {
 public:
  NIMBREL_OM_UNKNOWN
  ~HitRecord() {
    Keep<IPoint>(point_, nullptr);
    Keep<IUnknown>(owner_, nullptr);
    Keep<IUnknown>(object_, nullptr);
  }
  void* Find(REFIID riid) {
    // IHitRecord and IHitRecordId are separate bases, so each id needs its own cast; IID_IUnknown
    // stays on the IHitRecord one.
    if (riid == IID_IUnknown || riid == IHitRecord::kIID) return static_cast<IHitRecord*>(this);
    if (riid == IHitRecordId::kIID) return static_cast<IHitRecordId*>(this);
    return nullptr;
  }
  HRESULT putref_Point(IPoint* point) override {
    Keep(point_, point);
    return S_OK;
  }
  HRESULT get_Point(IPoint** point) override { return GiveOut(point_, point); }
  HRESULT putref_Owner(IUnknown* owner) override {
    Keep(owner_, owner);
    return S_OK;
  }
  HRESULT get_Owner(IUnknown** owner) override { return GiveOut(owner_, owner); }
  HRESULT putref_Object(IUnknown* object) override {
    Keep(object_, object);
    return S_OK;
  }
  HRESULT get_Object(IUnknown** object) override { return GiveOut(object_, object); }
  HRESULT put_Distance(double distance) override {
    distance_ = distance;
    return S_OK;
  }
  HRESULT get_Distance(double* distance) override { return Get(distance_, distance); }
  HRESULT put_SecondDistance(double distance) override {
    second_ = distance;
    return S_OK;
  }
  HRESULT get_SecondDistance(double* distance) override { return Get(second_, distance); }
  HRESULT put_Depths(double minimum, double maximum) override {
    depths_[0] = minimum;
    depths_[1] = maximum;
    return S_OK;
  }
  HRESULT get_Depths(double* minimum, double* maximum) override {
    // Both pointers are checked before either is written, so a failed call changes neither.
    if (minimum == nullptr || maximum == nullptr) return E_POINTER;
    *minimum = depths_[0];
    *maximum = depths_[1];
    return S_OK;
  }
  HRESULT put_Resolved(VARIANT_BOOL resolved) override {
    resolved_ = resolved;
    return S_OK;
  }
  HRESULT get_Resolved(VARIANT_BOOL* resolved) override {
    if (resolved == nullptr) return E_POINTER;
    *resolved = resolved_;
    return S_OK;
  }
  HRESULT put_ObjectId(LONG id) override {
    id_ = id;
    return S_OK;
  }
  HRESULT get_ObjectId(LONG* id) override {
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }

 private:
  static HRESULT Get(double v, double* out) {
    if (out == nullptr) return E_POINTER;
    *out = v;
    return S_OK;
  }
  IPoint* point_ = nullptr;
  IUnknown* owner_ = nullptr;
  IUnknown* object_ = nullptr;
  double distance_ = 0, second_ = 0;
  double depths_[2] = {0, 0};
  VARIANT_BOOL resolved_ = VARIANT_FALSE;
  LONG id_ = -1;
};

class PickClassHitNode final : public IPickClassHitNode {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IPickClassHitNode::kIID) return static_cast<IPickClassHitNode*>(this);
    return nullptr;
  }
  HRESULT put_PickClass(LONG pickClass) override {
    // Kept apart from names_, so the count and the indices leave it out: after put_PickClass(3)
    // and AddName(8), get_NameCount gives 1 and get_Name(0) gives 8.
    class_ = pickClass;
    return S_OK;
  }
  HRESULT get_PickClass(LONG* pickClass) override { return Get(class_, pickClass); }
  HRESULT get_NameCount(LONG* count) override { return Get(static_cast<LONG>(names_.size()), count); }
  HRESULT AddName(LONG name) override {
    names_.push_back(name);
    return S_OK;
  }
  HRESULT get_Name(LONG index, LONG* name) override {
    if (name == nullptr) return E_POINTER;
    // With two names, indices 0 and 1 pass, while -1 and 2 are refused and the caller's variable
    // is left as it was.
    if (index < 0 || size_t(index) >= names_.size()) return E_INVALIDARG;
    *name = names_[size_t(index)];
    return S_OK;
  }
  HRESULT put_MinDepth(double depth) override {
    depths_[0] = depth;
    return S_OK;
  }
  HRESULT get_MinDepth(double* depth) override { return Get(depths_[0], depth); }
  HRESULT put_MaxDepth(double depth) override {
    depths_[1] = depth;
    return S_OK;
  }
  HRESULT get_MaxDepth(double* depth) override { return Get(depths_[1], depth); }

 private:
  template <class T>
  static HRESULT Get(T v, T* out) {
    if (out == nullptr) return E_POINTER;
    *out = v;
    return S_OK;
  }
  LONG class_ = -1;
  std::vector<LONG> names_;
  double depths_[2] = {0, 0};
};

}  // namespace

void RegisterPickObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<HitSet>(CLSID_HitSet);
    RegisterCreatable<HitRecord>(CLSID_HitRecord);
    RegisterCreatable<PickClassHitNode>(CLSID_PickClassHitNode);
  });
}

}  // namespace nimbrel::om
