// The labels of billboard symbols, drawn in the second pass of the deferred
// graphics: hidden symbols (no samples in the first pass) have none; each
// label class's text comes from its cache or, once per feature, from the
// label engine; lines are placed around the symbol by the class's
// priorities and, with conflict detection, only where no label is yet.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "display/Skyvane.h"
#include "framework/GlExtensions.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Labels.h"
#include "platform/objectmodel/Layer.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/orbicon/Fonts.h"
#include "platform/orbicon/Scene.h"
#include "render/LabelLayout.h"
#include "render/OcclusionQueries.h"
#include "render/VectorContainers.h"
#include "render/cachetree/GCacheTree.h"
#include "render/graphics/GCVertices.h"

namespace {

// The last font style the labels used (without its low byte).
int32_t g_lastFontStyle = 0;

// How long the second pass waits for a symbol's sample count: a result that
// does not come by then counts as no measurement (labels drawn).
constexpr int kQueryPolls = 40;
constexpr auto kQueryPollSleep = std::chrono::milliseconds(13);

// A query name handed out in this frame's first pass: only those can have
// a result to wait for.
bool BegunThisFrame(uint32_t id) {
  const OcclusionQueryPool& pool = GetOcclusionQueryPool();
  for (int i = 0; pool.ids && i < pool.next && i < pool.count; ++i)
    if (pool.ids[i] == id) return true;
  return false;
}

// False when the symbol's query reports that no sample of it was drawn.
bool SymbolVisible(uint32_t id) {
  if (id == 0 || !glGetQueryObjectivARB || !glGetQueryObjectuivARB || !BegunThisFrame(id)) return true;
  GLint available = 0;
  for (int i = 0; i < kQueryPolls; ++i) {
    glGetQueryObjectivARB(id, GL_QUERY_RESULT_AVAILABLE_ARB, &available);
    if (available) break;
    std::this_thread::sleep_for(kQueryPollSleep);
  }
  if (!available) return true;
  GLuint samples = 0;
  glGetQueryObjectuivARB(id, GL_QUERY_RESULT_ARB, &samples);
  return samples != 0;
}

template <class I>
I* QueryFrom(IUnknown* object) {
  void* out = nullptr;
  if (!object || FAILED(object->QueryInterface(__uuidof(I), &out))) return nullptr;
  return static_cast<I*>(out);
}

}  // namespace

bool SimpleSkyvane::FeatureMatchesWhereClause(String whereExpression, IFeature* feature, IFeatureClass* featureClass) {
  if (whereExpression.Length() < 2) return true;
  if (!feature || !featureClass) return false;
  BSTR oidField = nullptr;
  featureClass->get_OIDFieldName(&oidField);
  LONGLONG oid = 0;
  feature->get_OID(&oid);
  std::u16string clause;
  const bool sound = oidField && labels::WhereClauseFor(std::u16string_view(whereExpression.c_str(), whereExpression.size()),
                                                       std::u16string_view(oidField, SysStringLen(oidField)), oid, &clause);
  SysFreeString(oidField);
  if (!sound) return false;
  // The query runs against the feature's row: the clause restricts it to
  // the feature's object id.
  IQueryFilter* filter = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_QueryFilter, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQueryFilter),
                                reinterpret_cast<void**>(&filter))) ||
      !filter)
    return false;
  BSTR all = SysAllocString(u"*");
  BSTR where = SysAllocStringLen(clause.data(), UINT(clause.size()));
  filter->put_SubFields(all);
  filter->put_WhereClause(where);
  SysFreeString(all);
  SysFreeString(where);
  LONGLONG rows = 0;
  const bool matches = SUCCEEDED(featureClass->FeatureCount(filter, &rows)) && rows > 0;
  filter->Release();
  return matches;
}

void SimpleSkyvane::DrawSymbolLabels(GCVertices* container, int k, const double toSymbol[3]) {
  GCPart* part = container->Part(k);
  const GCVertex& vertex = container->vertices[k];
  // 1. Visibility measured in the first pass.
  if (!SymbolVisible(uint32_t(part->queryId))) return;
  auto* entries = reinterpret_cast<std::vector<vozLabel*>*>(part->labels);
  gmxiDataSet* set = part->pickOwner ? FindGraphicsSet(part->pickOwner) : nullptr;
  if (!entries || !set) return;
  const int symbolCount = set->GetSymbolCount();
  double q = -1;
  bool projected = false;
  double wx = 0, wy = 0;
  const bool fastText = scene != nullptr && scene->GetFastText();
  for (vozLabel* label : *entries) {
    if (!label) continue;
    // 2.1-2.2 Symbol number and visibility range.
    if (label->symbolIndex < 0 || label->symbolIndex >= symbolCount) continue;
    if (label->minScale > 0 || label->maxScale > 0) {
      if (q < 0) {
        const double length = std::sqrt(toSymbol[0] * toSymbol[0] + toSymbol[1] * toSymbol[1] + toSymbol[2] * toSymbol[2]);
        const double s = length * 656.1408 / std::max(frame.sizeFocal, 1);
        q = s * s;
      }
      if (label->minScale > 0 && q > label->minScale) continue;
      if (label->maxScale > 0 && q < label->maxScale) continue;
    }
    // 2.3 The label's own symbol, white and opaque.
    auto* tree = static_cast<GCacheTree*>(set->Symbols()[size_t(label->symbolIndex)].tree);
    if (!tree) continue;
    vozDrawCachePars pars{};
    pars.alphaFactor = 0.05f;
    pars.polygonOffsetUnits = 60.0f;
    pars.normalPass = 1;
    pars.opacity = 255;
    pars.polygonOffsetMode = 10;
    pars.opaquePass = 1;
    pars.transparentPass = 1;
    pars.display = this;
    for (double& c : pars.color) c = 1.0;
    pars.levelSettings[1] = 2;
    pars.levelSettings[2] = 4;
    tree->Draw(&pars);
    GCacheFontRecord* font = tree->fontRecord;
    if (!font) continue;
    // 2.4 The text, computed once per feature.
    const String* cached = IntStringHashMap::Find(&label->textCache, part->featureId);
    String text;
    if (cached) {
      text = *cached;
    } else {
      text = LabelTextOf(label, set, part->featureId);
      String stored = text;
      IntStringHashMap::Insert(&label->textCache, part->featureId, std::move(stored));
    }
    // 2.5 Lines and 2.6 placement.
    labels::Lines lines;
    labels::SplitLines(std::u16string_view(text.c_str(), text.size()), &lines);
    if (lines.count == 0) continue;
    const labels::Placement place = labels::ChoosePlacement(label->placement, label->angle);
    // 2.7 Font.
    const int32_t style = int32_t((font->style & ~0xF0u) | uint32_t(place.code));
    if ((style & ~0xFF) != (g_lastFontStyle & ~0xFF)) {
      font->recorded = 1;
      g_lastFontStyle = style;
    }
    if (!fontManager) return;
    fontManager->SetFont(wglGetCurrentDC(), lines.lowByte, lines.highByte, font->name.c_str(), font->size, style,
                         font->recorded != 0);
    font->recorded = 0;
    vozBitmapFont* bitmapFont = fontManager->CurrentFont();
    if (!bitmapFont) continue;
    double H = bitmapFont->GetCharHeight();
    if (H == 0) H = 1.0;
    // 2.8-2.9 The lines.
    glPushMatrix();
    glTranslated(place.h, place.w, 0);
    const double c = part->symbolSize > 0 ? H / part->symbolSize : H;
    glScaled(c, c, c);
    if (!std::isnan(place.angle)) glRotated(place.angle, 0, 0, 1);
    const int n = lines.count;
    for (int i = 0; i < n; ++i) {
      const char16_t* line = lines.line[i].c_str();
      const double y = labels::LineOffset(place, i, n);
      if (n > 1) {
        glPushMatrix();
        glTranslated(0, y, 0);
      }
      double offset[2] = {0, 0};
      bool empty = false;
      double cellRect[4] = {0, 0, 0, 0};
      if (fastText) {
        bitmapFont->CalculateStringOffsetVect(line, offset, &empty);
        bitmapFont->GetStringRect(line, offset, cellRect);
      }
      bool print = true;
      RECT cell{int(cellRect[0]), int(cellRect[3]), int(cellRect[2]), int(cellRect[1])};
      if (label->conflictDetection != 0) {
        double r[4];
        bitmapFont->GetStringRect(line, r);
        if (r[3] > r[1]) {
          const double K = 2 * H;
          const double y0 = K * r[1] + K * place.rowFactor, y1 = K * r[3] + K * place.rowFactor;
          const double D = y1 - y0;
          const double E = D * 0.815 * part->symbolSize / H;
          const double x0 = K * r[0] + E * place.h, x1 = K * r[2] + E * place.h;
          const double Y = D * y + E * place.w;
          if (!projected) {
            double wz = 0;
            gluProject(vertex.globe.X, vertex.globe.Y, vertex.globe.Z, frame.relativeModelView, frame.projection,
                       frame.viewport, &wx, &wy, &wz);
            projected = true;
          }
          cell.left = LONG(x0 + wx);
          cell.right = LONG(x1 + wx);
          // Window rows grow upwards here; the grid takes its rectangles
          // with top at most bottom, as RECT is.
          cell.top = LONG(y0 + Y + wy);
          cell.bottom = LONG(y1 + Y + wy);
          print = bitmapFont->AddRectangleToGrid(cell);
        }
      }
      if (print) {
        if (empty) {
          bitmapFont->FastPrintEmptyString(line, cell);
        } else if (fastText) {
          bitmapFont->FastPrintString(line, offset);
        } else {
          bitmapFont->PrintString(line, offset[0]);
        }
      }
      if (n > 1) glPopMatrix();
    }
    glPopMatrix();
  }
}

String SimpleSkyvane::LabelTextOf(vozLabel* label, gmxiDataSet* set, int32_t featureId) {
  // The feature from the layer of the data set's layer record.
  vozDataSet* dataSet = set->GetDataSet();
  IUnknown* layer = nullptr;
  for (int i = 0; dataSet && i < int(layerRecords.GetCount()); ++i)
    if (layerRecords[i] && layerRecords[i]->dataSet == dataSet) layer = layerRecords[i]->layer;
  IFeatureLayer* featureLayer = QueryFrom<IFeatureLayer>(layer);
  if (!featureLayer) return String();
  IFeatureClass* featureClass = nullptr;
  featureLayer->get_FeatureClass(&featureClass);
  featureLayer->Release();
  if (!featureClass) return String();
  IFeature* feature = nullptr;
  String text;
  if (SUCCEEDED(featureClass->GetFeature(featureId, &feature)) && feature &&
      FeatureMatchesWhereClause(label->whereClause, feature, featureClass)) {
    ILabelEvaluator* engine = QueryFrom<ILabelEvaluator>(label->evaluator);
    BSTR found = nullptr;
    if (engine && SUCCEEDED(engine->FindLabel(feature, &found)) && found) text = String(found, SysStringLen(found));
    SysFreeString(found);
    if (engine) engine->Release();
  }
  if (feature) feature->Release();
  featureClass->Release();
  return text;
}
