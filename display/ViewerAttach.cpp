// Viewer attach and detach of a Skyvane display: contexts that share lists
// with the first viewer's, the full view of a new viewer's camera, the main
// and camera viewers, and redraws of all viewers.
#include <cfenv>
#include <cmath>

#include "display/FireSkyvaneEvent.h"
#include "display/HostSlots.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "display/Skyvane.h"
#include "framework/SettingsKey.h"
#include "framework/SkyvaneEvents.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeAnimation.h"
#include "platform/objectmodel/GlobeDocumentParts.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/Wgl.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Registry.h"

namespace {

// AddViewer and RemoveViewer keep the viewer list, firstContext and pixelFormat in step: a context
// reported as the first sets the pair, later ones must fit it, and when the viewer at index 0
// leaves, the next one's context takes over. The list, mainViewer and cameraViewer each hold their
// own reference, so a leaving viewer is dropped from all three. Objects are mostly compared by COM
// identity, because two interface pointers to one object may differ. Redraws and the frozen flag
// walk the same list and skip null entries.
constexpr double kPi = 3.14159265358979323846;

// A non-null result carries a new reference that the caller must release; a null object or an
// unsupported interface gives null.
template <class I>
I* Query(IUnknown* p) {
  I* out = nullptr;
  if (p != nullptr) p->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out));
  return out;
}

// COM answers a query for IUnknown with the same pointer for the same object, which makes the
// result fit for comparison. Its reference is given back at once, so it must not be kept or
// released; the caller's own reference keeps the object alive.
IUnknown* Identity(IUnknown* p) {
  if (p == nullptr) return nullptr;
  IUnknown* id = nullptr;
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id))) || id == nullptr) return p;
  id->Release();
  return id;
}

// Two nulls count as the same object, a null and a non-null do not.
bool SameObject(IUnknown* a, IUnknown* b) { return a == b || (a != nullptr && Identity(a) == Identity(b)); }

// A full-view value: a text of at most 256 bytes ending with its NUL.
bool ReadFullViewValue(HKEY key, const char16_t* name, double* value) {
  String text;
  // When the read fails, the value is not written and the caller's default stands.
  if (!velmar::ReadRegistryText(key, name, &text, 256)) return false;
  *value = ParseLocaleDouble(text.c_str());
  return true;
}

IPoint* MakePoint(double x, double y, double z) {
  IPoint* point = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, __uuidof(IPoint),
                                reinterpret_cast<void**>(&point))) ||
      point == nullptr) {
    return nullptr;
  }
  point->PutCoords(x, y);
  point->put_Z(z);
  return point;
}

}  // namespace

HRESULT Skyvane::AddViewer(ISceneViewer* viewer) {
  // 1. Nothing to attach: only the engine start-up.
  if (viewer == nullptr) return StartEngine();

  // 2. The device context and its pixel format.
  HDC dc = nullptr;
  if (FAILED(viewer->get_hDC(&dc)) || dc == nullptr) return E_FAIL;
  const int format = GetPixelFormat(dc);
  // Format 0 means that the device context has no pixel format yet. Once the display has a format,
  // each further viewer must bring the same one, since contexts can share lists only when their
  // formats agree.
  if (format == 0 || (pixelFormat != 0 && format != pixelFormat)) return E_FAIL;

  // 3. A context that shares lists with the first viewer's.
  IGlContextHelper* helper = nullptr;
  HRESULT hr = PlinCreateInstance(CLSID_GlContextHelper, nullptr, CLSCTX_ALL, __uuidof(IGlContextHelper),
                                  reinterpret_cast<void**>(&helper));
  if (FAILED(hr) || helper == nullptr) return FAILED(hr) ? hr : E_FAIL;
  HGLRC context = nullptr;
  LONG format32 = pixelFormat;
  VARIANT_BOOL first = VARIANT_FALSE;
  hr = helper->CreateContext(dc, &context, &format32, &first);
  if (FAILED(hr)) {
    helper->Release();
    return hr;
  }
  // Only a first context sets the display's format and becomes the one that later contexts share
  // with.
  if (first == VARIANT_TRUE) {
    firstContext = context;
    pixelFormat = format32;
  } else if (!wglShareLists(firstContext, context)) {
    (void)GetLastError();
    // Not kept anywhere: delete it rather than leak it.
    helper->DeleteContext(context);
    helper->Release();
    return E_FAIL;
  }
  helper->Release();

  // 4. Attached.
  viewer->AddRef();
  // The reference taken just above belongs to this list entry; RemoveViewer gives it back.
  viewers.Add(viewer);

  // 5. Its context, the display hidden while it is set up, the frozen flag.
  viewer->put_hGLRC(context);
  put_Visible(VARIANT_FALSE);
  viewer->put_Frozen(viewersFrozen);

  // 6. The full view of its camera.
  ICamera* camera = nullptr;
  viewer->get_Camera(&camera);
  IGlobeCamera* globeCamera = Query<IGlobeCamera>(camera);
  if (camera != nullptr && globeCamera != nullptr) {
    camera->put_ViewValueA(-1.0);
    double fov = 30.0;
    camera->get_ViewFieldAngle(&fov);
    double latitude = 45.0, longitude = -50.0;
    // Fits the altitude to the field angle so that the default view spans the same extent. At 30
    // degrees the two tangents cancel and 19000 remains; at 60 degrees it is 19000 x 0.268 /
    // 0.577, about 8818.
    double altitude = 19000.0 * std::tan(15.0 * kPi / 180.0) / std::tan(fov / 2.0 * kPi / 180.0);
    HKEY key = nullptr;
    const String path = MapRegistryKeyPath(kSettingsKeyPath);
    // Each stored value replaces its default on its own, so a single one may be overridden while
    // the others stay as computed.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      ReadFullViewValue(key, u"FullViewLatitude", &latitude);
      ReadFullViewValue(key, u"FullViewLongitude", &longitude);
      ReadFullViewValue(key, u"FullViewAltitude", &altitude);
      RegCloseKey(key);
    }
    globeCamera->put_GlobeRadius(globeRadius);
    // A starting position on the negative x axis, looking at the origin; SetObserverLatLonAlt
    // below then places the observer. A point that could not be created is skipped, and the camera
    // keeps what it had.
    IPoint* observer = MakePoint(-3, 0, 0);
    IPoint* target = MakePoint(0, 0, 0);
    if (target != nullptr) camera->put_Target(target);
    if (observer != nullptr) camera->put_Observer(observer);
    camera->Apply();
    if (observer != nullptr) observer->Release();
    if (target != nullptr) target->Release();
    globeCamera->SetObserverLatLonAlt(latitude, longitude, altitude);
    camera->put_ViewValueA(-1.0);
    camera->put_ViewValueB(0.0);
    camera->Apply();
  }
  if (globeCamera != nullptr) globeCamera->Release();
  if (camera != nullptr) camera->Release();

  // 7. Tell the sinks.
  FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->OnViewerAdded(viewer); });

  // 8. The default GL state and the engine, with the viewer's context current.
  viewer->MakeContextCurrent();
  InitGLState();
  // A failed start does not undo the attachment: the viewer stays in the list, the remaining steps
  // run, and the caller gets the failure at the end.
  const HRESULT started = StartEngine();
  // In cooking mode the display stays hidden (the slot refuses showing).
  put_Visible(VARIANT_TRUE);

  // 9. The multi-LOD handler learns of the viewer.
  if (multiLODHandler != nullptr) multiLODHandler->InitFutures(viewer);

  // 10. The listener.
  if (listener != nullptr) {
    // The listener's operation 3 is told of each new viewer; the listener is
    // any object the host registered, known only by that slot.
    IUnknown* self = static_cast<ISkyvane3*>(this);
    CallHostSlot(listener, 3, self);
  }
  return started;
}

HRESULT Skyvane::RemoveViewer(ISceneViewer* viewer) {
  int index = -1;
  // The search compares plain pointers, so the viewer must be passed through the same interface
  // pointer that was attached.
  for (int i = 0; i < viewers.GetCount(); ++i) {
    if (viewers[i] == viewer) {
      index = i;
      break;
    }
  }
  if (viewer == nullptr || index < 0) return S_OK;

  HGLRC context = nullptr;
  if (SUCCEEDED(viewer->get_hGLRC(&context)) && context != nullptr) {
    IGlContextHelper* helper = nullptr;
    if (SUCCEEDED(PlinCreateInstance(CLSID_GlContextHelper, nullptr, CLSCTX_ALL, __uuidof(IGlContextHelper),
                                     reinterpret_cast<void**>(&helper))) &&
        helper != nullptr) {
      helper->DeleteContext(context);
      helper->Release();
    }
    // The viewer must not keep a handle to a context that has been deleted.
    viewer->put_hGLRC(nullptr);
  }

  ICamera* camera = nullptr;
  viewer->get_Camera(&camera);
  if (camera != nullptr) {
    // Cleared without a Release, as in putref_CameraViewer: no reference is given back for
    // currentCamera.
    if (SameObject(camera, currentCamera)) currentCamera = nullptr;
    camera->Release();
  }
  if (mainViewer != nullptr && SameObject(mainViewer, viewer)) {
    mainViewer->Release();
    mainViewer = nullptr;
  }
  if (cameraViewer != nullptr && SameObject(cameraViewer, viewer)) {
    cameraViewer->Release();
    cameraViewer = nullptr;
  }
  // With the last viewer gone, the next one attached may bring a different pixel format.
  if (viewers.GetCount() == 1) {
    firstContext = nullptr;
    pixelFormat = 0;
  }
  // The leaving viewer is still in the list, so its successor is at index 1: with A and B
  // attached, removing A makes B's context the one to share with. The animation is stopped before
  // the globe is let go, and the globe goes even when other viewers remain.
  if (index == 0) {
    if (viewers.GetCount() > 1) {
      HGLRC next = nullptr;
      if (viewers[1] != nullptr) viewers[1]->get_hGLRC(&next);
      firstContext = next;
    }
    if (IGlobeAnimationAccess* access = Query<IGlobeAnimationAccess>(globe)) {
      IUnknown* animation = nullptr;
      if (SUCCEEDED(access->get_AnimationObject(&animation)) && animation != nullptr) {
        if (IAnimationControl* control = Query<IAnimationControl>(animation)) {
          control->Stop();
          control->Release();
        }
        animation->Release();
      }
      access->Release();
    }
    putref_Globe(nullptr);
  }
  // Done only now because the counts tested above include the leaving viewer.
  viewers.RemoveAt(index);
  // The sinks find the viewer already out of the list, while the list's reference, released next,
  // still keeps the object alive for them.
  FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->OnViewerRemoved(viewer); });
  viewer->Release();
  return S_OK;
}

// No match also gives S_OK, with a null viewer, so callers must test the pointer. The comparison
// ignores case, the first match in list order wins, and the caller owns the returned reference.
HRESULT Skyvane::FindViewer(BSTR caption, ISceneViewer** viewer) {
  if (viewer == nullptr) return E_POINTER;
  *viewer = nullptr;
  const String wanted(caption != nullptr ? caption : u"");
  for (int i = 0; i < viewers.GetCount(); ++i) {
    ISceneViewer* v = viewers[i];
    if (v == nullptr) continue;
    BSTR text = nullptr;
    if (SUCCEEDED(v->get_Caption(&text))) {
      const bool same = String(text != nullptr ? text : u"").CompareNoCase(wanted) == 0;
      // Freed before the match is acted on, so that the early return does not leak it.
      SysFreeString(text);
      if (same) {
        v->AddRef();
        *viewer = v;
        return S_OK;
      }
    }
  }
  return S_OK;
}

HRESULT Skyvane::get_Viewers(IUnknown** list) {
  if (list == nullptr) return E_POINTER;
  *list = nullptr;
  IArray* array = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_Array, nullptr, CLSCTX_ALL, __uuidof(IArray),
                                reinterpret_cast<void**>(&array))) ||
      array == nullptr) {
    return S_OK;  // no list object: an empty answer
  }
  for (int i = 0; i < viewers.GetCount(); ++i) {
    // Null entries are left out, so a position in the answer may differ from the index in the
    // display's list.
    if (viewers[i] != nullptr) array->Add(viewers[i]);
  }
  *list = array;
  return S_OK;
}

// Null selects the first attached viewer rather than clearing the main one, and does so without an
// event. Naming a viewer fires the event, but only when the main viewer really changes.
HRESULT Skyvane::putref_MainViewer(ISceneViewer* viewer) {
  if (viewer == nullptr) {
    if (viewers.GetCount() == 0) return S_OK;
    ISceneViewer* firstViewer = viewers[0];
    if (firstViewer != nullptr && !SameObject(mainViewer, firstViewer)) {
      firstViewer->AddRef();
      if (mainViewer != nullptr) mainViewer->Release();
      mainViewer = firstViewer;
    }
    return S_OK;
  }
  if (SameObject(mainViewer, viewer)) return S_OK;
  // The new reference is taken before the old one is released, so an object reachable only through
  // the old viewer cannot vanish in between.
  viewer->AddRef();
  if (mainViewer != nullptr) mainViewer->Release();
  mainViewer = viewer;
  FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->OnActiveViewerChanged(viewer); });
  return S_OK;
}

HRESULT Skyvane::get_MainViewer(ISceneViewer** viewer) {
  if (viewer == nullptr) return E_POINTER;
  *viewer = nullptr;
  // With no main viewer chosen, the first attached one is adopted and kept for later calls. It
  // then gains two references here, one for mainViewer and one for the caller.
  if (mainViewer == nullptr && viewers.GetCount() > 0 && viewers[0] != nullptr) {
    mainViewer = viewers[0];
    mainViewer->AddRef();
  }
  if (mainViewer != nullptr) {
    mainViewer->AddRef();
    *viewer = mainViewer;
  }
  return S_OK;
}

HRESULT Skyvane::RefreshViewers() {
  if (visible == 0 || alive == 0) return S_OK;
  // A percentage of exactly 100 keeps the bar; it is dropped from 101 on.
  if (progressBar != nullptr && progressPercent > 100) {
    // The status bar's progress bar (operation 7 ends it) and pane 0's text
    // (operation 3) come with the frame's progress display.
    progressBar->Release();
    progressBar = nullptr;
  }
  HRESULT result = S_OK;
  for (int i = 0; i < viewers.GetCount(); ++i) {
    // A viewer that fails does not stop the loop: if the second of three fails, the third is still
    // redrawn and the result is S_FALSE.
    if (viewers[i] != nullptr && viewers[i]->Redraw(VARIANT_TRUE) != S_OK) result = S_FALSE;
  }
  return result;
}

HRESULT Skyvane::put_ViewersFrozen(VARIANT_BOOL frozen) {
  // Kept as well as passed on, because AddViewer gives the stored value to viewers attached later.
  viewersFrozen = frozen;
  for (int i = 0; i < viewers.GetCount(); ++i) {
    if (viewers[i] != nullptr) viewers[i]->put_Frozen(frozen);
  }
  return S_OK;
}

HRESULT Skyvane::get_ViewersFrozen(VARIANT_BOOL* frozen) {
  if (frozen == nullptr) return E_POINTER;
  *frozen = viewersFrozen;
  return S_OK;
}

// Unlike putref_MainViewer, null here clears the camera viewer.
HRESULT Skyvane::putref_CameraViewer(ISceneViewer* viewer) {
  if (!SameObject(cameraViewer, viewer)) {
    if (viewer != nullptr) viewer->AddRef();
    if (cameraViewer != nullptr) cameraViewer->Release();
    cameraViewer = viewer;
  }
  if (viewer != nullptr) {
    ICamera* camera = nullptr;
    viewer->get_Camera(&camera);
    if (camera != nullptr) {
      // Runs even when the camera viewer stays the same, so setting it again also drops
      // currentCamera if that is this viewer's camera.
      if (SameObject(camera, currentCamera)) currentCamera = nullptr;
      camera->Release();
    }
  }
  return S_OK;
}

// With no camera viewer the answer is null and still S_OK; otherwise the caller owns the added
// reference.
HRESULT Skyvane::get_CameraViewer(ISceneViewer** viewer) {
  if (viewer == nullptr) return E_POINTER;
  *viewer = cameraViewer;
  if (cameraViewer != nullptr) cameraViewer->AddRef();
  return S_OK;
}

HRESULT Skyvane::get_ViewersFrozenDep(VARIANT_BOOL* frozen) {
  if (frozen == nullptr) return E_POINTER;
  *frozen = viewersFrozenDep;
  return S_OK;
}

// Kept apart from viewersFrozen: the value is only stored and is not passed to the viewers.
HRESULT Skyvane::put_ViewersFrozenDep(VARIANT_BOOL frozen) {
  viewersFrozenDep = frozen;
  return S_OK;
}

HRESULT Skyvane::get_SuppressRedraw(VARIANT_BOOL* suppress) {
  if (suppress == nullptr) return E_POINTER;
  *suppress = suppressRedraw;
  return S_OK;
}
