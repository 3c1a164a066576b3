/*
 * Keeps a globe animation in memory as COM objects and moves it to and from a stream. An Animation
 * owns one Environment, the play settings, and one Sequences, an ordered list of names; callers
 * change these through the pointers its getters hand out. Saving writes a version number and then
 * lets each part write its own versioned form, and loading reads the same order back. Each Load
 * fills temporaries first and replaces the members after the last read has succeeded.
 * RegisterAnimationClasses must run before the three classes can be made by class id through the
 * registry.
 */
#include "platform/objectmodel/GlobeAnimation.h"

#include <cmath>
#include <mutex>

#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {
namespace {

// Both limits are applied when a name is added and again when a stream is read, so a list built
// through Add can be loaded back. In Load they are tested before memory is reserved for the names.
constexpr uint32_t kMaxSequences = 100000;
constexpr uint32_t kMaxNameUnits = 4096;

// One play-settings object behind three interfaces. Its setters and Load apply the same numeric
// checks, so duration stays finite and not negative, and both range ends stay finite.
class Environment final : public IAnimationEnvironment, public IStoredAnimationEnvironment, public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IAnimationEnvironment::kIID) return static_cast<IAnimationEnvironment*>(this);
    if (riid == IStoredAnimationEnvironment::kIID) return static_cast<IStoredAnimationEnvironment*>(this);
    // IPersist is the base of IPersistStream, so one pointer answers both ids.
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }

  HRESULT get_Duration(double* v) override { return v ? (*v = m_duration, S_OK) : E_POINTER; }
  HRESULT put_Duration(double v) override {
    // Rejects NaN, infinities and negative lengths and keeps the old value; zero is accepted.
    if (!std::isfinite(v) || v < 0) return E_INVALIDARG;
    m_duration = v;
    return S_OK;
  }
  HRESULT get_Loop(VARIANT_BOOL* v) override { return v ? (*v = m_loop, S_OK) : E_POINTER; }
  // Any nonzero input is stored as VARIANT_TRUE, which is -1, so a caller passing 1 reads back -1.
  HRESULT put_Loop(VARIANT_BOOL v) override { return m_loop = v ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_Range(double* a, double* b) override {
    if (!a || !b) return E_POINTER;
    *a = m_start, *b = m_end;
    return S_OK;
  }
  HRESULT put_Range(double a, double b) override {
    // Only finiteness is tested; the order is not, so a range of 1 to 0 is stored as given.
    if (!std::isfinite(a) || !std::isfinite(b)) return E_INVALIDARG;
    m_start = a, m_end = b;
    return S_OK;
  }
  HRESULT get_Reverse(VARIANT_BOOL* v) override { return v ? (*v = m_reverse, S_OK) : E_POINTER; }
  HRESULT put_Reverse(VARIANT_BOOL v) override { return m_reverse = v ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_RepeatCount(LONG* v) override { return v ? (*v = m_repeat, S_OK) : E_POINTER; }
  HRESULT put_RepeatCount(LONG v) override { return m_repeat = v, S_OK; }

  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_AnimationEnvironment, S_OK) : E_POINTER; }
  // S_OK means "changed since the last save", so a container that asks is told to save every time.
  HRESULT IsDirty() override { return S_OK; }
  // Writes the fields one after another; after the first failure the remaining writes are skipped
  // and that error is returned. The order is the stream format, so Load has to match it step by
  // step.
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    HRESULT hr = PlinStreamWrite(s, static_cast<uint16_t>(1));
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m_duration);
    // Stored as one byte, 1 or 0, rather than as the two-byte VARIANT_BOOL.
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint8_t>(m_loop != 0));
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m_start);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m_end);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint8_t>(m_reverse != 0));
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<int32_t>(m_repeat));
    return hr;
  }
  // Reads into locals and assigns the members at the end, so a short stream, another version or a
  // bad number leaves the current settings as they were.
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    double duration = 0, start = 0, end = 0;
    uint8_t loop = 0, reverse = 0;
    int32_t repeat = 0;
    HRESULT hr = PlinStreamRead(s, &version);
    if (SUCCEEDED(hr) && version != 1) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &duration);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &loop);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &start);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &end);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &reverse);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &repeat);
    if (FAILED(hr)) return hr;
    // The same limits as put_Duration and put_Range, since the stream bypasses those setters.
    if (!std::isfinite(duration) || duration < 0 || !std::isfinite(start) || !std::isfinite(end)) return E_FAIL;
    m_duration = duration, m_start = start, m_end = end, m_repeat = repeat;
    m_loop = loop ? VARIANT_TRUE : VARIANT_FALSE;
    m_reverse = reverse ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // Exact size in the order Save writes: version, duration, loop, start, end, reverse, repeat
    // count, 32 bytes in total.
    size->QuadPart = 2 + 8 + 1 + 8 + 8 + 1 + 4;
    return S_OK;
  }

 private:
  double m_duration = 10, m_start = 0, m_end = 1;
  VARIANT_BOOL m_loop = VARIANT_FALSE, m_reverse = VARIANT_FALSE;
  LONG m_repeat = 1;
};

class Sequences final : public IAnimationSequences, public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IAnimationSequences::kIID) return static_cast<IAnimationSequences*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT get_Count(LONG* n) override { return n ? (*n = static_cast<LONG>(m_names.size()), S_OK) : E_POINTER; }
  HRESULT get_Name(LONG i, BSTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    // The sign is tested before the cast; a negative index would otherwise turn into a huge
    // size_t. With three names, 0 to 2 are valid.
    if (i < 0 || static_cast<size_t>(i) >= m_names.size()) return E_INVALIDARG;
    *name = SysAllocString(m_names[static_cast<size_t>(i)].c_str());
    return S_OK;
  }
  HRESULT Add(BSTR name) override {
    if (m_names.size() >= kMaxSequences) return E_FAIL;
    // A null BSTR counts as an empty name. SysStringLen gives the stored length, so characters
    // after an embedded null are kept.
    std::u16string n = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
    if (n.size() > kMaxNameUnits) return E_INVALIDARG;
    m_names.push_back(std::move(n));
    return S_OK;
  }
  // The same reading as Load: the list is replaced, not extended, and stays unchanged on failure.
  HRESULT ReadSequences(IStream* s) override { return Load(s); }

  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_AnimationSequences, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    HRESULT hr = PlinStreamWrite(s, static_cast<uint16_t>(1));
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint32_t>(m_names.size()));
    for (const auto& n : m_names) {
      if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint32_t>(n.size()));
      // The length prefix counts UTF-16 units but the write counts bytes: "ab" is stored as the
      // number 2 followed by 4 bytes. An empty name is its zero length alone.
      if (SUCCEEDED(hr) && !n.empty()) hr = PlinStreamWrite(s, n.data(), static_cast<ULONG>(n.size() * 2));
    }
    return hr;
  }
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    uint32_t count = 0;
    HRESULT hr = PlinStreamRead(s, &version);
    if (SUCCEEDED(hr) && version != 1) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &count);
    if (SUCCEEDED(hr) && count > kMaxSequences) hr = E_FAIL;
    std::vector<std::u16string> names;
    // The condition tests hr first, so reading stops at the first error instead of running through
    // the remaining count.
    for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
      uint32_t units = 0;
      hr = PlinStreamRead(s, &units);
      if (SUCCEEDED(hr) && units > kMaxNameUnits) hr = E_FAIL;
      // The string is sized before the read because the units go straight into its buffer. After
      // an error it stays empty, so a rejected length reserves nothing.
      std::u16string name(SUCCEEDED(hr) ? units : 0, u' ');
      if (SUCCEEDED(hr) && units) hr = PlinStreamRead(s, name.data(), units * 2);
      if (SUCCEEDED(hr)) names.push_back(std::move(name));
    }
    if (FAILED(hr)) return hr;
    m_names = std::move(names);
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // Starts with 6 bytes for the version and the count; each name adds 4 plus two per unit. A
    // list holding just "ab" needs 6 + 4 + 4 = 14.
    ULONGLONG n = 6;
    for (const auto& name : m_names) n += 4 + name.size() * 2;
    size->QuadPart = n;
    return S_OK;
  }

 private:
  std::vector<std::u16string> m_names;
};

class Animation final : public IGlobeAnimationObject, public IPersistStream {
 public:
  // Both parts exist from construction on and Load swaps in complete ones, so the other methods
  // use them without a null check.
  Animation() : m_environment(new Environment, false), m_sequences(new Sequences, false) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IGlobeAnimationObject::kIID) return static_cast<IGlobeAnimationObject*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  // Hands out the live part with a reference added for the caller, so changes made through it show
  // in this animation. After a successful Load the animation holds a new part, and a pointer
  // fetched earlier still refers to the previous one.
  HRESULT get_Environment(IAnimationEnvironment** e) override {
    if (!e) return E_POINTER;
    *e = static_cast<IAnimationEnvironment*>(m_environment.get());
    (*e)->AddRef();
    return S_OK;
  }
  HRESULT get_Sequences(IAnimationSequences** s) override {
    if (!s) return E_POINTER;
    *s = static_cast<IAnimationSequences*>(m_sequences.get());
    (*s)->AddRef();
    return S_OK;
  }
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_GlobeAnimation, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_OK; }
  // Each part writes its own version after the animation's, so the three forms can change their
  // versions separately.
  HRESULT Save(IStream* s, BOOL clear) override {
    if (!s) return E_POINTER;
    HRESULT hr = PlinStreamWrite(s, static_cast<uint16_t>(1));
    if (SUCCEEDED(hr)) hr = m_environment->Save(s, clear);
    if (SUCCEEDED(hr)) hr = m_sequences->Save(s, clear);
    return hr;
  }
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    HRESULT hr = PlinStreamRead(s, &version);
    if (SUCCEEDED(hr) && version != 1) hr = E_FAIL;
    // Read into new parts, so that a damaged stream leaves the animation as it was.
    Ref<Environment> environment(new Environment, false);
    Ref<Sequences> sequences(new Sequences, false);
    // The parts are read in the order Save wrote them; neither has a length prefix, so the second
    // begins where the first stopped reading.
    if (SUCCEEDED(hr)) hr = environment->Load(s);
    if (SUCCEEDED(hr)) hr = sequences->Load(s);
    if (FAILED(hr)) return hr;
    m_environment = environment;
    m_sequences = sequences;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    ULARGE_INTEGER a{}, b{};
    m_environment->GetSizeMax(&a);
    m_sequences->GetSizeMax(&b);
    // A new animation with no sequences needs 2 + 32 + 6 = 40 bytes.
    size->QuadPart = 2 + a.QuadPart + b.QuadPart;
    return S_OK;
  }

 private:
  Ref<Environment> m_environment;
  Ref<Sequences> m_sequences;
};

}  // namespace

// call_once lets several callers ask for the registration, also from different threads, while the
// body runs a single time.
void RegisterAnimationClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<Animation>(CLSID_GlobeAnimation);
    RegisterCreatable<Environment>(CLSID_AnimationEnvironment);
    RegisterCreatable<Sequences>(CLSID_AnimationSequences);
  });
}

}  // namespace nimbrel::om
