// The property set class and the persisted form of VARIANT values.
#include "platform/objectmodel/PropertySet.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Persist.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/plinthos/LoadDepth.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/plinthos/String.h"

namespace nimbrel::om {
namespace {

// Upper limit for counts read from a stream: units of a string, elements of an array, members of a
// set. It is tested before the count is used to allocate or loop, and at two bytes a unit the
// largest string is 33,554,432 bytes, which still fits a ULONG.
constexpr uint32_t kMaxCount = 1u << 24;

// Size in bytes of a fixed-size value of type vt, 0 for the others.
size_t FixedSize(VARTYPE vt) {
  // The result 0 doubles as "not a plain block of bytes": callers then switch on the type. Types
  // listed here are written, read and (except VT_BOOL) compared as raw bytes, so a type that owns
  // memory or a reference must stay out.
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    default: return 0;
  }
}

// Null and empty strings stay distinct: null writes only the marker 0xFFFFFFFF, empty writes the
// count 0 and no units. The text "ab" writes the count 2 and then 4 bytes.
bool WriteBstr(IStream* s, BSTR b) {
  if (b == nullptr) return io::Write<uint32_t>(s, 0xFFFFFFFFu);
  const UINT n = SysStringLen(b);
  return io::Write<uint32_t>(s, n) && io::WriteBytes(s, b, n * static_cast<ULONG>(sizeof(OLECHAR)));
}
HRESULT ReadBstr(IStream* s, BSTR* out) {
  *out = nullptr;
  uint32_t n = 0;
  if (!io::Read(s, n)) return STG_E_READFAULT;
  // The null marker must be tested before the limit, since it is itself larger than kMaxCount and
  // would otherwise be refused.
  if (n == 0xFFFFFFFFu) return S_OK;
  if (n > kMaxCount) return E_FAIL;
  std::u16string text(n, u'\0');
  if (!io::ReadBytes(s, text.data(), n * static_cast<ULONG>(sizeof(OLECHAR)))) return STG_E_READFAULT;
  *out = SysAllocStringLen(text.data(), n);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// One value of element type vt at p (the value part of a VARIANT, or an
// element of an array).
HRESULT WriteValue(IStream* s, VARTYPE vt, const void* p) {
  // p points at the value itself, not at a VARIANT around it, so the same code serves single
  // values and array elements. For VT_VARIANT elements the call goes back to
  // WritePersistedVariant, which writes a type tag for each element.
  if (const size_t n = FixedSize(vt)) return io::WriteBytes(s, p, static_cast<ULONG>(n)) ? S_OK : STG_E_WRITEFAULT;
  switch (vt) {
    case VT_BSTR: return WriteBstr(s, *static_cast<BSTR const*>(p)) ? S_OK : STG_E_WRITEFAULT;
    case VT_UNKNOWN:
    case VT_DISPATCH: return SaveObject(s, *static_cast<IUnknown* const*>(p));
    case VT_VARIANT: return WritePersistedVariant(s, *static_cast<const VARIANT*>(p));
    case VT_DECIMAL: return io::WriteBytes(s, p, sizeof(DECIMAL)) ? S_OK : STG_E_WRITEFAULT;
    default: return E_INVALIDARG;
  }
}

// Counterpart of WriteValue, with the same cases. On success the slot at p owns the string, object
// or nested value. The slot is overwritten without being cleared, so it must hold nothing that
// needs releasing beforehand.
HRESULT ReadValue(IStream* s, VARTYPE vt, void* p) {
  if (const size_t n = FixedSize(vt)) return io::ReadBytes(s, p, static_cast<ULONG>(n)) ? S_OK : STG_E_READFAULT;
  switch (vt) {
    case VT_BSTR: return ReadBstr(s, static_cast<BSTR*>(p));
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* obj = nullptr;
      const HRESULT hr = LoadObject(s, vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, reinterpret_cast<void**>(&obj));
      // The slot is assigned only after success, so a failed load leaves it as the caller prepared
      // it.
      if (FAILED(hr)) return hr;
      *static_cast<IUnknown**>(p) = obj;
      return S_OK;
    }
    case VT_VARIANT: return ReadPersistedVariant(s, static_cast<VARIANT*>(p));
    case VT_DECIMAL: return io::ReadBytes(s, p, sizeof(DECIMAL)) ? S_OK : STG_E_READFAULT;
    default: return E_FAIL;
  }
}

// Must agree with the cases of WriteValue and ReadValue. VT_VARIANT passes here because it is a
// valid array element; as the type of a single value, the callers treat it separately.
bool ElementTypeSupported(VARTYPE vt) {
  return FixedSize(vt) != 0 || vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH || vt == VT_VARIANT ||
         vt == VT_DECIMAL;
}

// A one-dimensional array's bounds.
bool Bounds(SAFEARRAY* sa, LONG& lo, ULONG& count) {
  // Only one dimension is accepted, so rgsabound[0] is the whole description of the array. lo and
  // count are left untouched when the result is false.
  if (sa == nullptr || SafeArrayGetDim(sa) != 1) return false;
  lo = sa->rgsabound[0].lLbound;
  count = sa->rgsabound[0].cElements;
  return true;
}

// Works unit by unit, so the key has as many UTF-16 units as the name. Stored keys and looked-up
// names must both pass through here, or lookups would miss.
std::u16string Lower(std::u16string_view t) {
  std::u16string out(t);
  for (char16_t& c : out) c = PlinToLower(c);
  return out;
}

// Names from a list VARIANT (VT_ARRAY | VT_VARIANT of VT_BSTR, or VT_ARRAY | VT_BSTR).
HRESULT NamesOf(const VARIANT& list, std::vector<std::u16string>& names) {
  // A failure can leave names partly filled, so the list counts only when the result is a success.
  // A null BSTR becomes an empty name, and refusing empty names is left to the caller.
  names.clear();
  const VARTYPE elem = list.vt & ~VT_ARRAY;
  LONG lo = 0;
  ULONG n = 0;
  if (!(list.vt & VT_ARRAY) || (list.vt & VT_BYREF) || (elem != VT_VARIANT && elem != VT_BSTR) ||
      !Bounds(list.parray, lo, n))
    return E_INVALIDARG;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(list.parray, &data))) return E_FAIL;
  HRESULT hr = S_OK;
  for (ULONG i = 0; i < n && SUCCEEDED(hr); ++i) {
    BSTR b = nullptr;
    if (elem == VT_BSTR) {
      b = static_cast<BSTR*>(data)[i];
    } else {
      const VARIANT& v = static_cast<VARIANT*>(data)[i];
      // The error is recorded instead of returned, so that the loop ends and SafeArrayUnaccessData
      // below still balances the access call.
      if (v.vt != VT_BSTR) hr = E_INVALIDARG;
      b = v.bstrVal;
    }
    if (SUCCEEDED(hr)) names.emplace_back(b ? b : u"", b ? SysStringLen(b) : 0);
  }
  SafeArrayUnaccessData(list.parray);
  return hr;
}

// A VT_ARRAY | VT_VARIANT of n elements, each filled by fill(i, VARIANT*).
template <class F>
HRESULT MakeVariantList(ULONG n, VARIANT* out, F fill) {
  // SafeArrayCreateVector zeroes the elements, which makes each one VT_EMPTY. A fill that does
  // nothing thus yields VT_EMPTY, and after a failure SafeArrayDestroy can clear filled and
  // unfilled elements alike. out is written only on success; for n = 0 it gets an array without
  // elements, not a null one.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, n);
  if (sa == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  HRESULT hr = n == 0 ? S_OK : SafeArrayAccessData(sa, &data);
  for (ULONG i = 0; i < n && SUCCEEDED(hr); ++i) hr = fill(i, &static_cast<VARIANT*>(data)[i]);
  if (n != 0 && data != nullptr) SafeArrayUnaccessData(sa);
  if (FAILED(hr)) {
    SafeArrayDestroy(sa);
    return hr;
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = sa;
  return S_OK;
}

// VARIANT is a plain struct, so copying or destroying a Member neither copies nor releases what
// its value refers to. Exactly one Member may own a value, and it has to be cleared by hand before
// the Member goes away. key is always Lower(name).
struct Member {
  std::u16string name;
  std::u16string key;  // lower case
  VARIANT value;
};

// Keeps the members in a vector, searched linearly by key, which preserves their order. m_mutex
// guards the vector and is not recursive: FindMember expects the caller to hold it, whereas Set
// and Copy take it themselves and must not be called with it held. Names are never empty, because
// SetProperty, SetProperties and Load all refuse them.
class PropertySet final : public IPropertySet, public IPersistStream, public IClone {
 public:
  void* Find(REFIID riid) {
    // IUnknown is answered through one fixed base. Three bases derive from it, and IdentityOf can
    // compare objects by pointer only if the answer is the same each time.
    if (riid == IID_IUnknown || riid == IPropertySet::kIID) return static_cast<IPropertySet*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    if (riid == IClone::kIID) return static_cast<IClone*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN

  HRESULT get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *count = static_cast<LONG>(m_members.size());
    return S_OK;
  }
  HRESULT GetProperties(VARIANT names, VARIANT* values) override {
    if (values == nullptr) return E_POINTER;
    VariantInit(values);
    std::vector<std::u16string> list;
    HRESULT hr = NamesOf(names, list);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(m_mutex);
    return MakeVariantList(static_cast<ULONG>(list.size()), values, [&](ULONG i, VARIANT* v) -> HRESULT {
      const Member* m = FindMember(list[i]);
      // S_OK for a name that is not set leaves the element as VT_EMPTY, so the result keeps one
      // entry per requested name, in the order asked.
      return m ? VariantCopy(v, &m->value) : S_OK;
    });
  }
  HRESULT GetProperty(BSTR name, VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    std::lock_guard lock(m_mutex);
    const Member* m = FindMember(std::u16string_view(name ? name : u"", name ? SysStringLen(name) : 0));
    return m ? VariantCopy(value, &m->value) : E_FAIL;
  }
  HRESULT GetAllProperties(VARIANT* names, VARIANT* values) override {
    if (names == nullptr || values == nullptr) return E_POINTER;
    VariantInit(names);
    VariantInit(values);
    // Held across both lists, so that entry i of the names belongs to entry i of the values even
    // while other threads change the set.
    std::lock_guard lock(m_mutex);
    const ULONG n = static_cast<ULONG>(m_members.size());
    HRESULT hr = MakeVariantList(n, names, [&](ULONG i, VARIANT* v) -> HRESULT {
      v->bstrVal = SysAllocStringLen(m_members[i].name.data(), static_cast<UINT>(m_members[i].name.size()));
      if (v->bstrVal == nullptr) return E_OUTOFMEMORY;
      // The type is set only once the string exists; until then the element counts as VT_EMPTY
      // when the array is destroyed.
      v->vt = VT_BSTR;
      return S_OK;
    });
    if (SUCCEEDED(hr))
      hr = MakeVariantList(n, values, [&](ULONG i, VARIANT* v) { return VariantCopy(v, &m_members[i].value); });
    // Frees the name list when building the values failed, so the caller never receives one list
    // without the other. If the names themselves failed, this clears a VT_EMPTY and does nothing.
    if (FAILED(hr)) VariantClear(names);
    return hr;
  }
  HRESULT SetProperties(VARIANT names, VARIANT values) override {
    std::vector<std::u16string> list;
    HRESULT hr = NamesOf(names, list);
    if (FAILED(hr)) return hr;
    LONG lo = 0;
    ULONG n = 0;
    // The list shapes and all names are checked before the first Set, so a malformed call changes
    // nothing. Unlike the names, the values must come as VT_VARIANT elements, even if all are
    // strings.
    if (values.vt != (VT_ARRAY | VT_VARIANT) || !Bounds(values.parray, lo, n) || n != list.size()) return E_INVALIDARG;
    for (const auto& name : list)
      if (name.empty()) return E_INVALIDARG;
    void* data = nullptr;
    if (n > 0 && FAILED(SafeArrayAccessData(values.parray, &data))) return E_FAIL;
    // Each Set locks separately, so the call is not atomic: if copying a value fails, the earlier
    // ones stay set. With a repeated name the last value wins: names "a", "A" with values 1, 2
    // leave one member, spelled "a", holding 2.
    for (ULONG i = 0; i < n && SUCCEEDED(hr); ++i) hr = Set(list[i], static_cast<VARIANT*>(data)[i]);
    if (n > 0) SafeArrayUnaccessData(values.parray);
    return hr;
  }
  HRESULT SetProperty(BSTR name, VARIANT value) override {
    if (name == nullptr || SysStringLen(name) == 0) return E_INVALIDARG;
    return Set(std::u16string(name, SysStringLen(name)), value);
  }
  HRESULT RemoveProperty(BSTR name) override {
    const std::u16string key = Lower(std::u16string_view(name ? name : u"", name ? SysStringLen(name) : 0));
    std::lock_guard lock(m_mutex);
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
      if (it->key == key) {
        // Erasing a Member does not release its value, so it is cleared first.
        VariantClear(&it->value);
        m_members.erase(it);
        return S_OK;
      }
    }
    return S_FALSE;
  }
  HRESULT IsEqual(IPropertySet* other, VARIANT_BOOL* equal) override {
    if (equal == nullptr) return E_POINTER;
    *equal = VARIANT_FALSE;
    if (other == nullptr) return S_OK;
    VARIANT names, values;
    VariantInit(&names);
    VariantInit(&values);
    // Fetched before m_mutex is taken. other may be this very set, and its GetAllProperties locks
    // the same mutex.
    HRESULT hr = other->GetAllProperties(&names, &values);
    if (FAILED(hr)) return hr;
    std::vector<std::u16string> list;
    bool same = SUCCEEDED(NamesOf(names, list));
    void* data = nullptr;
    if (same && !list.empty()) same = SUCCEEDED(SafeArrayAccessData(values.parray, &data));
    if (same) {
      std::lock_guard lock(m_mutex);
      // Keys differ within a set, so equal counts plus a match for every name of the other set
      // prove that both hold the same names; no second pass the other way is needed.
      same = list.size() == m_members.size();
      for (size_t i = 0; same && i < list.size(); ++i) {
        const Member* m = FindMember(list[i]);
        same = m != nullptr && VariantsEqual(m->value, static_cast<VARIANT*>(data)[i]);
      }
    }
    if (data != nullptr) SafeArrayUnaccessData(values.parray);
    VariantClear(&names);
    VariantClear(&values);
    *equal = same ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  // ---- IPersistStream
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_PropertySet, S_OK) : E_POINTER; }
  // For IPersistStream, S_OK means "changed since the last save". No change flag is kept, so the
  // set always reports itself as needing a save.
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    // Copies, so that an object value saving itself can reach this set again.
    std::vector<Member> members = Copy();
    HRESULT hr = io::Write<uint16_t>(s, 1) && io::Write<uint32_t>(s, static_cast<uint32_t>(members.size()))
                     ? S_OK
                     : STG_E_WRITEFAULT;
    for (const Member& m : members) {
      if (FAILED(hr)) break;
      // The member name is a std::u16string, while WriteBstr takes its length from SysStringLen,
      // so a real BSTR is made for the call.
      BSTR name = SysAllocStringLen(m.name.data(), static_cast<UINT>(m.name.size()));
      hr = name == nullptr ? E_OUTOFMEMORY : WriteBstr(s, name) ? S_OK : STG_E_WRITEFAULT;
      SysFreeString(name);
      if (SUCCEEDED(hr)) hr = WritePersistedVariant(s, m.value);
    }
    Free(members);
    return hr;
  }
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    uint16_t version = 0;
    uint32_t n = 0;
    if (!io::Read(s, version) || !io::Read(s, n)) return STG_E_READFAULT;
    if (version != 1 || n > kMaxCount) return E_FAIL;
    // Members are collected here and moved into the set only after the whole stream has been read,
    // so a failed load leaves the existing contents as they were.
    std::vector<Member> members;
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < n && SUCCEEDED(hr); ++i) {
      BSTR name = nullptr;
      hr = ReadBstr(s, &name);
      // SysStringLen gives 0 for a null BSTR too, so this refuses both null and empty names.
      if (SUCCEEDED(hr) && SysStringLen(name) == 0) hr = E_FAIL;
      if (SUCCEEDED(hr)) {
        Member m{std::u16string(name, SysStringLen(name)), {}, {}};
        m.key = Lower(m.name);
        VariantInit(&m.value);
        hr = ReadPersistedVariant(s, &m.value);
        // Dropping m on failure releases nothing, and nothing needs it: ReadPersistedVariant
        // leaves the value VT_EMPTY when it fails.
        if (SUCCEEDED(hr)) members.push_back(std::move(m));
      }
      SysFreeString(name);
    }
    if (FAILED(hr)) {
      Free(members);
      return hr;
    }
    std::lock_guard lock(m_mutex);
    Free(m_members);
    m_members = std::move(members);
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    size->QuadPart = 65536;
    return S_OK;
  }

  // ---- IClone: values copied (VariantCopy: objects shared).
  HRESULT Clone(IClone** clone) override {
    if (clone == nullptr) return E_POINTER;
    auto* copy = new (std::nothrow) PropertySet();
    if (copy == nullptr) return E_OUTOFMEMORY;
    // No lock on the new object, which no other thread can know yet. The copied values now belong
    // to it and are freed by its destructor.
    copy->m_members = Copy();
    *clone = static_cast<IClone*>(copy);
    return S_OK;
  }
  HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
    if (equal == nullptr) return E_POINTER;
    Ref<IPropertySet> set = QueryAs<IPropertySet>(other);
    *equal = VARIANT_FALSE;
    // An object that has no IPropertySet is simply unequal, not an error. Otherwise the overload
    // for property sets decides.
    return set ? IsEqual(set.get(), equal) : S_OK;
  }

 private:
  ~PropertySet() { Free(m_members); }

  // The caller must hold m_mutex for as long as it uses the result, because adding or removing
  // members can move or destroy the one pointed to.
  const Member* FindMember(std::u16string_view name) const {
    const std::u16string key = Lower(name);
    for (const Member& m : m_members)
      if (m.key == key) return &m;
    return nullptr;
  }
  HRESULT Set(const std::u16string& name, const VARIANT& value) {
    VARIANT copy;
    VariantInit(&copy);
    // Copied before locking, so a failed copy leaves the set untouched. Below, the plain
    // assignment hands the copy over to the member, which is why it is not cleared here.
    HRESULT hr = VariantCopy(&copy, &value);
    if (FAILED(hr)) return hr;
    const std::u16string key = Lower(name);
    std::lock_guard lock(m_mutex);
    for (Member& m : m_members) {
      if (m.key == key) {
        // Replacing keeps the member's place and the spelling of its name: setting "SCALE" when
        // "Scale" exists changes only the value.
        VariantClear(&m.value);
        m.value = copy;
        return S_OK;
      }
    }
    m_members.push_back(Member{name, key, copy});
    return S_OK;
  }
  // Takes a snapshot under the lock. The caller owns the values: Save releases them with Free,
  // Clone keeps them as the members of the new set.
  std::vector<Member> Copy() {
    std::lock_guard lock(m_mutex);
    std::vector<Member> out;
    out.reserve(m_members.size());
    for (const Member& m : m_members) {
      Member c{m.name, m.key, {}};
      // VariantCopy clears its destination first, so that must be a valid VARIANT beforehand.
      VariantInit(&c.value);
      VariantCopy(&c.value, &m.value);
      out.push_back(std::move(c));
    }
    return out;
  }
  static void Free(std::vector<Member>& members) {
    for (Member& m : members) VariantClear(&m.value);
    members.clear();
  }

  std::mutex m_mutex;
  std::vector<Member> m_members;
};

}  // namespace

// Writes the type tag and then hands the value, or each array element, to WriteValue, which calls
// back here for VT_VARIANT elements. A VT_ARRAY | VT_I4 of three elements takes 2 + 4 + 4 + 12 =
// 22 bytes: tag, lower bound, count, elements. A failure can leave the part already written in the
// stream.
HRESULT WritePersistedVariant(IStream* s, const VARIANT& v) {
  if (s == nullptr) return E_POINTER;
  if (v.vt & VT_BYREF) return E_INVALIDARG;
  if (!io::Write<uint16_t>(s, v.vt)) return STG_E_WRITEFAULT;
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return S_OK;
  if (!(v.vt & VT_ARRAY)) {
    // A bare VT_VARIANT is no value (it exists only by reference or in arrays).
    if (!ElementTypeSupported(v.vt) || v.vt == VT_VARIANT) return E_INVALIDARG;
    // The members of the VARIANT union share one address, so llVal stands for any of them. A
    // DECIMAL lies over the whole VARIANT, type field included, and needs its own address.
    return WriteValue(s, v.vt, v.vt == VT_DECIMAL ? static_cast<const void*>(&v.decVal) : &v.llVal);
  }
  const VARTYPE elem = v.vt & ~VT_ARRAY;
  LONG lo = 0;
  ULONG n = 0;
  if (!ElementTypeSupported(elem) || !Bounds(v.parray, lo, n) || SafeArrayGetElemsize(v.parray) == 0)
    return E_INVALIDARG;
  if (!io::Write<int32_t>(s, lo) || !io::Write<uint32_t>(s, n)) return STG_E_WRITEFAULT;
  void* data = nullptr;
  if (n > 0 && FAILED(SafeArrayAccessData(v.parray, &data))) return E_FAIL;
  const ULONG size = SafeArrayGetElemsize(v.parray);
  HRESULT hr = S_OK;
  for (ULONG i = 0; i < n && SUCCEEDED(hr); ++i) hr = WriteValue(s, elem, static_cast<const BYTE*>(data) + i * size);
  if (n > 0) SafeArrayUnaccessData(v.parray);
  return hr;
}

HRESULT ReadPersistedVariant(IStream* s, VARIANT* v) {
  if (s == nullptr || v == nullptr) return E_POINTER;
  // v starts as VT_EMPTY and is assigned only on success, so a caller has nothing to clear after a
  // failure.
  VariantInit(v);
  uint16_t vt = 0;
  if (!io::Read(s, vt)) return STG_E_READFAULT;
  if (vt == VT_EMPTY || vt == VT_NULL) {
    v->vt = vt;
    return S_OK;
  }
  if (vt & VT_BYREF) return E_FAIL;
  // Lives until the call returns, so it also spans the recursive reads below, whether through a
  // nested VARIANT or through array elements.
  LoadDepthGuard depth;
  if (depth.TooDeep()) return STG_E_DOCFILECORRUPT;
  if (vt == VT_VARIANT) {
    // Not written by us (a bare VT_VARIANT is no value), but read whole: the
    // nested value, read into a VARIANT of its own, is the value.
    VARIANT nested;
    const HRESULT hr = ReadPersistedVariant(s, &nested);
    // A plain struct copy passes ownership to v, so nested must not be cleared.
    if (SUCCEEDED(hr)) *v = nested;
    return hr;
  }
  if (!(vt & VT_ARRAY)) {
    if (!ElementTypeSupported(vt)) return E_FAIL;
    VARIANT value;
    VariantInit(&value);
    const HRESULT hr = ReadValue(s, vt, vt == VT_DECIMAL ? static_cast<void*>(&value.decVal) : &value.llVal);
    if (FAILED(hr)) return hr;
    value.vt = vt;  // after the value: a DECIMAL overlaps the type field
    *v = value;
    return S_OK;
  }
  const VARTYPE elem = vt & ~VT_ARRAY;
  int32_t lo = 0;
  uint32_t n = 0;
  if (!ElementTypeSupported(elem)) return E_FAIL;
  if (!io::Read(s, lo) || !io::Read(s, n)) return STG_E_READFAULT;
  if (n > kMaxCount) return E_FAIL;
  // The new elements are zeroed, as ReadValue requires of its slots. If a later element fails,
  // SafeArrayDestroy releases the strings and objects already read and passes over the empty
  // slots.
  SAFEARRAY* sa = SafeArrayCreateVector(elem, lo, n);
  if (sa == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  HRESULT hr = n > 0 ? SafeArrayAccessData(sa, &data) : S_OK;
  const ULONG size = SafeArrayGetElemsize(sa);
  for (uint32_t i = 0; i < n && SUCCEEDED(hr); ++i) hr = ReadValue(s, elem, static_cast<BYTE*>(data) + i * size);
  if (n > 0 && data != nullptr) SafeArrayUnaccessData(sa);
  if (FAILED(hr)) {
    SafeArrayDestroy(sa);
    return hr;
  }
  v->vt = vt;
  v->parray = sa;
  return S_OK;
}

namespace {

// COM requires that an object answer IID_IUnknown with the same pointer every time, whereas its
// other interface pointers may differ. The reference is released before returning, so the result
// is good only for comparing while the caller's own pointer keeps the object alive.
IUnknown* IdentityOf(IUnknown* p) {
  if (p == nullptr) return nullptr;
  IUnknown* id = nullptr;
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id)))) return p;
  id->Release();
  return id;
}

bool ValuesEqual(VARTYPE vt, const void* a, const void* b) {
  if (const size_t n = FixedSize(vt)) {
    // Any nonzero VT_BOOL counts as true, so 1 equals -1. The other fixed-size types compare by
    // bits: 0.0 and -0.0 differ, and a NaN equals one with the same bits.
    if (vt == VT_BOOL) return (*static_cast<const VARIANT_BOOL*>(a) != 0) == (*static_cast<const VARIANT_BOOL*>(b) != 0);
    return std::memcmp(a, b, n) == 0;
  }
  switch (vt) {
    case VT_BSTR: {
      BSTR x = *static_cast<BSTR const*>(a), y = *static_cast<BSTR const*>(b);
      const UINT n = SysStringLen(x);
      // Null and empty strings are equal here, since both have length 0, although the persisted
      // form tells them apart.
      return n == SysStringLen(y) && (n == 0 || std::memcmp(x, y, n * sizeof(OLECHAR)) == 0);
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return IdentityOf(*static_cast<IUnknown* const*>(a)) == IdentityOf(*static_cast<IUnknown* const*>(b));
    case VT_VARIANT: return VariantsEqual(*static_cast<const VARIANT*>(a), *static_cast<const VARIANT*>(b));
    // Compares the representation, not the number: 1.0 and 1.00 have different scales and so are
    // unequal.
    case VT_DECIMAL: return std::memcmp(a, b, sizeof(DECIMAL)) == 0;
    default: return false;
  }
}

}  // namespace

bool VariantsEqual(const VARIANT& a, const VARIANT& b) {
  // No conversion takes place: a VT_I2 of 5 and a VT_I4 of 5 are unequal.
  if (a.vt != b.vt) return false;
  if (a.vt == VT_EMPTY || a.vt == VT_NULL) return true;
  // References are equal only if they point to the same address; what they point to is not
  // compared.
  if (a.vt & VT_BYREF) return a.byref == b.byref;
  if (!(a.vt & VT_ARRAY)) {
    if (a.vt == VT_DECIMAL) return std::memcmp(&a.decVal, &b.decVal, sizeof(DECIMAL)) == 0;
    return ValuesEqual(a.vt, &a.llVal, &b.llVal);
  }
  LONG la = 0, lb = 0;
  ULONG na = 0, nb = 0;
  // Null arrays and those with several dimensions are not compared by element: they are equal only
  // when both sides hold the same pointer.
  if (!Bounds(a.parray, la, na) || !Bounds(b.parray, lb, nb)) return a.parray == b.parray;
  if (la != lb || na != nb) return false;
  const VARTYPE elem = a.vt & ~VT_ARRAY;
  void* pa = nullptr;
  void* pb = nullptr;
  // Two empty arrays with equal type and bounds are equal, without any data access.
  if (na == 0) return true;
  if (FAILED(SafeArrayAccessData(a.parray, &pa))) return false;
  if (FAILED(SafeArrayAccessData(b.parray, &pb))) {
    SafeArrayUnaccessData(a.parray);
    return false;
  }
  const ULONG size = SafeArrayGetElemsize(a.parray);
  // Both arrays are stepped through with one element size, so it has to match before any element
  // is compared.
  bool same = size == SafeArrayGetElemsize(b.parray);
  for (ULONG i = 0; same && i < na; ++i)
    same = ValuesEqual(elem, static_cast<const BYTE*>(pa) + i * size, static_cast<const BYTE*>(pb) + i * size);
  SafeArrayUnaccessData(b.parray);
  SafeArrayUnaccessData(a.parray);
  return same;
}

void RegisterPropertySetClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<PropertySet>(CLSID_PropertySet); });
}

}  // namespace nimbrel::om
