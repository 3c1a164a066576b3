// The cost of the credits picture on llvmpipe: the frame time of a
// 1024 x 768 view of the whole globe with a picture overlay at position 0
// (its texture remade at every draw) beside the same frame without
// overlays, measured alternately in the same run; prints the ratio.
// Usage: bench_overlay [FRAMES] (default 40 of each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "display/Skyvane.h"
#include "overlays/GlobeOverlay.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/windows/Bitmaps.h"
#include "platform/windows/Registry.h"

namespace {

// A picture element anchored at the bottom right; its overlay holds the bitmap.
class Picture final : public IElement, public IPictureElement, public IPictureElementKind {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == __uuidof(IElement)) *ppv = static_cast<IElement*>(this);
    if (riid == __uuidof(IPictureElement)) *ppv = static_cast<IPictureElement*>(this);
    if (riid == __uuidof(IPictureElementKind)) *ppv = static_cast<IPictureElementKind*>(this);
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_Geometry(IUnknown** g) override {
    *g = nullptr;
    return S_OK;
  }
  HRESULT putref_Geometry(IUnknown*) override { return S_OK; }
  HRESULT get_Anchor(LONG* a) override {
    *a = 8;
    return S_OK;
  }
  HRESULT put_Anchor(LONG) override { return S_OK; }
  HRESULT get_PictureBitmap(HBITMAP* b) override {
    *b = nullptr;
    return S_OK;
  }
};

HBITMAP CreditsBitmap(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (b && bits)
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) static_cast<uint32_t*>(bits)[i] = 0xC0404040u + uint32_t(i % 97);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char pattern[] = "/tmp/nimbrel-overlay-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  nimbrel::om::RegisterObjectModelClasses();
  Skyvane* sky = new Skyvane();
  ISkyvane3* s = static_cast<ISkyvane3*>(sky);
  IGlobeObject* globe = nullptr;
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe));
  s->putref_Globe(globe);
  ISceneViewer* viewer = nullptr;
  if (FAILED(nimbrel::om::CreateOffscreenViewer(1024, 768, 0, u"overlay bench", &viewer))) return 1;
  s->AddViewer(viewer);
  s->putref_MainViewer(viewer);
  ICamera* camera = nullptr;
  viewer->get_Camera(&camera);
  auto frame = [&] {
    viewer->MakeContextCurrent();
    s->Redraw(camera);
    glFinish();
  };
  for (int i = 0; i < 200 && s->Redraw(camera) == S_FALSE; ++i) viewer->MakeContextCurrent();

  Picture picture;
  IGlobeOverlay* list = nullptr;
  sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IGlobeOverlay), reinterpret_cast<void**>(&list));
  list->putref_Overlay(0, static_cast<IElement*>(&picture));
  sky->OverlayEntry(0)->SetBitmap(CreditsBitmap(256, 64), 0);
  using Clock = std::chrono::steady_clock;
  // Medians of alternating frames: a loaded machine slows both alike.
  std::vector<double> withoutTimes, withTimes;
  for (int i = 0; i < frames; ++i) {
    for (const bool shown : {false, true}) {
      list->put_OverlayVisible(0, shown ? VARIANT_TRUE : VARIANT_FALSE);
      const auto t0 = Clock::now();
      frame();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (shown ? withTimes : withoutTimes).push_back(ms);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double without = median(withoutTimes), with = median(withTimes);
  std::printf("1024 x 768 frame without overlays (median): %.2f ms; with the credits picture (256 x 64, remade per draw): "
              "%.2f ms; ratio %.3f\n",
              without, with, without > 0 ? with / without : 0.0);
  list->Release();
  camera->Release();
  s->RemoveViewer(viewer);
  viewer->Release();
  sky->GetNonDelegatingUnknown()->Release();
  globe->Release();
  nimbrel::win::ResetRegistryForTests();
  std::filesystem::remove_all(folder);
  return 0;
}
