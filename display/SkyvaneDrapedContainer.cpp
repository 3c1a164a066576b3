// A vertex container draped over the globe's surface with the stencil
// drawing: polylines segment by segment, polygons as draped volumes.
#include "display/Skyvane.h"
#include "platform/objectmodel/Symbols.h"
#include "render/graphics/GCVertices.h"

namespace {

// The parts' ranges hold together within the container's records: a count
// within the capacity, an array to read, first indices that do not go
// backwards or beyond the count.
bool RecordsHold(const GCVertices* c) {
  if (c->count < 0 || c->count > c->capacity || (c->points == nullptr && c->vertices == nullptr)) return false;
  for (int k = 0; k < c->PartCount(); ++k) {
    const GCPart* part = c->Part(k);
    if (part == nullptr) return false;
    const int32_t first = part->firstVertex;
    const int32_t end = k + 1 < c->PartCount() && c->Part(k + 1) ? c->Part(k + 1)->firstVertex : c->count;
    if (first < 0 || end < first || end > c->count) return false;
  }
  return true;
}

}  // namespace

void Skyvane::SelectionGLColor(double rgba[4]) {
  LONG rgb = 0xFFFF00;
  BYTE transparency = 255;
  if (IColor* color = nullptr;
      selectionColor && SUCCEEDED(selectionColor->QueryInterface(__uuidof(IColor), reinterpret_cast<void**>(&color))) &&
      color) {
    if (FAILED(color->get_RGB(&rgb))) rgb = 0xFFFF00;
    if (FAILED(color->get_Transparency(&transparency))) transparency = 255;
    color->Release();
  }
  rgba[0] = (rgb & 0xFF) / 255.0;
  rgba[1] = ((rgb >> 8) & 0xFF) / 255.0;
  rgba[2] = ((rgb >> 16) & 0xFF) / 255.0;
  // The transparency as a fraction of 255, times 0.6.
  rgba[3] = transparency * 0.002352941176470588;
}

void Skyvane::DrapedLineWalk(GCVertices* c, int32_t first, int32_t end) {
  auto at = [c](int32_t i) { return c->points ? c->points[i] : c->vertices[i].globe; };
  // The next point of a run: the first point at or after i that is not empty.
  auto skipEmpty = [&](int32_t i) {
    while (i < end && at(i).IsEmpty()) ++i;
    return i;
  };
  BeginStencilDrawing();
  int32_t i = skipEmpty(first);
  if (i < end) {
    WKSPointZ start = at(i), last = start;
    for (++i; i < end;) {
      WKSPointZ p = at(i);
      if (!p.IsEmpty()) {
        if (!(p == last)) {
          DrawDrapedSegment(start, p);
          start = last = p;
        }
        ++i;
        continue;
      }
      // An empty point ends the run; the next one starts at the next real point.
      i = skipEmpty(i + 1);
      if (i >= end) break;
      start = last = at(i);
      ++i;
    }
  }
  EndStencilDrawing();
}

HRESULT Skyvane::DrawDrapedContainer(GCVertices* container) {
  if (recordingFlagA != 0 || container == nullptr) return S_FALSE;
  if (container->PartCount() == 0) return S_OK;
  if (!RecordsHold(container)) return S_FALSE;
  for (int k = 0; k < container->PartCount(); ++k) {
    GCPart* part = container->Part(k);
    const int32_t end = k + 1 < container->PartCount() ? container->Part(k + 1)->firstVertex : container->count;
    if (end < 2) return S_FALSE;
    if (part->selected == 0) {
      SetGLColor(part->color[0], part->color[1], part->color[2], part->color[3] * 0.6);
    } else {
      double rgba[4];
      SelectionGLColor(rgba);
      SetGLColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    const int kind = container->kind;
    if (kind == 3) SetGLLineWidth(part->width);
    if (kind == 4 && end > 2) {
      for (int32_t first = part->firstVertex; first < end;) {
        int32_t count = end - first;
        DrawDrapedPolygonVolume(first, &count, container);
        first += count > 0 ? count : 1;  // always onwards
      }
    } else if (kind == 3 || (kind == 4 && end == 2)) {
      DrapedLineWalk(container, part->firstVertex, end);
    } else {
      return S_FALSE;
    }
  }
  return S_OK;
}
