// The scene graph's own cost, in one run:
// (1) GvContainer::Draw over 100 groups x 10 geodes x 10 drawables that do
//     nothing, against a plain loop calling the same drawables' Draw;
// (2) GvVertices::Draw of a 100,000-vertex container whose chords all need
//     7 points (the display's drawing a no-op), against copying the same
//     vertex array with memcpy.
// Prints each time and its ratio.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "overlays/GvContainer.h"
#include "overlays/GvVertices.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Registration.h"
#include "render/graphics/GCVertices.h"

namespace {

struct NoOp : IGvDrawable {
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == __uuidof(IGvDrawable)) {
      *ppv = static_cast<IGvDrawable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Draw(IUnknown*) override { return S_OK; }
};

#define UNUSED_SLOT(n) \
  virtual HRESULT Slot##n() { return E_NOTIMPL; }
// The display's private interface as far as its container drawing (slot 32), which does nothing.
struct NoOpDisplay : IUnknown {
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = static_cast<IUnknown*>(this);
    (void)riid;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  UNUSED_SLOT(3) UNUSED_SLOT(4) UNUSED_SLOT(5) UNUSED_SLOT(6) UNUSED_SLOT(7) UNUSED_SLOT(8) UNUSED_SLOT(9)
  UNUSED_SLOT(10) UNUSED_SLOT(11) UNUSED_SLOT(12) UNUSED_SLOT(13) UNUSED_SLOT(14) UNUSED_SLOT(15) UNUSED_SLOT(16)
  UNUSED_SLOT(17) UNUSED_SLOT(18) UNUSED_SLOT(19) UNUSED_SLOT(20) UNUSED_SLOT(21) UNUSED_SLOT(22) UNUSED_SLOT(23)
  UNUSED_SLOT(24) UNUSED_SLOT(25) UNUSED_SLOT(26) UNUSED_SLOT(27) UNUSED_SLOT(28) UNUSED_SLOT(29) UNUSED_SLOT(30)
  UNUSED_SLOT(31)
  virtual HRESULT DrawGraphicsWithNames(GCVertices* c) {
    sink = sink + c->count;
    return S_OK;
  }
  volatile int64_t sink = 0;
};

template <class F>
double BestSeconds(int repeats, F&& f) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  nimbrel::om::RegisterObjectModelClasses();
  NoOp drawable;
  NoOpDisplay display;

  // (1) The tree walk.
  auto* object = new GvContainer();
  IGvContainer* c = nullptr;
  object->InternalQueryInterface(__uuidof(IGvContainer), reinterpret_cast<void**>(&c));
  object->InternalRelease();
  c->Init(&display);
  std::vector<IGvDrawable*> flat;
  for (int g = 0; g < 100; ++g)
    for (int e = 0; e < 10; ++e) {
      const std::u16string path = u"/AfterDraw/g" + std::u16string(1, char16_t(u'A' + g % 26)) +
                                  std::u16string(1, char16_t(u'a' + g / 26)) + u"/e" +
                                  std::u16string(1, char16_t(u'0' + e));
      BSTR p = SysAllocStringLen(path.data(), UINT(path.size()));
      for (int d = 0; d < 10; ++d) {
        c->Add(p, &drawable);
        flat.push_back(&drawable);
      }
      SysFreeString(p);
    }
  BSTR after = SysAllocString(u"/AfterDraw");
  const int walks = 200;
  const double tree = BestSeconds(5, [&] {
    for (int i = 0; i < walks; ++i) c->Draw(after, &display);
  });
  IGvDrawable* volatile target = &drawable;
  const double loop = BestSeconds(5, [&] {
    for (int i = 0; i < walks; ++i)
      for (IGvDrawable* d : flat) (d == target ? target : d)->Draw(&display);
  });
  SysFreeString(after);
  c->Release();
  std::printf("scene graph draw, %zu drawables: %.3f ms, plain loop %.3f ms, ratio %.2f\n", flat.size(),
              tree * 1000 / walks, loop * 1000 / walks, tree / loop);

  // (2) Subdivision: alternate vertices a quarter of the way round the
  // equator apart and their opposite points, so that every chord needs 7.
  const int n = 100000;
  GCVertices v(n);
  v.count = n;
  for (int i = 0; i < n; ++i) {
    const double a = (i % 2 == 0 ? 0.0 : 3.0) + i * 1e-6;
    v.vertices[i] = GCVertex{};
    v.vertices[i].globe = WKSPointZ{std::cos(a), std::sin(a), 0.0};
  }
  v.SetSubdivisionFlag(-1);
  auto* node = new GvVertices();
  IGvVertices* nv = nullptr;
  node->InternalQueryInterface(__uuidof(IGvVertices), reinterpret_cast<void**>(&nv));
  node->InternalRelease();
  nv->putref_Vertices(&v);
  const double subdivide = BestSeconds(5, [&] { nv->Draw(&display); });
  std::vector<GCVertex> copy(static_cast<size_t>(n));
  const double memcpyTime = BestSeconds(5, [&] {
    std::memcpy(static_cast<void*>(copy.data()), v.vertices, sizeof(GCVertex) * size_t(n));
  });
  std::printf("vertex node draw, %d vertices, %lld drawn: %.3f ms, memcpy of the array %.3f ms, ratio %.1f\n", n,
              static_cast<long long>(display.sink) / 5, subdivide * 1000, memcpyTime * 1000, subdivide / memcpyTime);
  nv->Release();
  return 0;
}
