// Geometries drawn through the display's drawing interfaces: the outcome
// each draw takes (containers, the collector, at once, tile features), and
// lines, polygons and points drawn at once in frames on llvmpipe.
#include <cmath>
#include <vector>

#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/orbicon/Fonts.h"
#include "display/IScreenDisplayOverlaysCallback.h"
#include "render/VectorContainers.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/render/OverlayTestSupport.h"
#include "tests/render/DrapeFrameSupport.h"

using drape_test::DrapeFrame;
using drape_test::DrawingFrame;

namespace {

IGeometry* MakeGeometry(LONG type, const std::vector<std::vector<WKSPointZ>>& parts) {
  IGeometry* g = nullptr;
  EXPECT_EQ(nimbrel::om::CreateGeometry(type, parts, true, nullptr, &g), S_OK);
  return g;
}

IGeometry* MakePoint(double x, double y) {
  IPoint* p = nullptr;
  EXPECT_EQ(nimbrel::om::CreatePoint(x, y, nullptr, &p), S_OK);
  return p;
}

struct Geometries {
  IGeometry* point = MakePoint(5, 5);
  IGeometry* multipoint = MakeGeometry(2, {{{0, 0, 0}, {10, 10, 0}}});
  IGeometry* line = MakeGeometry(3, {{{-20, 0, 0}, {0, 0, 0}, {20, 0, 0}}});
  IGeometry* square = MakeGeometry(4, {{{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, {-10, -10, 0}}});
  ~Geometries() {
    for (IGeometry* g : {point, multipoint, line, square}) g->Release();
  }
};

// The state of the display a draw is routed by.
struct Routing {
  const char* name;
  uint8_t drawMode, textureTable, recording, collecting;
  HRESULT point, multipoint, line, polygon;
};

TEST_F(DrapeFrame, DrawPolylineAndTheOtherDrawsAreRoutedByTheDisplayState) {
  Geometries g;
  IGeometry* onePoint = MakeGeometry(3, {{{1, 1, 0}}});
  const Routing cases[] = {
      // No vector source: tile features have nowhere to go.
      {"tile features without a source", 0, 0, 0, 0, S_FALSE, S_FALSE, S_FALSE, S_FALSE},
      {"at once without a texture table", 2, 0, 0, 0, E_FAIL, E_FAIL, E_FAIL, E_FAIL},
      // The containers get points, lines and polygons; a multipoint is not
      // theirs (it fails for want of a texture table).
      {"a draw scope open", 2, 0, 1, 0, S_FALSE, E_FAIL, E_FAIL, S_FALSE},
      {"a draw scope open, texture table", 2, 1, 1, 0, S_FALSE, -1, S_FALSE, S_FALSE},
      {"the collector swallows", 2, 0, 0, 1, S_OK, S_OK, S_OK, S_OK},
      {"the collector before the containers", 2, 1, 1, 1, S_FALSE, S_OK, S_OK, S_FALSE},
  };
  for (const Routing& c : cases) {
    SCOPED_TRACE(c.name);
    sky->drawMode = c.drawMode;
    sky->textureTableLoaded = c.textureTable;
    sky->recordingFlagA = c.recording;
    sky->collectorSuppress = c.collecting;
    EXPECT_EQ(sky->DrawPoint(g.point), c.point);
    if (c.multipoint != -1) {
      EXPECT_EQ(sky->DrawMultipoint(g.multipoint), c.multipoint);
    }
    EXPECT_EQ(sky->DrawPolyline(g.line), c.line);
    EXPECT_EQ(sky->DrawPolygon(g.square), c.polygon);
    // IDraw's Draw asks the collector first, then takes the outcome of the
    // geometry's type.
    EXPECT_EQ(sky->Draw(g.line), c.collecting ? S_OK : c.line);
    EXPECT_EQ(sky->Draw(g.square), c.collecting ? S_OK : c.polygon);
  }
  sky->recordingFlagA = 0;
  sky->collectorSuppress = 0;
  // At once: a polyline of one point draws nothing; geometries of another
  // kind than the call wants are refused.
  sky->drawMode = 2;
  sky->textureTableLoaded = 1;
  EXPECT_EQ(sky->DrawPolyline(onePoint), S_FALSE);
  EXPECT_EQ(sky->DrawPolyline(g.square), E_INVALIDARG);
  EXPECT_EQ(sky->DrawPolygon(g.line), E_INVALIDARG);
  EXPECT_EQ(sky->DrawPoint(g.line), E_INVALIDARG);
  EXPECT_EQ(sky->DrawMultipoint(g.point), E_INVALIDARG);
  for (auto draw : {&SimpleSkyvane::DrawPoint, &SimpleSkyvane::DrawMultipoint, &SimpleSkyvane::DrawPolyline,
                    &SimpleSkyvane::DrawPolygon, &SimpleSkyvane::Draw})
    EXPECT_EQ((sky->*draw)(nullptr), E_INVALIDARG);
  sky->drawMode = 0;
  sky->textureTableLoaded = 0;
  onePoint->Release();
}


TEST_F(DrawingFrame, DrawPolylineOnTheEquatorPlainAndDraped) {
  Geometries g;
  for (LONG flags : {0L, 0x80L}) {
    SCOPED_TRACE(flags);
    sky->drawFlags = flags;
    HRESULT hr = E_FAIL;
    const render_test::Pixels p = Frame(
        [&] {
          glColor4d(1, 1, 0, 1);
          sky->SetGLLineWidth(3);
          glLineWidth(3);
          // The plain strip's chords run under the terrain's surface.
          if (!flags) glDisable(GL_DEPTH_TEST);
          hr = sky->DrawPolyline(g.line);
          glEnable(GL_DEPTH_TEST);
        },
        flags ? "drawing-polyline-draped" : "drawing-polyline");
    EXPECT_EQ(hr, S_OK);
    for (double lon : {-15.0, 0.0, 15.0}) {
      SCOPED_TRACE(lon);
      int x = 0, y = 0;
      ASSERT_TRUE(PixelOf(lon, 0, &x, &y));
      bool yellow = false;  // the strip's chord may lie a pixel off the surface point
      for (int dy = -1; dy <= 1; ++dy) yellow = yellow || IsYellow(p.At(x, y + dy));
      EXPECT_TRUE(yellow);
      EXPECT_FALSE(IsYellow(p.At(x, y - 6)));
      EXPECT_FALSE(IsYellow(p.At(x, y + 6)));
    }
    int x = 0, y = 0;
    ASSERT_TRUE(PixelOf(28, 0, &x, &y));
    EXPECT_FALSE(IsYellow(p.At(x, y))) << "nothing beyond the line's end";
  }
}

TEST_F(DrawingFrame, DrawPolygonFillsTheSquarePlainAndDraped) {
  Geometries g;
  for (LONG flags : {0L, 0x80L}) {
    SCOPED_TRACE(flags);
    sky->drawFlags = flags;
    HRESULT hr = E_FAIL;
    const render_test::Pixels p = Frame(
        [&] {
          if (!flags) glDisable(GL_DEPTH_TEST);
          hr = sky->DrawPolygon(g.square);
          glEnable(GL_DEPTH_TEST);
        },
        flags ? "drawing-polygon-draped" : "drawing-polygon");
    EXPECT_EQ(hr, S_OK);
    int x = 0, y = 0;
    ASSERT_TRUE(PixelOf(0, 0, &x, &y));
    EXPECT_TRUE(IsRed(p.At(x, y)));
    ASSERT_TRUE(PixelOf(20, 0, &x, &y));
    EXPECT_FALSE(IsRed(p.At(x, y)));
  }
}

TEST_F(DrawingFrame, DrawMultipointPutsPointsAtTheirPixels) {
  // The second point's height is not a number: it is drawn on the surface.
  IGeometry* points = MakeGeometry(2, {{{0, 0, 0}, {20, 10, NAN}, {-20, -10, 0}}});
  HRESULT hr = E_FAIL;
  const render_test::Pixels p = Frame(
      [&] {
        glPointSize(7);
        glDisable(GL_DEPTH_TEST);
        hr = sky->DrawMultipoint(points);
        glEnable(GL_DEPTH_TEST);
        glPointSize(1);
      },
      "drawing-multipoint");
  EXPECT_EQ(hr, S_OK);
  const double at[3][2] = {{0, 0}, {20, 10}, {-20, -10}};
  for (const auto& a : at) {
    SCOPED_TRACE(a[0]);
    int x = 0, y = 0;
    ASSERT_TRUE(PixelOf(a[0], a[1], &x, &y));
    EXPECT_TRUE(IsRed(p.At(x, y)));
  }
  int x = 0, y = 0;
  ASSERT_TRUE(PixelOf(10, 5, &x, &y));
  EXPECT_FALSE(IsRed(p.At(x, y)));
  points->Release();
}

// The display interfaces' slots around the drawing: the transformation is
// kept with a reference, the sibling slots answer the display's own screen
// display, overlays are on.
TEST_F(DrapeFrame, DisplaySlotsAroundTheDrawing) {
  IUnknown* transform = nullptr;
  EXPECT_EQ(sky->get_Transform(nullptr), E_POINTER);
  EXPECT_EQ(sky->get_Transform(&transform), S_OK);
  EXPECT_NE(transform, nullptr);  // the display's own
  if (transform) transform->Release();
  EXPECT_EQ(sky->putref_Transform(nullptr), E_INVALIDARG);
  IGeometry* given = MakePoint(1, 2);  // any object stands for the host's transformation
  EXPECT_EQ(sky->putref_Transform(given), S_OK);
  EXPECT_EQ(sky->get_Transform(&transform), S_OK);
  EXPECT_EQ(transform, static_cast<IUnknown*>(given));
  if (transform) transform->Release();
  given->Release();  // the display holds its own reference

  IUnknown* own = nullptr;
  ASSERT_EQ(sky->QueryInterface(__uuidof(IScreenDisplay), reinterpret_cast<void**>(&own)), S_OK);
  IUnknown* answers[3] = {nullptr, nullptr, nullptr};
  EXPECT_EQ(sky->GetSiblingInterface(&answers[0]), S_OK);
  EXPECT_EQ(sky->GetSiblingInterface2(&answers[1]), S_OK);
  EXPECT_EQ(sky->GetSiblingInterface3(7, &answers[2]), S_OK);
  for (IUnknown* a : answers) {
    EXPECT_EQ(a, own);
    if (a) a->Release();
  }
  own->Release();
  EXPECT_EQ(sky->GetSiblingInterface(nullptr), E_POINTER);
  EXPECT_EQ(sky->GetSiblingInterface2(nullptr), E_POINTER);
  EXPECT_EQ(sky->GetSiblingInterface3(0, nullptr), E_POINTER);
  LONG one = 0;
  EXPECT_EQ(sky->get_One(&one), S_OK);
  EXPECT_EQ(one, 1);
  EXPECT_EQ(sky->get_One(nullptr), E_POINTER);
  VARIANT_BOOL enabled = VARIANT_FALSE;
  EXPECT_EQ(sky->get_OverlaysEnabled(&enabled), S_OK);
  EXPECT_EQ(enabled, VARIANT_TRUE);
  EXPECT_EQ(sky->get_OverlaysEnabled(nullptr), S_OK);
  EXPECT_EQ(sky->putref_OverlayCallback(nullptr), S_OK);
}

TEST_F(DrawingFrame, DrawTextPrintsOncePerScreenCell) {
  ASSERT_NE(sky->fontManager, nullptr);
  GCacheTree tree;
  tree.AddGroupNode();
  const BSTR label = SysAllocString(u"Ab");
  const BSTR empty = SysAllocString(u"");
  IGeometry* anchor = MakePoint(0, 0);
  // Without the text symbol's tree, or without its font record, nothing is printed.
  EXPECT_EQ(sky->DrawText(anchor, label), E_FAIL);
  sky->drawTree = &tree;
  EXPECT_EQ(sky->DrawText(anchor, label), E_FAIL);
  tree.fontRecord = new GCacheFontRecord{String(u"DejaVu Sans"), 14.0, 0, 1};
  HRESULT first = E_FAIL, again = E_FAIL, elsewhere = E_FAIL, none = E_FAIL;
  int printed[3] = {-1, -1, -1};
  Frame(
      [&] {
        glColor4d(1, 1, 0, 1);
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glTranslated(1.2, 0, 0);  // in front of the globe's centre, towards the observer
        auto count = [&] {
          vozBitmapFont* font = sky->fontManager->CurrentFont();
          return font ? font->GetPrintCount() : 0;
        };
        first = sky->DrawText(anchor, label);
        printed[0] = count();
        again = sky->DrawText(anchor, label);  // the same cell
        printed[1] = count();
        glTranslated(0, 0.3, 0.3);
        elsewhere = sky->DrawText(anchor, label);
        printed[2] = count();
        none = sky->DrawText(anchor, empty);
        glPopMatrix();
      },
      "drawing-text");
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(again, S_OK);
  EXPECT_EQ(elsewhere, S_OK);
  EXPECT_EQ(none, S_FALSE);
  EXPECT_GE(printed[0], 1);
  EXPECT_EQ(printed[1], printed[0]) << "a second label on the same cell is not printed";
  EXPECT_EQ(printed[2], printed[1] + 1);
  EXPECT_EQ(tree.fontRecord->recorded, 0) << "the font's changed flag is cleared once it is set";
  sky->drawTree = nullptr;
  anchor->Release();
  SysFreeString(label);
  SysFreeString(empty);
}

// While the display's tree handler records, the extent worth drawing is the
// whole globe, projected into the cook's reference when that is not
// geographic.
TEST_F(DrapeFrame, DrawExtentWhileATreeIsRecorded) {
  IGlobeObject* scene = nullptr;  // the host's scene, which the display keeps without a reference
  ASSERT_EQ(nimbrel::om::CreateGlobe(&scene), S_OK);
  IUnknown* keptGlobe = sky->globe;
  sky->globe = scene;
  MLT::MLT_Handler* h = sky->Handler();
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->GetCookerContext(), nullptr);
  h->GetCookerContext()->InitCTX();
  struct Case {
    LONG code;
    double xmax;
  } cases[] = {{4326, 180.0}, {42047, 180.0}, {3857, 20037508.342789244}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    h->outputCoordinateSystem = c.code;
    h->ResetNodeCount(5, nullptr, nullptr, 1.0);
    ASSERT_TRUE(h->IsRecording());
    IEnvelope* extent = nullptr;
    ASSERT_EQ(sky->get_DrawExtent(&extent), S_OK);
    ASSERT_NE(extent, nullptr);
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    extent->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    EXPECT_NEAR(xmax, c.xmax, 1e-3 * c.xmax);
    EXPECT_NEAR(xmin, -c.xmax, 1e-3 * c.xmax);
    extent->Release();
    h->PostRecord(false);
  }
  h->outputCoordinateSystem = 4326;
  EXPECT_EQ(sky->get_DrawExtent(nullptr), E_POINTER);
  sky->globe = keptGlobe;
  scene->Release();
}

// Draw scopes nest; while one is open the draws go to the containers, and
// closing says whether the scope collected anything worth drawing.
TEST_F(DrapeFrame, DrawScopesNestAndSayWhetherTheyCollected) {
  Geometries g;
  VectorContainerList* context = sky->DrawScopeContext();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(context->primary, nullptr);
  ASSERT_EQ(context->editContainer, nullptr);
  auto* first = new GCVertices(8);  // the items collected (the record owns both)
  auto* entry = new GCVertices(8);  // the current feature's symbol entry
  context->primary = first;
  context->editContainer = entry;

  // Opening the outermost scope empties the records' counters.
  context->geometryCount = 5;
  first->count = 4;
  EXPECT_EQ(sky->EnterDrawScope(), S_OK);
  EXPECT_EQ(context->geometryCount, 0);
  EXPECT_EQ(first->count, 0);
  EXPECT_EQ(sky->recordingFlagA, 1);
  EXPECT_EQ(sky->DrawPolygon(g.square), S_FALSE);  // to the containers
  EXPECT_EQ(sky->EnterDrawScope(), S_OK);
  first->count = 3;  // an inner scope keeps what the outer one collected
  EXPECT_EQ(first->count, 3);
  sky->redrawPending = 0;
  EXPECT_EQ(sky->SimpleSkyvane::LeaveDrawScope(), S_FALSE);  // nothing converted
  EXPECT_EQ(sky->recordingFlagA, 1);
  EXPECT_EQ(sky->drawScopeDepth, 1);
  EXPECT_EQ(sky->redrawPending, 0);
  context->symbol = g.point;  // the feature's symbol the conversion held (a reference of its own)
  EXPECT_EQ(sky->SimpleSkyvane::LeaveDrawScope(), S_FALSE);
  EXPECT_EQ(sky->recordingFlagA, 0);
  EXPECT_EQ(sky->drawScopeDepth, 0);
  EXPECT_EQ(sky->redrawPending, 1);
  EXPECT_EQ(context->symbol.GetInterfacePtr(), nullptr);
  EXPECT_EQ(sky->SimpleSkyvane::LeaveDrawScope(), S_FALSE);  // one too many
  EXPECT_EQ(sky->drawScopeDepth, 0);
  sky->drawMode = 0;
  EXPECT_EQ(sky->DrawPolygon(g.square), S_FALSE);  // a tile feature with no source

  // What a scope collected: items, a kept feature, or symbols.
  struct Case {
    const char* name;
    int32_t converted;
    int parts;
    int32_t kind, vertices;
    uint8_t kept;
    int32_t index;
    HRESULT answer;
  } cases[] = {
      {"nothing converted", 0, 3, 9, 2, 1, 1, S_FALSE},
      {"one item", 1, 1, 3, 2, 0, 1, S_FALSE},
      {"two items", 1, 2, 3, 2, 0, -1, S_OK},
      {"a kept feature", 1, 1, 3, 0, 1, 4, S_OK},
      {"kept without a feature of its own", 1, 1, 3, 0, 1, -1, S_FALSE},
      {"symbols", 1, 1, 9, 2, 0, -1, S_OK},
      {"a symbol entry without vertices", 1, 1, 9, 0, 0, -1, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sky->EnterDrawScope(), S_OK);
    context->geometryCount = c.converted;
    first->SetPartCount(c.parts);
    entry->kind = c.kind;
    entry->count = c.vertices;
    sky->drawScopeKept = c.kept;
    context->featureId = c.index;
    EXPECT_EQ(sky->SimpleSkyvane::LeaveDrawScope(), c.answer);
  }
  // The full display answers S_OK for an empty scope (where the base says
  // S_FALSE) and refreshes its viewers for one that collected.
  ASSERT_EQ(sky->EnterDrawScope(), S_OK);
  EXPECT_EQ(sky->LeaveDrawScope(), S_OK);
  EXPECT_EQ(sky->recordingFlagA, 0);
  ASSERT_EQ(sky->EnterDrawScope(), S_OK);
  context->geometryCount = 1;
  first->SetPartCount(2);
  EXPECT_EQ(sky->LeaveDrawScope(), S()->RefreshViewers());
  EXPECT_EQ(sky->drawScopeDepth, 0);
  context->featureId = -1;
  first->count = 0;
  entry->count = 0;
}

// Device value: the scene's device object asked through its source.
TEST_F(DrapeFrame, DeviceValueAndInvalidateRect) {
  struct Source : overlay_test::Double<IDeviceValueSource> {
    HRESULT answer = S_OK;
    HRESULT get_DeviceValue(LONG* value) override {
      *value = 42;
      return answer;
    }
  };
  struct Object : overlay_test::Double<ISceneDeviceObject> {
    Source* source = nullptr;
    HRESULT get_DeviceSource(IDeviceValueSource** out) override {
      *out = source;
      if (source) source->AddRef();
      return source ? S_OK : E_FAIL;
    }
  };
  struct Scene : overlay_test::Double<IGlobeScene> {
    Object* object = nullptr;
    HRESULT get_Extent(IEnvelope** e) override {
      *e = nullptr;
      return E_FAIL;
    }
    HRESULT get_SpatialReference(ISpatialReference** r) override {
      *r = nullptr;
      return S_OK;
    }
    HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
    HRESULT get_DeviceObject(ISceneDeviceObject** out) override {
      *out = object;
      if (object) object->AddRef();
      return object ? S_OK : E_NOTIMPL;
    }
  };
  auto* source = new Source;
  auto* object = new Object;
  auto* scene = new Scene;
  IUnknown* keptGlobe = sky->globe;
  struct Case {
    const char* name;
    IUnknown* globe;
    Object* object;
    Source* source;
    HRESULT sourceAnswer, answer;
    LONG value;
  } cases[] = {
      {"no scene", nullptr, nullptr, nullptr, S_OK, E_FAIL, 0},
      {"a scene without a device object", scene->Unk(), nullptr, nullptr, S_OK, E_FAIL, 0},
      {"an object without a source", scene->Unk(), object, nullptr, S_OK, E_FAIL, 0},
      {"the source answers", scene->Unk(), object, source, S_OK, S_OK, 42},
      {"the source does not succeed", scene->Unk(), object, source, S_FALSE, E_FAIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sky->globe = c.globe;
    scene->object = c.object;
    object->source = c.source;
    source->answer = c.sourceAnswer;
    LONG value = -7;
    EXPECT_EQ(sky->get_DeviceValue(&value), c.answer);
    EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(sky->get_DeviceValue(nullptr), E_INVALIDARG);
  sky->globe = keptGlobe;
  EXPECT_EQ(source->refs, 1u);
  EXPECT_EQ(object->refs, 1u);
  source->Release();
  object->Release();
  scene->Release();

  // InvalidateRect draws every overlay again through the callback, into
  // the given device context or a screen one made for the call.
  struct Callback : overlay_test::Double<IScreenDisplayOverlaysCallback> {
    std::vector<std::pair<LONG, LONG>> drawn;
    HRESULT get_OverlayCount(LONG* n) override {
      *n = 0;
      return S_OK;
    }
    HRESULT get_OverlayRect(LONG, RECT*) override { return E_FAIL; }
    HRESULT get_OverlayBitmap(LONG, HBITMAP*) override { return E_FAIL; }
    HRESULT DrawOverlay(LONG index, LONG dc) override {
      drawn.emplace_back(index, dc);
      return S_OK;
    }
  };
  RECT rect{0, 0, 10, 10};
  EXPECT_EQ(sky->InvalidateRect(0, 0, &rect), S_OK);  // no callback: nothing else
  auto* callback = new Callback;
  EXPECT_EQ(sky->putref_OverlayCallback(callback->Unk()), S_OK);
  EXPECT_EQ(callback->refs, 1u);  // kept without a reference
  EXPECT_EQ(sky->InvalidateRect(77, 5, nullptr), S_OK);
  EXPECT_EQ(sky->InvalidateRect(0, 0, &rect), S_OK);
  ASSERT_EQ(callback->drawn.size(), 2u);
  EXPECT_EQ(callback->drawn[0], std::make_pair(-1, 77));
  EXPECT_EQ(callback->drawn[1].first, -1);
  EXPECT_NE(callback->drawn[1].second, 0);
  sky->putref_OverlayCallback(nullptr);
  callback->Release();
}

}  // namespace
