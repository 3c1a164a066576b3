#pragma once
// Small stand-ins for the scene-graph tests: a drawable that logs its draws,
// an object that is no drawable, and a display whose container drawing
// (slot 32 of its private interface) records what it was handed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlays/GvInterfaces.h"
#include "platform/com/Bstr.h"
#include "render/graphics/GCVertices.h"

namespace scene_graph_test {

// A BSTR for the length of a statement.
struct Text {
  BSTR b;
  explicit Text(const std::u16string& s) : b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Text() { SysFreeString(b); }
  operator BSTR() const { return b; }
};

// Counts its references itself; lives on the test's stack.
template <class I>
struct StackObject : I {
  ULONG refs = 1;
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

struct LoggingDrawable : StackObject<IGvDrawable> {
  std::string name;
  std::vector<std::string>* log;
  IUnknown* seenContext = nullptr;
  HRESULT result = S_OK;
  LoggingDrawable(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == __uuidof(IGvDrawable)) {
      *ppv = static_cast<IGvDrawable*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Draw(IUnknown* context) override {
    seenContext = context;
    log->push_back(name);
    return result;
  }
};

// Answers IUnknown only.
struct NotDrawable : StackObject<IUnknown> {
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
};

// What slot 32 was handed: the container's records as they were during the
// draw.
struct DrawnContainer {
  GCVertices* container = nullptr;
  GCVertex* array = nullptr;
  int32_t count = 0;
  int32_t kind = 0;
  float width = 0;
  std::vector<WKSPointZ> positions;
  std::vector<int32_t> firstVertices;
};

#define NIMBREL_UNUSED_SLOT(n) \
  virtual HRESULT Slot##n() { return E_NOTIMPL; }

// The display's private interface as far as slot 32.
struct RecordingPriv : IUnknown {
  NIMBREL_UNUSED_SLOT(3) NIMBREL_UNUSED_SLOT(4) NIMBREL_UNUSED_SLOT(5) NIMBREL_UNUSED_SLOT(6)
  NIMBREL_UNUSED_SLOT(7) NIMBREL_UNUSED_SLOT(8) NIMBREL_UNUSED_SLOT(9) NIMBREL_UNUSED_SLOT(10)
  NIMBREL_UNUSED_SLOT(11) NIMBREL_UNUSED_SLOT(12) NIMBREL_UNUSED_SLOT(13) NIMBREL_UNUSED_SLOT(14)
  NIMBREL_UNUSED_SLOT(15) NIMBREL_UNUSED_SLOT(16) NIMBREL_UNUSED_SLOT(17) NIMBREL_UNUSED_SLOT(18)
  NIMBREL_UNUSED_SLOT(19) NIMBREL_UNUSED_SLOT(20) NIMBREL_UNUSED_SLOT(21) NIMBREL_UNUSED_SLOT(22)
  NIMBREL_UNUSED_SLOT(23) NIMBREL_UNUSED_SLOT(24) NIMBREL_UNUSED_SLOT(25) NIMBREL_UNUSED_SLOT(26)
  NIMBREL_UNUSED_SLOT(27) NIMBREL_UNUSED_SLOT(28) NIMBREL_UNUSED_SLOT(29) NIMBREL_UNUSED_SLOT(30)
  NIMBREL_UNUSED_SLOT(31)
  virtual HRESULT DrawGraphicsWithNames(GCVertices* container) = 0;  // 32
};
#undef NIMBREL_UNUSED_SLOT

// An object of one of the library's classes, as the interface (one reference).
template <class T, class I>
I* Make() {
  auto* object = new T();
  I* itf = nullptr;
  EXPECT_EQ(object->InternalQueryInterface(__uuidof(I), reinterpret_cast<void**>(&itf)), S_OK);
  object->InternalRelease();
  return itf;
}

inline constexpr IID kSkyvanePrivIid = MakeGuid("9F91B690-F938-4308-AE4F-EBC01D428FCD");

struct RecordingDisplay : RecordingPriv {
  ULONG refs = 1;
  std::vector<DrawnContainer> draws;
  HRESULT result = S_OK;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == kSkyvanePrivIid) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT DrawGraphicsWithNames(GCVertices* c) override {
    DrawnContainer d;
    d.container = c;
    d.array = c->vertices;
    d.count = c->count;
    d.kind = c->kind;
    d.width = c->PartCount() > 0 ? c->Part(0)->width : 0.0f;
    for (int32_t i = 0; i < c->count; ++i) d.positions.push_back(c->vertices[i].globe);
    for (int k = 0; k < c->PartCount(); ++k) d.firstVertices.push_back(c->Part(k)->firstVertex);
    draws.push_back(d);
    return result;
  }
};

}  // namespace scene_graph_test
