/*
 * Provides viewers backed by offscreen windows, and a helper that creates and deletes OpenGL
 * contexts for them. CreateOffscreenViewer builds a viewer in two steps, construction and then
 * Init, which makes the window, sets its pixel format and creates the camera. A context is made on
 * the viewer's device context and handed over with put_hGLRC before MakeContextCurrent can work.
 * Redraw and the notifications count calls under a mutex, and the free functions read those counts
 * or set the redraw handler after checking that the viewer is of this class.
 */
#include "platform/objectmodel/Viewer.h"

#include <mutex>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Window.h"

namespace nimbrel::om {
namespace {

// Answered with the object's own address instead of an interface, so that AsImpl can get from an
// ISceneViewer to the class.
inline constexpr IID IID_OffscreenViewerImpl = MakeGuid("6A2E4F10-3C7B-4D8E-9F21-5B4A3C2D1E0F");

HWND MakeViewerWindow(int width, int height) {
  // The window class is registered on the first call only. The result is kept, so if registration
  // fails, later calls return null too.
  static const ATOM registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"NimbrelOffscreenViewer";
    return RegisterClassW(&wc);
  }();
  if (registered == 0) return nullptr;
  // A popup window has no frame or title bar, so the size asked for is the size of the drawable
  // area. Without WS_VISIBLE it starts hidden.
  return CreateWindowExW(0, u"NimbrelOffscreenViewer", u"viewer", WS_POPUP, 0, 0, width, height, nullptr,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

class OffscreenViewer final : public ISceneViewer, public IGlobeViewer, public IViewerVisibility, public IViewerMarker {
 public:
  NIMBREL_OM_UNKNOWN

  ~OffscreenViewer() {
    // Init may have failed before a window existed. The OpenGL context is left alone, since the
    // viewer does not own it.
    if (window_ != nullptr) DestroyWindow(window_);
  }

  void* Find(REFIID riid) {
    // IUnknown is answered through one fixed base, because COM compares objects by that pointer
    // and this class has four bases that each derive from IUnknown.
    if (riid == IID_IUnknown || riid == __uuidof(ISceneViewer) || riid == IID_DocumentViewer)
      return static_cast<ISceneViewer*>(this);
    if (riid == __uuidof(IGlobeViewer)) return static_cast<IGlobeViewer*>(this);
    if (riid == __uuidof(IViewerVisibility)) return static_cast<IViewerVisibility*>(this);
    if (riid == __uuidof(IViewerMarker)) return static_cast<IViewerMarker*>(this);
    // This must stay the unconverted this pointer: AsImpl casts the void pointer straight back to
    // OffscreenViewer, and an address of another base could be off.
    if (riid == IID_OffscreenViewerImpl) return this;
    return nullptr;
  }

  // Runs once, right after construction. On failure it leaves what it has made so far in the
  // members, and the caller's Release lets the destructor remove the window.
  HRESULT Init(int width, int height, int format, const char16_t* caption) {
    if (width <= 0 || height <= 0) return E_INVALIDARG;
    window_ = MakeViewerWindow(width, height);
    if (window_ == nullptr) return E_FAIL;
    dc_ = GetDC(window_);
    if (dc_ == nullptr) return E_FAIL;
    // Zero asks for a double-buffered RGBA format with 24 colour and 24 depth bits, of which
    // ChoosePixelFormat returns the nearest match. Another number is used as given.
    if (format == 0) {
      PIXELFORMATDESCRIPTOR pfd{};
      pfd.nSize = sizeof(pfd);
      pfd.nVersion = 1;
      pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
      pfd.iPixelType = PFD_TYPE_RGBA;
      pfd.cColorBits = 24;
      pfd.cDepthBits = 24;
      format = ChoosePixelFormat(dc_, &pfd);
    }
    // A failed ChoosePixelFormat returns 0 and ends here as well. The format has to be set before
    // a context can be created on this device context.
    if (format <= 0 || !SetPixelFormat(dc_, format, nullptr)) return E_FAIL;
    caption_ = caption != nullptr ? caption : u"";
    // The camera is created by its class id, so that class must be registered before a viewer is
    // made.
    HRESULT hr = PlinCreateInstance(CLSID_Camera, nullptr, CLSCTX_ALL, __uuidof(ICamera), camera_.put_void());
    if (FAILED(hr)) return hr;
    // The camera sees the whole window.
    camera_->put_Viewport(0, 0, width, height);
    return S_OK;
  }

  // ISceneViewer
  HRESULT get_Caption(BSTR* caption) override {
    if (caption == nullptr) return E_POINTER;
    *caption = SysAllocStringLen(caption_.data(), static_cast<UINT>(caption_.size()));
    return *caption != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_Caption(BSTR caption) override {
    // The length comes from the BSTR itself, so embedded null characters are kept; a null BSTR
    // means an empty caption.
    caption_ = caption != nullptr ? std::u16string(caption, SysStringLen(caption)) : std::u16string();
    return S_OK;
  }
  HRESULT get_Camera(ICamera** camera) override {
    if (camera == nullptr) return E_POINTER;
    camera_.CopyTo(camera);
    return S_OK;
  }
  HRESULT MakeContextCurrent() override {
    // wglMakeCurrent with a null context would release the thread's current one and report
    // success, so a missing context is refused first.
    if (context_ == nullptr) return E_FAIL;
    return wglMakeCurrent(dc_, context_) ? S_OK : E_FAIL;
  }
  HRESULT Redraw(VARIANT_BOOL) override {
    {
      // The lock covers only the count. The handler runs after it is released, because a handler
      // that asks for the viewer's info or invalidates it takes this same non-recursive mutex.
      std::lock_guard<std::mutex> lock(infoMutex_);
      ++info_.redraws;
    }
    // The handler's result becomes the result of Redraw; with no handler the request is just
    // counted.
    return handler_ ? handler_(this) : S_OK;
  }
  HRESULT get_hWnd(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = window_;
    return S_OK;
  }
  HRESULT get_hDC(HDC* dc) override {
    if (dc == nullptr) return E_POINTER;
    *dc = dc_;
    return S_OK;
  }
  HRESULT put_hGLRC(HGLRC context) override {
    context_ = context;
    return S_OK;
  }
  HRESULT get_hGLRC(HGLRC* context) override {
    if (context == nullptr) return E_POINTER;
    *context = context_;
    return S_OK;
  }
  HRESULT get_Frozen(VARIANT_BOOL* frozen) override {
    if (frozen == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(infoMutex_);
    *frozen = info_.frozen;
    return S_OK;
  }
  HRESULT put_Frozen(VARIANT_BOOL frozen) override {
    std::lock_guard<std::mutex> lock(infoMutex_);
    info_.frozen = frozen;
    return S_OK;
  }

  // IGlobeViewer
  HRESULT putref_Globe(IUnknown* globe) override {
    globe_ = globe;
    return S_OK;
  }
  HRESULT put_TargetDistance(double distance) override {
    distance_ = distance;
    return S_OK;
  }
  HRESULT put_ShowRose(VARIANT_BOOL on) override { return Put(rose_, on); }
  HRESULT get_ShowRose(VARIANT_BOOL* on) override { return Get(rose_, on); }
  HRESULT put_ShowPanel(VARIANT_BOOL on) override { return Put(panel_, on); }
  HRESULT get_ShowPanel(VARIANT_BOOL* on) override { return Get(panel_, on); }
  HRESULT Invalidate() override {
    std::lock_guard<std::mutex> lock(infoMutex_);
    ++info_.invalidations;
    return S_OK;
  }
  HRESULT OnAllTilesLoaded() override {
    std::lock_guard<std::mutex> lock(infoMutex_);
    ++info_.allTilesLoaded;
    return S_OK;
  }

  // IViewerVisibility
  HRESULT get_Visible(VARIANT_BOOL* visible) override {
    if (visible == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(infoMutex_);
    *visible = info_.visible;
    return S_OK;
  }
  HRESULT put_Visible(VARIANT_BOOL visible) override {
    std::lock_guard<std::mutex> lock(infoMutex_);
    info_.visible = visible;
    return S_OK;
  }

  // IViewerMarker
  HRESULT SetMarker(double x, double y, double z, VARIANT_BOOL shown) override {
    // The three coordinates and the flag change under one lock, so GetMarker cannot return a mix
    // of two markers.
    std::lock_guard<std::mutex> lock(infoMutex_);
    marker_[0] = x, marker_[1] = y, marker_[2] = z;
    markerShown_ = shown;
    return S_OK;
  }
  HRESULT GetMarker(double* first, double* second, double* xyz, VARIANT_BOOL* shown) override {
    if (first == nullptr || second == nullptr || xyz == nullptr || shown == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(infoMutex_);
    *first = *second = 0;
    for (int i = 0; i < 3; ++i) xyz[i] = marker_[i];
    *shown = markerShown_;
    return S_OK;
  }

  // Returns a copy taken under the lock, so the counters and flags belong to one moment. The
  // window handle is filled in here because info_ itself does not carry it.
  OffscreenViewerInfo Info() const {
    std::lock_guard<std::mutex> lock(infoMutex_);
    OffscreenViewerInfo info = info_;
    info.window = window_;
    return info;
  }
  // The handler is not covered by infoMutex_, so set it before another thread can call Redraw.
  void SetHandler(std::function<HRESULT(ISceneViewer*)> handler) { handler_ = std::move(handler); }

 private:
  HWND window_ = nullptr;
  HDC dc_ = nullptr;
  HGLRC context_ = nullptr;
  std::u16string caption_;
  Ref<ICamera> camera_;
  Ref<IUnknown> globe_;
  double distance_ = 0;
  // The engine's background thread invalidates and redraws the viewer while the host reads its
  // counters.
  mutable std::mutex infoMutex_;
  OffscreenViewerInfo info_;
  std::function<HRESULT(ISceneViewer*)> handler_;
  VARIANT_BOOL rose_ = 0, panel_ = 0;
  double marker_[3] = {0, 0, 0};
  VARIANT_BOOL markerShown_ = 0;

  // Shared by the rose and panel setters; the flag is passed by reference, so the lock is taken
  // before the member is touched.
  HRESULT Put(VARIANT_BOOL& flag, VARIANT_BOOL on) {
    std::lock_guard<std::mutex> lock(infoMutex_);
    flag = on;
    return S_OK;
  }
  HRESULT Get(const VARIANT_BOOL& flag, VARIANT_BOOL* on) const {
    if (on == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(infoMutex_);
    *on = flag;
    return S_OK;
  }
};

// Returns the implementation behind a viewer, or null for a null viewer or one of another class.
// The pointer is borrowed: the reference gained from QueryInterface is given back, so it is valid
// only while the caller keeps the viewer.
OffscreenViewer* AsImpl(ISceneViewer* viewer) {
  if (viewer == nullptr) return nullptr;
  void* impl = nullptr;
  if (FAILED(viewer->QueryInterface(IID_OffscreenViewerImpl, &impl)) || impl == nullptr) return nullptr;
  auto* v = static_cast<OffscreenViewer*>(impl);
  static_cast<ISceneViewer*>(v)->Release();  // the caller holds the viewer
  return v;
}

class GlContextHelper final : public IGlContextHelper {
 public:
  NIMBREL_OM_UNKNOWN

  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IGlContextHelper)) return static_cast<IGlContextHelper*>(this);
    return nullptr;
  }

  HRESULT CreateContext(HDC dc, HGLRC* context, LONG* pixelFormat, VARIANT_BOOL* first) override {
    if (context == nullptr || pixelFormat == nullptr || first == nullptr) return E_POINTER;
    *context = nullptr;
    *first = VARIANT_FALSE;
    const int format = GetPixelFormat(dc);
    if (format == 0) return E_INVALIDARG;
    // Ties later contexts to the first one's format, which sharing lists between them depends on.
    // If the first call passes 0 on a device context of format 7, it gets 7 back; passing that 7
    // on a device context of format 9 is then refused.
    if (*pixelFormat != 0 && *pixelFormat != format) return E_INVALIDARG;
    HGLRC made = wglCreateContext(dc);
    // The error is read at once, before another call can replace it. *pixelFormat is still
    // unchanged here, so after a failed first attempt the next one again counts as the first.
    if (made == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    *context = made;
    if (*pixelFormat == 0) {
      *pixelFormat = format;
      *first = VARIANT_TRUE;
    }
    return S_OK;
  }

  HRESULT DeleteContext(HGLRC context) override {
    if (context == nullptr) return S_FALSE;
    // Unbinds the context if it is current on this thread. One that is current on another thread
    // is not unbound here.
    if (wglGetCurrentContext() == context) wglMakeCurrent(nullptr, nullptr);
    return wglDeleteContext(context) ? S_OK : E_FAIL;
  }
};

}  // namespace

HRESULT CreateOffscreenViewer(int width, int height, int pixelFormat, const char16_t* caption,
                              ISceneViewer** viewer) {
  if (viewer == nullptr) return E_POINTER;
  *viewer = nullptr;
  auto* made = new (std::nothrow) OffscreenViewer();
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->Init(width, height, pixelFormat, caption);
  if (FAILED(hr)) {
    // Drops the only reference, which destroys the half-built viewer and its window, while *viewer
    // stays null.
    static_cast<ISceneViewer*>(made)->Release();
    return hr;
  }
  *viewer = made;
  return S_OK;
}

bool GetOffscreenViewerInfo(ISceneViewer* viewer, OffscreenViewerInfo* info) {
  OffscreenViewer* v = AsImpl(viewer);
  if (v == nullptr || info == nullptr) return false;
  *info = v->Info();
  return true;
}

// The handler replaces an earlier one, and an empty one returns Redraw to counting only. It
// receives the viewer as its argument; capturing a counted reference instead would keep the viewer
// alive through its own member.
bool SetOffscreenViewerRedrawHandler(ISceneViewer* viewer, std::function<HRESULT(ISceneViewer*)> handler) {
  OffscreenViewer* v = AsImpl(viewer);
  if (v == nullptr) return false;
  v->SetHandler(std::move(handler));
  return true;
}

void RegisterViewerClasses() {
  static std::once_flag once;
  // Runs once per process, so repeated calls do not register the classes again.
  std::call_once(once, [] {
    RegisterCameraClasses();
    RegisterCreatable<GlContextHelper>(CLSID_GlContextHelper);
    // A viewer made by class id has a 256 x 256 window.
    nimbrel::com::RegisterClassCreator(CLSID_OffscreenViewer, [](IUnknown* outer, REFIID iid, void** ppv) {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      if (outer != nullptr) return CLASS_E_NOAGGREGATION;
      ISceneViewer* viewer = nullptr;
      HRESULT hr = CreateOffscreenViewer(256, 256, 0, u"Viewer", &viewer);
      if (FAILED(hr)) return hr;
      // QueryInterface adds the reference the caller receives, and the Release after it drops the
      // one from creation. If the viewer lacks the requested interface, that Release destroys it
      // and its window.
      hr = viewer->QueryInterface(iid, ppv);
      viewer->Release();
      return hr;
    });
  });
}

}  // namespace nimbrel::om
