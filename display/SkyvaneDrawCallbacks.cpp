// The engine's draw callbacks: layers that draw themselves, the host's named
// vector containers, the deferred vertex containers and the multi-LOD
// trees with their statistics line; the redraw request to all viewers and
// the grid mesh switch.
#include <cmath>
#include <string>

#include "display/EngineCallbacks.h"
#include "display/HostSlots.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/StatusBar.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"
#include "platform/plinthos/String.h"
#include "render/SceneDraw.h"

namespace {

constexpr IID kCustomLayerIid = MakeGuid("28416400-6965-4DF1-9823-48973B44179C");
constexpr IID kLayer3DIid = MakeGuid("EF879196-01DE-11D4-AB69-0008C73FD50C");
constexpr IID kLayerDrawingStateIid = MakeGuid("7765609C-564F-475D-A6D6-FE9CC4EBDBAF");
constexpr IID kSymbolKindIid = MakeGuid("EEF01B2D-8FE1-4759-8B93-51EE22DED70A");

// The projection of the engine's narrow frustum and an identity modelview,
// both pushed; PopNarrowFrustum takes them back.
void PushNarrowFrustum(vozScene* scene) {
  // Without a scene these values give glFrustum a valid volume: -1 to 1 both ways, near 1, far 10.
  double f[6] = {-1, 1, -1, 1, 1, 10};
  double s = 1.0;
  if (scene != nullptr) {
    scene->GetNarrowFrustum(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    s = scene->GetMatrixScale();
  }
  // Written as a negated test so that a NaN scale falls back to 1 as well; 0 or a negative scale
  // would spoil the divisions below.
  if (!(s > 0)) s = 1.0;
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  // Dividing all six values by one scale keeps the opening angle and moves just the depth range:
  // with s = 2 the default volume becomes -0.5 to 0.5 at near 0.5 and far 5.
  glFrustum(f[0] / s, f[1] / s, f[2] / s, f[3] / s, f[4] / s, f[5] / s);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
}
// Needs exactly one PushNarrowFrustum before it. glPopMatrix works on the current matrix mode, so
// each pop has to follow its own glMatrixMode; the modelview stays current for the caller.
void PopNarrowFrustum() {
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
}

// The camera viewer as the interface layers draw through (counted), or null.
IGlobeViewer* CameraGlobeViewer(Skyvane* display) {
  return static_cast<IGlobeViewer*>(QueryHostInterface(display->cameraViewer, IGlobeViewer::kIID));
}

// Saves the overlay matrix flag and puts it back when the callback ends.
struct OverlayMatrixScope {
  // Read when the scope is constructed, so the scope must be declared before the callback changes
  // the flag.
  VARIANT_BOOL saved = Skyvane::DrawOverlayMatrixFlag();
  ~OverlayMatrixScope() { Skyvane::DrawOverlayMatrixFlag() = saved; }
};

// Unlit, unculled drawing in the display's view matrix over the narrow
// frustum, as the overlay callbacks draw; everything is put back at the end.
struct OverlayDrawingScope {
  // As a member it is built before the constructor body sets the flag and destroyed after the
  // destructor body has run, so it saves the caller's value and puts that back last.
  OverlayMatrixScope overlay;
  explicit OverlayDrawingScope(Skyvane* display) {
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    PushNarrowFrustum(display->scene);
    Skyvane::DrawOverlayMatrixFlag() = VARIANT_TRUE;
    // Multiplies onto the identity modelview that PushNarrowFrustum has just left current.
    glMultMatrixd(display->frame.sceneMatrix);
  }
  ~OverlayDrawingScope() {
    // The attribute stack does not hold the matrices, so they are popped separately. They go first
    // because glPopAttrib then also brings back the caller's matrix mode.
    PopNarrowFrustum();
    glPopAttrib();
  }
};

}  // namespace

// One flag shared by all displays, handed out by reference so that the callbacks can both read and
// set it. Whoever changes it during a draw restores it through OverlayMatrixScope.
VARIANT_BOOL& Skyvane::DrawOverlayMatrixFlag() {
  static VARIANT_BOOL flag = 0;
  return flag;
}

// With a data set, the layer behind it draws itself through slot 8 of its custom-layer interface;
// without one, the same GL setup serves the multi-LOD trees. References taken on the way are
// released by hand, so an early return added here must release what is held at that point.
void CustomLayerDrawCallback(void* context, gmxiDataSet* dataSet, bool first, bool second) {
  auto* display = static_cast<Skyvane*>(context);
  if (display == nullptr) return;
  IUnknown* custom = nullptr;
  IUnknown* state = nullptr;
  int32_t flags = 0;
  if (dataSet != nullptr) {
    vozDataSet* engineSet = dataSet->GetDataSet();
    auto* record = engineSet ? static_cast<LayerInfo*>(engineSet->GetInternalGlobeLayer()) : nullptr;
    if (record == nullptr) return;
    custom = QueryHostInterface(record->layer, kCustomLayerIid);
    if (custom == nullptr) return;
    IUnknown* layer3D = QueryHostInterface(record->layer, kLayer3DIid);
    // A layer without the 3D interface takes no part in calls made with the second flag set.
    if (layer3D == nullptr && second) {
      custom->Release();
      return;
    }
    if (layer3D != nullptr) {
      LONG count = 0;
      CallHostSlot(layer3D, 5, &count);
      layer3D->Release();
      // The count also stays 0 if the slot call fails without writing it, and the layer is then
      // skipped like an empty one.
      if (count == 0) {
        custom->Release();
        return;
      }
      state = QueryHostInterface(record->layer, kLayerDrawingStateIid);
      if (state != nullptr) {
        CallHostSlot(state, 24, static_cast<VARIANT_BOOL>(first ? VARIANT_TRUE : VARIANT_FALSE),
                     display->frame.observerDistance);
        CallHostSlot(state, 25, static_cast<VARIANT_BOOL>(second ? VARIANT_TRUE : VARIANT_FALSE));
      }
    }
    flags = record->renderingFlags;
  }
  // Decided once, because the glPushAttrib here and the glPopAttrib at the end must follow the
  // same test or the attribute stack goes out of balance.
  const bool drawing3D = state != nullptr;
  if (!drawing3D) glPushAttrib(GL_ALL_ATTRIB_BITS);
  // Example: flags 0x22 give lit, flat shading with culling off, and 0x46 gives lit, smooth
  // shading with back faces culled. Without a data set the flags are 0, so both lighting and
  // culling are off.
  if (flags & 0x2) {
    glEnable(GL_LIGHTING);
    glShadeModel((flags & 0x20) ? GL_FLAT : GL_SMOOTH);
  } else {
    glDisable(GL_LIGHTING);
  }
  if (flags & 0x4) {
    glEnable(GL_CULL_FACE);
    glCullFace((flags & 0x40) ? GL_BACK : GL_FRONT);
  } else {
    glDisable(GL_CULL_FACE);
  }
  // Pick names: the graphics set in two halves, then the feature slot.
  const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dataSet));
  // A GL name holds 32 bits, so the pointer takes two: 0x120000000 is pushed as 0x20000000 and
  // then 0x1. The third name starts as 0xFFFFFFFF, and glLoadName replaces just that top one. Code
  // that reads the hits has to join the halves in this order.
  glInitNames();
  glPushName(static_cast<GLuint>(bits & 0xFFFFFFFFu));
  glPushName(static_cast<GLuint>(bits >> 32));
  glPushName(0xFFFFFFFFu);
  glLoadName(0xFFFFFFFFu);
  OverlayMatrixScope overlay;
  PushNarrowFrustum(display->scene);
  // Stays true when there is no custom layer or the slot leaves it alone, so the frame's matrix is
  // the default.
  VARIANT_BOOL inViewMatrix = VARIANT_TRUE;
  if (custom != nullptr) CallHostSlot(custom, 10, &inViewMatrix);
  double m[16];
  if (inViewMatrix == 0) {
    // The flag and the matrix loaded have to agree: false goes with the scene's own matrix, true
    // with the frame's.
    Skyvane::DrawOverlayMatrixFlag() = VARIANT_FALSE;
    if (display->scene) {
      display->scene->GetMatrix(m);
      glMultMatrixd(m);
    }
  } else {
    Skyvane::DrawOverlayMatrixFlag() = VARIANT_TRUE;
    glMultMatrixd(display->frame.sceneMatrix);
  }
  if (IGlobeViewer* viewer = CameraGlobeViewer(display)) {
    if (custom != nullptr) {
      if (IUnknown* kind = QueryHostInterface(custom, kSymbolKindIid)) {
        LONG value = 0;
        CallHostSlot(kind, 3, &value);
        kind->Release();
        // Example: a kind of 4 sets draw flags 2; any other value, including the initial 0, sets
        // 4.
        display->put_DrawFlags(value == 4 ? 2 : 4);
      }
      CallHostSlot(custom, 8, static_cast<IUnknown*>(viewer));
    } else if (display->DrawMultiLODLayers()) {
      // The trees asked for another pass, so the frame is marked as not finished.
      FrameIncompleteFlag() = 1;
    }
    viewer->Release();
  }
  PopNarrowFrustum();
  if (!drawing3D) glPopAttrib();
  if (state != nullptr) {
    // Takes back the slot 25 state set before drawing; it has to come before the reference is
    // released.
    CallHostSlot(state, 25, static_cast<VARIANT_BOOL>(VARIANT_FALSE));
    state->Release();
  }
  if (custom) custom->Release();
}

void DrawVectorContainerCallback(void* context, const char16_t* name) {
  auto* display = static_cast<Skyvane*>(context);
  if (display == nullptr || display->listener == nullptr) return;
  IGlobeViewer* viewer = CameraGlobeViewer(display);
  if (viewer == nullptr) return;
  // The viewer is asked for just to learn whether there is one to draw through; the pointer is not
  // used again.
  viewer->Release();
  OverlayDrawingScope scope(display);
  // A null name reaches the listener as an empty string. The string is freed as soon as the
  // listener returns.
  BSTR text = SysAllocString(name ? name : u"");
  CallHostSlot(display->listener, 4, text, static_cast<ISkyvane3*>(display));
  SysFreeString(text);
}

void DeferredDrawCallback(void* context, bool) {
  auto* display = static_cast<Skyvane*>(context);
  if (display == nullptr) return;
  OverlayDrawingScope scope(display);
  // The deferred containers are drawn by the graphics drawing of the
  // private interface once it takes a container; until then there is
  // nothing this pass can draw.
}

// Draws the trees for the current camera and returns true when the handler wants to be drawn
// again, which the caller turns into an incomplete frame.
bool Skyvane::DrawMultiLODLayers() {
  if (multiLODHandler == nullptr) return false;
  GLint renderMode = GL_RENDER;
  glGetIntegerv(GL_RENDER_MODE, &renderMode);
  const bool selecting = isSelecting != 0 || renderMode == GL_SELECT;
  (void)selecting;  // the vertex-container pass that reads it comes with the containers
  const WKSPointZ origin{frame.coordinateOrigin[0], frame.coordinateOrigin[1], frame.coordinateOrigin[2]};
  multiLODHandler->SetCoordinateOrigin(origin);
  // Heights of the trees in metres, on the globe the frame draws.
  if (globeRadius > 0) multiLODHandler->globeRadius = globeRadius;
  // Bit 0x1 asks for another frame, and bits 0x2 and 0x4 together call for a second pass: status
  // 0x6 draws twice, 0x3 once. The second pass overwrites the status, so its first bit is gathered
  // in a separate variable.
  uint32_t status = multiLODHandler->Draw(currentCamera, true);
  bool again = (status & 0x1) != 0;
  if ((status & 0x2) && (status & 0x4)) {
    status = multiLODHandler->Draw(currentCamera, false);
    again = again || (status & 0x1) != 0;
  }
  // A pick pass that gets bit 0x2 notes the hit and leaves the status bar alone.
  if (pickPassRunning && (status & 0x2)) {
    multiLODHitInPick = 1;
  } else if (statusBar != nullptr && !multiLODHandler->IsRecording()) {
    IStatusBar* bar = nullptr;
    statusBar->QueryInterface(IStatusBar::kIID, reinterpret_cast<void**>(&bar));
    if (bar != nullptr) {
      // Status 0 clears the message; a non-zero status without rendered nodes leaves the previous
      // one standing.
      if (status == 0) {
        BSTR empty = SysAllocString(u"");
        bar->put_Message(0, empty);
        SysFreeString(empty);
      } else if (multiLODHandler->renderedNodes > 0) {
        const String line = MultiLODStatisticsLine(*multiLODHandler, frame.viewport[2], frame.viewport[3]);
        BSTR text = SysAllocString(line.c_str());
        bar->put_Message(0, text);
        SysFreeString(text);
      }
      bar->Release();
    }
  }
  return again;
}

// Example: 12 active and 9 rendered nodes, five on level 14 and four on 13, with 3.5 MB in a 1920
// by 1080 viewport give " (1920 x 1080): 12 active nodes, 9 nodes rendered: 4MB = (5[14]+4[13])".
String MultiLODStatisticsLine(const MLT::MLT_Handler& handler, int width, int height) {
  String line;
  // Adding 0.5 before the cut rounds to the nearest megabyte of 1048576 bytes: 1.5 becomes 2 and
  // 1.4 becomes 1.
  const int megabytes = static_cast<int>(static_cast<double>(handler.renderedBytes) * std::ldexp(1.0, -20) + 0.5);
  line.Format(u" (%d x %d): %d active nodes, %d nodes rendered: %dMB = (", width, height, int(handler.activeNodes),
              int(handler.renderedNodes), megabytes);
  bool firstLevel = true;
  for (int level = 31; level >= 0; --level) {
    const int count = handler.renderedNodesPerLevel[level];
    if (count <= 0) continue;
    line.AppendFormat(firstLevel ? u"%d[%d]" : u"+%d[%d]", count, level);
    firstLevel = false;
  }
  line.Append(String(u")"));
  return line;
}

void Skyvane::RequestRefreshAllViewers() {
  redrawPending = 1;
  for (int i = 0; i < viewers.GetCount(); ++i) {
    IGlobeViewer* viewer = static_cast<IGlobeViewer*>(QueryHostInterface(viewers[i], IGlobeViewer::kIID));
    // An entry that gives no globe viewer is passed over, and the remaining viewers are still
    // invalidated.
    if (viewer == nullptr) continue;
    viewer->Invalidate();
    viewer->Release();
  }
}

// Without an engine manager the wish is still stored, and S_FALSE says that it has not reached the
// engine.
HRESULT Skyvane::put_RenderGridMesh(VARIANT_BOOL on) {
  renderGridMesh = on;
  if (engineManager == nullptr) return S_FALSE;
  engineManager->SetRenderGridMesh(on != 0);
  return S_OK;
}

// The engine's own state replaces the stored one when there is a manager. The return code carries
// the switch too, S_OK for on and S_FALSE for off, so it must not be read as success or failure.
HRESULT Skyvane::get_RenderGridMesh(VARIANT_BOOL* on) {
  if (engineManager != nullptr) renderGridMesh = engineManager->GetRenderGridMesh() ? VARIANT_TRUE : VARIANT_FALSE;
  if (on != nullptr) *on = renderGridMesh;
  return renderGridMesh ? S_OK : S_FALSE;
}
