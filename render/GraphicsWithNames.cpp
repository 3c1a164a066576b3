// Dynamic vector graphics drawn by the display itself, container by
// container, each part under OpenGL selection names (the pick pass reads the
// same drawing): polylines as line strips pulled toward the observer or
// draped, polygons as rings, symbols as drawing trees with their labels.
#include <cmath>

#include "display/Skyvane.h"
#include "framework/GlExtensions.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/EngineTypes.h"
#include "render/DrapeGeometry.h"
#include "render/OcclusionQueries.h"
#include "render/OriginRelative.h"
#include "render/VectorContainers.h"
#include "render/ViewFrustum.h"
#include "render/cachetree/GCacheTree.h"
#include "render/graphics/GCVertices.h"

using drape::V3;

namespace {

// Symbol entry flag of a tree that always faces the viewer.
constexpr uint32_t kBillboardFlag = 1u << 2;

V3 ToV3(const WKSPointZ& p) { return {p.X, p.Y, p.Z}; }

// The range of part k; false when the records do not hold together.
bool PartRange(const GCVertices* c, int k, int32_t held, int32_t* first, int32_t* end) {
  *first = c->Part(k)->firstVertex;
  *end = k + 1 < c->PartCount() ? c->Part(k + 1)->firstVertex : held;
  // A part ends where the next begins, and the last ends at held: with 10 records and parts
  // starting at 0 and 4, the ranges are 0 to 4 and 4 to 10. An empty range is accepted.
  return *first >= 0 && *first <= held && *end >= *first && *end <= held;
}

// The container's records as far as they can be read: count within the
// capacity, a vertex array, parts whose ranges follow one another.
bool Readable(const GCVertices* c, int32_t* held) {
  // The drawing methods index the arrays without further checks, so they rely on this test having
  // passed.
  if (!c->vertices || !c->parts || c->PartCount() == 0 || c->count < 0 || c->count > c->capacity) return false;
  *held = c->count;
  for (int k = 0; k < c->PartCount(); ++k) {
    int32_t first = 0, end = 0;
    if (!c->Part(k) || !PartRange(c, k, *held, &first, &end)) return false;
  }
  return true;
}

// Puts three names on the selection stack: the low and the high half of the owner, since a GL name
// has 32 bits, and then the part's own name. glLoadName replaces the top entry, so a placeholder
// is pushed first.
void PushNames(uint64_t owner, int32_t name) {
  glInitNames();
  glPushName(GLuint(owner & 0xFFFFFFFFu));
  glPushName(GLuint(owner >> 32));
  glPushName(0xFFFFFFFFu);
  glLoadName(GLuint(name));
}

}  // namespace

// Sends a container to the code for its kind: 4 to the polygons, 9 to the symbols, while 3, lines,
// is drawn here. An empty container is a success; unreadable records or another kind give S_FALSE.
HRESULT SimpleSkyvane::DrawGraphicsWithNames(GCVertices* container) {
  if (recordingFlagA != 0 || !container) return S_FALSE;
  if (container->count == 0) return S_OK;
  int32_t held = 0;
  if (!Readable(container, &held)) return S_FALSE;
  GCPart* first = container->Part(0);
  if (!first->selected) SetGLColor(first->color[0], first->color[1], first->color[2], first->color[3]);
  // The width of the first part holds for the whole container.
  if (container->kind == 3) SetGLLineWidth(first->width);
  if (container->kind == 4) return DrawContainerPolygons(container);
  if (container->kind == 9) {
    DrawContainerSymbols(container);
    return S_OK;
  }
  if (container->kind != 3) return S_FALSE;
  // Lines belong wholly to the first pass, so the second has nothing to do.
  if (SecondPassFlag() != 0) return S_OK;

  const V3 observer{frame.observer[0], frame.observer[1], frame.observer[2]};
  const V3 origin{frame.coordinateOrigin[0], frame.coordinateOrigin[1], frame.coordinateOrigin[2]};
  const bool relative = DrawOverlayMatrixFlag() != 0;
  const bool selecting = frame.selecting != 0;
  // The separate points array, where there is one, takes precedence over the vertices' own globe
  // positions.
  auto position = [&](int32_t i) {
    return container->points ? container->points[i] : container->vertices[i].globe;
  };
  // The selection colour (yellow when the colour object gives none).
  double selection[4] = {1, 1, 0, 1};
  if (IColor* color = nullptr;
      selectionColor && SUCCEEDED(selectionColor->QueryInterface(__uuidof(IColor), reinterpret_cast<void**>(&color))) &&
      color) {
    LONG rgb = 0;
    if (SUCCEEDED(color->get_RGB(&rgb))) {
      // Red is in the lowest byte: 0x00FFFF gives red 1, green 1 and blue 0.
      selection[0] = (rgb & 0xFF) / 255.0;
      selection[1] = ((rgb >> 8) & 0xFF) / 255.0;
      selection[2] = ((rgb >> 16) & 0xFF) / 255.0;
    }
    color->Release();
  }
  // Distances here are squared, in globe radii. The fallback 1e-4 therefore means 0.01 of a
  // radius, and a container's own distance is raised to surfaceHuggingThreshold when it is
  // smaller.
  const double threshold =
      container->drapeDistance2 > 0 ? std::max(container->drapeDistance2, surfaceHuggingThreshold) : 1e-4;
  const double maxD2 = container->maxDistance2;
  auto vertex = [&](const WKSPointZ& q) {
    V3 p = ToV3(q);
    // The 5% pull toward the observer is left out while selecting, so picking sees the lines at
    // their true positions.
    if (!selecting) p = observer + (p - observer) * 0.95;
    if (relative) p = p - origin;
    glVertex3d(p.x, p.y, p.z);
  };

  for (int k = 0; k < container->PartCount(); ++k) {
    GCPart* part = container->Part(k);
    int32_t begin = 0, end = 0;
    PartRange(container, k, held, &begin, &end);
    if (!part->selected) SetGLColor(part->color[0], part->color[1], part->color[2], part->color[3]);
    if (part->pickOwner != 0) {
      glInitNames();
      glPushName(GLuint(part->pickOwner & 0xFFFFFFFFu));
      glPushName(GLuint(part->pickOwner >> 32));
      glPushName(0xFFFFFFFFu);
      // With a negative feature id the placeholder 0xFFFFFFFF stays as the top name.
      if (part->featureId >= 0) glLoadName(GLuint(part->featureId));
    }
    if (end - begin < 2) continue;
    // The segments of the part, in order: (previous, v) for each v that
    // starts one; an empty position breaks the strip.
    auto walk = [&](auto&& segment, auto&& breakStrip) {
      WKSPointZ previous = position(begin);
      for (int32_t v = begin + 1; v < end; ++v) {
        const WKSPointZ p = position(v);
        if (p.IsEmpty()) {
          breakStrip();
          if (v < end - 2) {
            // The position after the gap becomes the start of the next segment. With end at 6 and
            // position 3 empty, the walk goes on with the segment from 4 to 5.
            previous = position(v + 1);
            ++v;
          }
          continue;
        }
        // Repeated positions make no segment, and previous stays as it is.
        if (p.X == previous.X && p.Y == previous.Y && p.Z == previous.Z) continue;
        segment(previous, p);
        previous = p;
      }
    };
    // The part is walked twice. The first walk draws plain strips and notes whether some segment
    // needs draping; the second drapes those, since stencil work cannot be done between glBegin
    // and glEnd.
    bool open = false, needsDrape = false;
    auto endStrip = [&] {
      if (open) glEnd();
      open = false;
    };
    walk(
        [&](const WKSPointZ& a, const WKSPointZ& b) {
          const double d2 = drape::PointSegmentDistanceSquared(observer, ToV3(a), ToV3(b));
          // A squared chord of 0.001 is a length of about 0.032 radii, or 1.8 degrees of arc. The
          // middle of such a straight line lies about 0.000125 radii under the sphere, so longer
          // ones are draped.
          const double chord2 = (ToV3(b) - ToV3(a)).Dot(ToV3(b) - ToV3(a));
          if (maxD2 > 0 && d2 > maxD2) {
            // A segment beyond the distance limit is dropped, and the strip is closed so that it
            // does not bridge the hole.
            endStrip();
          } else if (container->draped && (d2 <= threshold || chord2 >= 0.001)) {
            endStrip();
            needsDrape = true;
          } else {
            if (part->selected) SetGLColor(selection[0], selection[1], selection[2], selection[3]);
            // Just the first segment of a strip sends its start; the following ones begin where
            // the one before ended.
            if (!open) {
              glBegin(GL_LINE_STRIP);
              vertex(a);
              open = true;
            }
            vertex(b);
          }
        },
        endStrip);
    endStrip();
    if (!needsDrape) continue;
    // Draped pieces get the name -3 - id, which keeps them apart from plain ids of 0 and up:
    // feature 5 becomes -8. The same formula turns the name back into the id.
    if (part->pickOwner != 0) PushNames(part->pickOwner, -3 - part->featureId);
    BeginStencilDrawing();
    walk(
        [&](const WKSPointZ& a, const WKSPointZ& b) {
          const double d2 = drape::PointSegmentDistanceSquared(observer, ToV3(a), ToV3(b));
          const double chord2 = (ToV3(b) - ToV3(a)).Dot(ToV3(b) - ToV3(a));
          // The same test as in the first walk, so the segments skipped there for draping are the
          // ones drawn here. The two conditions must be changed together.
          if (!(d2 <= threshold || chord2 >= 0.001)) return;
          if (!(maxD2 == 0 || d2 <= maxD2)) return;
          if (part->selected) SetGLColor(selection[0], selection[1], selection[2], selection[3]);
          // DrawDrapedSegment writes to its arguments, so it gets copies and not the walk's own
          // positions.
          WKSPointZ from = a, to = b;
          DrawDrapedSegment(from, to);
        },
        [] {});
    EndStencilDrawing();
  }
  return S_OK;
}

// Draws the rings of each part, which are separated by empty positions, either draped or as flat
// polygons. The current colour is the one the caller has set.
HRESULT SimpleSkyvane::DrawContainerPolygons(GCVertices* container) {
  if (SecondPassFlag() != 0) return S_OK;
  int32_t held = 0;
  if (!container || !Readable(container, &held)) return S_FALSE;
  const V3 origin{frame.coordinateOrigin[0], frame.coordinateOrigin[1], frame.coordinateOrigin[2]};
  const bool relative = DrawOverlayMatrixFlag() != 0;
  for (int k = 0; k < container->PartCount(); ++k) {
    GCPart* part = container->Part(k);
    int32_t begin = 0, end = 0;
    PartRange(container, k, held, &begin, &end);
    if (part->pickOwner != 0) {
      glInitNames();
      glPushName(GLuint(part->pickOwner & 0xFFFFFFFFu));
      glPushName(GLuint(part->pickOwner >> 32));
      glPushName(0xFFFFFFFFu);
    }
    // Draped polygons use the same -3 - id naming as draped lines.
    glLoadName(GLuint(container->draped ? -3 - part->featureId : part->featureId));
    for (int32_t first = begin; first < end;) {
      if (container->draped) {
        // Offers all that is left of the part and gets back how many records the ring used. When
        // nothing was drawn and count is unchanged, the rest of the part is passed over.
        int32_t count = end - first;
        DrawDrapedPolygonVolume(first, &count, container);
        // At least one record is stepped over, so the loop ends even if count comes back as 0.
        first += std::max<int32_t>(count, 1);
        continue;
      }
      // A ring runs to the next empty position or the part's end.
      int32_t last = first;
      auto at = [&](int32_t i) { return container->points ? container->points[i] : container->vertices[i].globe; };
      while (last < end && !at(last).IsEmpty()) ++last;
      // A ring of fewer than three corners has no area and is skipped.
      if (!IsRecording() && last - first >= 3) {
        glBegin(GL_POLYGON);
        for (int32_t i = first; i < last; ++i) {
          V3 p = ToV3(at(i));
          if (relative) p = p - origin;
          glVertex3d(p.x, p.y, p.z);
        }
        glEnd();
      }
      // Steps over the empty position too: a ring in records 0 to 3 with record 4 empty continues
      // at 5.
      first = last + 1;
    }
  }
  return S_OK;
}

// Draws one symbol per part, placed at the vertex with the part's number. The first pass draws the
// trees, the second just the labels, with the same placement.
HRESULT SimpleSkyvane::DrawContainerSymbols(GCVertices* container) {
  int32_t held = 0;
  if (!container || !container->vertices || container->count <= 0 || !Readable(container, &held)) return S_FALSE;
  const V3 observer{frame.observer[0], frame.observer[1], frame.observer[2]};
  const V3 origin{frame.coordinateOrigin[0], frame.coordinateOrigin[1], frame.coordinateOrigin[2]};
  const V3 view{frame.viewDirection[0], frame.viewDirection[1], frame.viewDirection[2]};
  const bool relative = DrawOverlayMatrixFlag() != 0;
  const bool secondPass = SecondPassFlag() != 0;
  // Part k reads vertex k, so the loop must not go past the vertices held.
  const int parts = std::min(container->PartCount(), int(held));
  gmxiDataSet* set = nullptr;
  bool setSought = false;
  for (int k = 0; k < parts; ++k) {
    GCPart* part = container->Part(k);
    const GCVertex& vertex = container->vertices[k];
    // 1. The symbol tree: the part's own, or the symbol table's entry of the
    // data set its owner names (borrowed, never deleted with the part).
    bool billboard = false;
    // Looked up at the first part with an owner and kept for the rest of the container, because
    // the search goes through all records.
    if (part->pickOwner != 0 && !setSought) {
      set = FindGraphicsSet(part->pickOwner);
      setSought = true;
    }
    // The tree found is stored in the part, so later frames skip this lookup. A part whose tree
    // cannot be found ends the drawing of the container.
    if (!part->drawable) {
      if (part->pickOwner == 0) return S_FALSE;
      if (!set || part->symbolIndex < 0 || part->symbolIndex >= set->GetSymbolCount()) return S_FALSE;
      const gmxiDataSet::SymbolEntry& entry = set->Symbols()[size_t(part->symbolIndex)];
      if (!entry.tree) return S_FALSE;
      part->drawable = static_cast<GCacheTree*>(entry.tree);
      part->borrowed = -1;
    }
    // Read on each drawing, as the stored tree does not carry this flag of the table entry.
    if (set && part->symbolIndex >= 0 && part->symbolIndex < set->GetSymbolCount())
      billboard = (set->Symbols()[size_t(part->symbolIndex)].flags & kBillboardFlag) != 0;
    GCacheTree* tree = part->drawable;
    // 2.-3.
    if (part->secondPass) SecondPassRequestedFlag() = 1;
    SetGLColor(part->color[0], part->color[1], part->color[2], part->color[3]);
    if (part->pickOwner != 0) PushNames(part->pickOwner, -3 - part->featureId);
    // 4.-5.
    V3 p = ToV3(vertex.globe);
    // Moves a billboard 8% of the way to the observer, so that the ground around its place does
    // not cut into it: from 1 to 1.24 with the observer at 4.
    if (billboard && part->shared && part->symbolIndex >= 0) p = observer + (p - observer) * 0.92;
    // The returns inside the loop lie above this push, so it is matched by the pop at the loop's
    // end.
    glPushMatrix();
    const V3 at = relative ? p - origin : p;
    glTranslated(at.x, at.y, at.z);
    const V3 v = p - observer;
    // 6.-7. Size and orientation of shared symbols.
    if (part->shared) {
      // The dot product is the symbol's distance along the view direction. Scaling by it cancels
      // perspective, so the size on screen stays the same; a world-sized symbol leaves it out and
      // shrinks with distance.
      double s = part->worldSized ? container->scale : container->scale * v.Dot(view);
      if (part->symbolSize > 0) {
        s *= part->symbolSize;
        if (!part->worldSized) s *= LabelScale();
      } else if (frame.viewport[2] > 0) {
        // Without a size of its own the symbol follows the window: a viewport 640 wide doubles it,
        // one 2560 wide halves it.
        s *= 1280.0 / frame.viewport[2];
      }
      glScaled(s, s, s);
      if (billboard) {
        // Turns the symbol by the view's own angles, so that it faces the viewer. The GL applies
        // the last rotation to the vertices first, so the order matters.
        glRotated(frame.viewAzimuth, 0, 0, 1);
        glRotated(frame.viewPolarAngle, 1, 0, 0);
        glRotated(frame.negatedRoll, 0, 0, 1);
      } else {
        // Stands the symbol's Z axis upright on the globe. At longitude 0 and latitude 0 the 90
        // degree turn about Y takes +Z to +X, the direction of that place; heading, tilt and roll
        // then act in the symbol's own axes.
        glRotated(vertex.lon, 0, 0, 1);
        glRotated(90.0 - vertex.lat, 0, 1, 0);
        glRotated(part->heading + 90.0, 0, 0, 1);
        if (part->tilt != 0) glRotated(part->tilt, 0, 1, 0);
        if (part->roll != 0) glRotated(part->roll, 1, 0, 0);
      }
    }
    // 8. Labels in the second pass.
    if (secondPass && billboard && part->secondPass) {
      // The labels are drawn while the symbol's position, size and rotation are still on the
      // matrix stack.
      const double toSymbol[3] = {v.x, v.y, v.z};
      DrawSymbolLabels(container, k, toSymbol);
    }
    // 9.-10. The symbol, measured when its labels wait for the second pass.
    if (!secondPass) {
      vozDrawCachePars pars{};
      pars.alphaFactor = 0.05f;
      pars.polygonOffsetFactor = 0.0f;
      pars.polygonOffsetUnits = 60.0f;
      pars.normalPass = 1;
      pars.opacity = part->symbolByte;
      pars.polygonOffsetMode = 10;
      pars.opaquePass = 1;
      pars.transparentPass = 1;
      pars.display = this;
      for (int i = 0; i < 4; ++i) pars.color[i] = part->color[i];
      pars.levelSettings[0] = 0;
      pars.levelSettings[1] = 2;
      pars.levelSettings[2] = 4;
      const bool lightingWas = glIsEnabled(GL_LIGHTING) != 0;
      // A tree marked unlit is drawn without lighting even if it is no billboard; a billboard
      // without the mark keeps the lighting it finds.
      if (tree->flags & kGCacheUnlitFlag) {
        glDisable(GL_LIGHTING);
      } else if (!billboard) {
        glEnable(GL_LIGHTING);
      }
      // 0 means that no query was made. Otherwise the id stays in the part after drawing, so the
      // samples that passed can be asked for later.
      part->queryId = 0;
      if (part->secondPass && glBeginQueryARB && glEndQueryARB) part->queryId = int32_t(NextOcclusionQuery());
      if (part->queryId != 0) glBeginQueryARB(GL_SAMPLES_PASSED, GLuint(part->queryId));
      tree->Draw(&pars);
      if (part->queryId != 0) glEndQueryARB(GL_SAMPLES_PASSED);
      if (part->selected) {
        pars.normalPass = 0;
        glDisable(GL_LIGHTING);
        glLineWidth(4.0f);
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        glColor4d(0, 1, 1, 1);
        tree->Draw(&pars);
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        // Width and colour were changed by direct GL calls, so they are set back from the
        // display's record of the current values.
        glLineWidth(currentLineWidth);
        glColor4d(currentGLColor[0], currentGLColor[1], currentGLColor[2], currentGLColor[3]);
      }
      lightingWas ? glEnable(GL_LIGHTING) : glDisable(GL_LIGHTING);
    }
    glPopMatrix();
  }
  return S_OK;
}

gmxiDataSet* SimpleSkyvane::FindGraphicsSet(uint64_t owner) {
  // The owner names the graphics set of one of the display's records of
  // dynamic graphics; an owner that names none is not followed.
  gmxiDataSet* found = nullptr;
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& record) {
    // The owner is compared with the addresses of sets that are present, and is not itself turned
    // into a pointer. An owner whose set is gone therefore gives null.
    if (record && record->internalDataSet && reinterpret_cast<uint64_t>(record->internalDataSet) == owner)
      found = record->internalDataSet;
  });
  return found;
}

HRESULT Skyvane::DrawGraphicsWithNames(GCVertices* container) { return SimpleSkyvane::DrawGraphicsWithNames(container); }
