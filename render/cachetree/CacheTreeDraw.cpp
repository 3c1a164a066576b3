// Drawing a tree with OpenGL, with the lazy loading and fading in of the
// textures of its texture nodes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "framework/GlExtensions.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Files.h"
#include "render/cachetree/CacheTreeDisplay.h"
#include "render/cachetree/GCacheTree.h"
#include "render/cachetree/TreeTransition.h"
#include "textures/GCTexture.h"

// Every offset the trees read of the engine's draw state.
static_assert(offsetof(vozDrawCachePars, alphaFactor) == 0);
static_assert(offsetof(vozDrawCachePars, polygonOffsetFactor) == 4);
static_assert(offsetof(vozDrawCachePars, polygonOffsetUnits) == 8);
static_assert(offsetof(vozDrawCachePars, normalPass) == 12);
static_assert(offsetof(vozDrawCachePars, drawnComplete) == 13);
static_assert(offsetof(vozDrawCachePars, loadTexturesAtOnce) == 14);
static_assert(offsetof(vozDrawCachePars, untexturedLit) == 15);
static_assert(offsetof(vozDrawCachePars, skipPrimitives) == 16);
static_assert(offsetof(vozDrawCachePars, opacity) == 17);
static_assert(offsetof(vozDrawCachePars, polygonOffsetMode) == 18);
static_assert(offsetof(vozDrawCachePars, polygonOffsetAccum) == 19);
static_assert(offsetof(vozDrawCachePars, opaquePass) == 20);
static_assert(offsetof(vozDrawCachePars, transparentPass) == 21);
static_assert(offsetof(vozDrawCachePars, colorTransparent) == 22);
static_assert(offsetof(vozDrawCachePars, transparencyMet) == 23);
static_assert(offsetof(vozDrawCachePars, display) == 24);
static_assert(offsetof(vozDrawCachePars, layerRecord) == 32);
static_assert(offsetof(vozDrawCachePars, color) == 40);
static_assert(offsetof(vozDrawCachePars, colorFactorExtra) == 72);
static_assert(offsetof(vozDrawCachePars, textureSlot) == 76);
static_assert(offsetof(vozDrawCachePars, levelSettings) == 77);
// The total size matters too, because Draw copies the whole block in and back out.
static_assert(sizeof(vozDrawCachePars) == 88);

namespace {

// The draw state block belongs to the drawing thread: two displays drawing
// on two threads each have their own.
thread_local vozDrawCachePars t_state;
// A transition changed the GL colour.
thread_local bool t_transitionColour = false;

constexpr double kBytesPerMegabyte = 1048576.0;

// The transparent flag picks the pass that has to be enabled, so a state with both passes set
// draws opaque and translucent colours in one go.
bool DrawsCurrentColour() { return t_state.colorTransparent ? t_state.transparentPass : t_state.opaquePass; }

const CacheTreeDisplayOps& Ops() { return GetCacheTreeDisplayOps(); }

void SetColour(double r, double g, double b, double a) {
  if (t_state.display && Ops().setColor) {
    Ops().setColor(t_state.display, r, g, b, a);
  } else {
    glColor4d(r, g, b, a);
  }
}

void RequestRefresh() {
  if (t_state.display && Ops().setRefreshPending) Ops().setRefreshPending(t_state.display);
}

vozMemory* EngineMemory() {
  return t_state.display && Ops().engineMemory ? Ops().engineMemory(t_state.display) : nullptr;
}

// Positive values are real query ids; 0, -1, -2 and -3 are states of a node and must not reach the
// display's free list.
void ReturnQuery(int32_t id) {
  if (id > 0 && t_state.display && Ops().returnQuery) Ops().returnQuery(t_state.display, uint32_t(id));
}

// A query id from the display's free list or a new one; -3 without query
// support.
int32_t TakeQuery() {
  uint32_t id = 0;
  if (t_state.display && Ops().takeFreeQuery && Ops().takeFreeQuery(t_state.display, &id) && id > 0)
    return int32_t(id);
  if (!glGenQueriesARB) return -3;
  glGenQueriesARB(1, &id);
  return id > 0 ? int32_t(id) : -3;
}

bool QueueDefinition(GCTexture* record, int slot) {
  // The settings and the slot go into the record before it is handed over, so the queue receives
  // it already filled in.
  std::memcpy(record->levelSettings, t_state.levelSettings, 4);
  record->requestedSlot = uint8_t(slot);
  return t_state.display && Ops().queueTextureDefinition && Ops().queueTextureDefinition(t_state.display, record, slot);
}

String TextureFileName(const String& folder, int number, const String& suffix) {
  String path = folder;
  if (!path.IsEmpty() && path[path.Length() - 1] != u'\\' && path[path.Length() - 1] != u'/') path.Append(u"\\");
  String name;
  // Number 255 with suffix ".ddt" gives "i000000ff.dat.ddt".
  name.Format(u"i%08x.dat", unsigned(number));
  path.Append(name.c_str());
  path.Append(suffix.c_str());
  return path;
}

// A record nothing has prepared yet: no pixels, no table index, no slot
// defined.
bool IsBare(const GCTexture& r) {
  if (r.pixels || r.tableIndex != -1) return false;
  for (uint8_t f : r.slotFlags) {
    if (f & GCTexture::kDefined) return false;
  }
  return true;
}

void Prepare(GCTexture& r, const String& path) {
  r.filePath = path;
  r.fileExists = PathFileExistsW(path.c_str()) ? 1 : 0;
  for (int s = 0; s < GCTexture::kSlots; ++s) {
    r.glNames[s] = 0;
    r.slotFlags[s] &= uint8_t(~GCTexture::kDefined);
  }
}

// Reports true just when lighting was off before, so a node later turns off what it turned on
// itself and leaves an outer node's lighting alone.
void EnableLighting(bool* enabledHere) {
  if (!glIsEnabled(GL_LIGHTING)) {
    glEnable(GL_LIGHTING);
    *enabledHere = true;
  }
}

}  // namespace

// Walks the tree depth first, a node before its children. Texture and lighting switched on by a
// node last until its children are done; colour, point size and line width are not restored and
// carry on to the nodes that follow.
void GCacheTree::DrawNode(int index) {
  struct Frame {
    int index;
    bool texture;
    bool lighting;
  };
  // Siblings are walked in a loop and children through an explicit stack,
  // so that neither long chains nor deep trees cost call stack.
  auto endQuery = [this] {
    // Colour, texture and image nodes call this first, so the samples counted belong to the
    // primitives drawn since the query began and not to what comes after.
    if (queryActive) {
      glEndQueryARB(GL_SAMPLES_PASSED);
      queryActive = 0;
    }
  };
  std::vector<Frame> open;
  int n = index;
  for (;;) {
    // A null node is the end of a sibling chain: the parent on the stack is closed and the walk
    // goes on with the parent's next sibling. An empty stack ends the walk.
    GCacheNode* node = Node(n);
    if (!node) {
      if (open.empty()) return;
      const Frame done = open.back();
      open.pop_back();
      if (done.texture) glDisable(GL_TEXTURE_2D);
      if (done.lighting) glDisable(GL_LIGHTING);
      n = Node(done.index)->nextSibling;
      continue;
    }
    Frame frame{n, false, false};
    const bool normalPass = t_state.normalPass != 0;
    switch (node->kind) {
      case kGCachePrimitive: {
        auto* p = static_cast<GCachePrimitive*>(node);
        // This test stands before the pass test, so the first primitive met uses up the marker
        // even if its colour belongs to the other pass. Primitives after it draw normally.
        if (pendingQuery == -2) {
          pendingQuery = 0;  // nothing of it was visible: skip it once
          break;
        }
        if (t_state.skipPrimitives || !DrawsCurrentColour()) break;
        if (!(flags & (kGCacheHasTextures | kGCacheUnlitFlag))) EnableLighting(&frame.lighting);
        // The query chosen by DrawTexturedNode starts here, at the first primitive really drawn.
        // While queryActive is set, further primitives add to the same count.
        if (!queryActive && pendingQuery > 0 && glBeginQueryARB) {
          glBeginQueryARB(GL_SAMPLES_PASSED, GLuint(pendingQuery));
          queryActive = 1;
        }
        if (FloatsPerVertex(p->format) == 0 || !p->vertices) break;
        glInterleavedArrays(p->format, 0, p->vertices);
        for (int r = 0; r < p->rangeCount; ++r) {
          const GCacheRange range = GetRange(p->ranges, r);
          if (range.first >= 0 && range.count > 0) glDrawArrays(range.mode, range.first, range.count);
        }
        break;
      }
      case kGCacheColor: {
        // Outside the normal pass the tree's colours are ignored and the GL colour set by the
        // caller stays in force.
        if (!normalPass) break;
        endQuery();
        glDisable(GL_TEXTURE_2D);
        t_transitionColour = false;
        const uint8_t* c = static_cast<GCacheColor*>(node)->rgba;
        if (t_state.polygonOffsetMode >= 9) {
          // Colour-coded depth offsets: the low bits of the colour order
          // coplanar layers.
          const int code = 4 * (c[0] & 1) + 2 * (c[1] & 1) + (c[2] & 1);
          // Example: channels 255, 254, 255 have low bits 1, 0, 1, so code is 5 and k is 2. From a
          // sum of 0 the units drop by 2 * 31.3 = 62.6, and a second such colour drops them by
          // 125.2. Three odd channels give k = 0, which pushes back by 99.9 and restarts the sum.
          const int k = 7 - code;
          if (k < 1) {
            glPolygonOffset(t_state.polygonOffsetFactor, float(t_state.polygonOffsetUnits + 99.9));
            t_state.polygonOffsetAccum = 0;
          } else {
            // The sum is held in a byte; the cap at 255 keeps it from wrapping to a small offset.
            t_state.polygonOffsetAccum = uint8_t(std::min(t_state.polygonOffsetAccum + k, 255));
            glPolygonOffset(t_state.polygonOffsetFactor,
                            float(t_state.polygonOffsetUnits - t_state.polygonOffsetAccum * 31.3));
          }
        }
        // Integer arithmetic rounds down: alpha 128 at opacity 128 gives 16384 / 255 = 64.
        const int alpha8 = c[3] * t_state.opacity / 255;
        // The opacity of the draw alone decides the pass; the node's own alpha has no part in it.
        t_state.colorTransparent = t_state.opacity != 255;
        if (t_state.colorTransparent) t_state.transparencyMet = 1;
        // The alpha is stored without the opacity, since DrawTexturedNode multiplies the opacity
        // in itself.
        for (int i = 0; i < 4; ++i) t_state.color[i] = c[i] / 255.0;
        if (t_state.display && Ops().setColor) {
          Ops().setColor(t_state.display, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, alpha8 / 255.0);
        } else {
          glColor4ub(c[0], c[1], c[2], GLubyte(alpha8));
        }
        // The threshold follows the colour's own alpha, so a faint colour is not cut off as a
        // whole. With alpha 128, opacity 255 and factor 0.5 it is about 0.25, while the colour
        // itself has about 0.5.
        glAlphaFunc(GL_GREATER, float(c[3] * t_state.alphaFactor * t_state.opacity / (255.0 * 255.0)));
        if (!(flags & (kGCacheHasTextures | kGCacheUnlitFlag))) EnableLighting(&frame.lighting);
        break;
      }
      case kGCachePointSize: {
        const float size = static_cast<GCacheFloat*>(node)->value;
        glPointSize(normalPass ? size : size + 4.0f);
        break;
      }
      case kGCacheLineWidth: {
        const float width = static_cast<GCacheFloat*>(node)->value;
        if (!normalPass) {
          glLineWidth(width + 4.0f);
        } else if (width > 0) {
          if (t_state.display && Ops().setLineWidth) {
            Ops().setLineWidth(t_state.display, width);
          } else {
            glLineWidth(width);
          }
        }
        break;
      }
      case kGCacheTexture:
        // In this mode no texture is loaded or bound; the node just lights its children, in either
        // pass.
        if (t_state.untexturedLit) {
          EnableLighting(&frame.lighting);
        } else if (normalPass) {
          endQuery();
          DrawTexturedNode(static_cast<GCacheTextureNode*>(node), &frame.texture, &frame.lighting);
        }
        break;
      case kGCacheImage: {
        endQuery();
        auto* image = static_cast<GCacheImage*>(node);
        if (!image->pixels || image->height == 0) break;
        // The image hangs at the model origin. When that point is clipped, the raster position is
        // invalid and OpenGL draws no pixels.
        glRasterPos3d(0, 0, 0);
        // An image 64 pixels high with a drawn height of 32 gets a zoom of 0.5, applied to both
        // axes.
        const float zoom = image->drawnHeight / float(image->height);
        glPixelZoom(zoom, zoom);
        if (normalPass) {
          glDrawPixels(GLsizei(image->width), GLsizei(image->height), image->format, GL_UNSIGNED_BYTE, image->pixels);
        } else {
          glEnable(GL_COLOR_LOGIC_OP);
          // With OR, black image pixels leave the frame buffer as it is and set bits are added to
          // it.
          glLogicOp(GL_OR);
          glDrawPixels(GLsizei(image->width), GLsizei(image->height), image->format, GL_UNSIGNED_BYTE, image->pixels);
          glDisable(GL_COLOR_LOGIC_OP);
        }
        break;
      }
      default: break;  // groups and unlit markers
    }
    // Leaves are pushed too: their missing child closes the frame on the next turn, which is where
    // their lighting is turned off.
    open.push_back(frame);
    n = node->firstChild;
  }
}

uint8_t GCacheTree::Draw(vozDrawCachePars* pars) {
  if (!pars) return 0;
  LoadGlExtensions();
  // The walk works on this thread's copy, which is written back at the end. The current colour,
  // the offset sum and transparencyMet therefore carry over to the next tree drawn with the same
  // block.
  t_state = *pars;
  lastDisplay = t_state.display;
  lastSlot = t_state.textureSlot;
  // Starts true just for a normal pass, and the walk can only lower it, so a pass of another kind
  // never reports a complete drawing.
  drawnComplete = t_state.normalPass;
  if (t_state.colorTransparent || t_state.opacity != 255) t_state.colorTransparent = 1;
  pendingQuery = 0;
  queryActive = 0;
  if (Node(root)) {
    DrawNode(root);
  } else {
    drawnComplete = 0;
  }
  // A query begun by the last primitives has no later node to end it.
  if (queryActive) glEndQueryARB(GL_SAMPLES_PASSED);
  queryActive = 0;
  pendingQuery = 0;
  *pars = t_state;
  // The result is kept in the tree during the walk, so it must be stored after the copy above,
  // which would overwrite it.
  pars->drawnComplete = drawnComplete;
  return drawnComplete;
}

// Turns a slot's decoded image into an OpenGL texture and answers whether the slot can be drawn.
// Once an upload is tried, the image is deleted whether it worked or not, so another try needs the
// slot to be decoded again. Needs the GL context current on the calling thread.
bool GCacheTree::UploadTexture(GCacheTextureNode* node, int slot) {
  GCTexture* r = node ? node->record : nullptr;
  if (!r || slot < 0 || slot >= GCTexture::kSlots) return false;
  if (r->glNames[slot] && (r->slotFlags[slot] & GCTexture::kDefined)) return true;
  TextureLevelTable* image = r->slotImages[slot];
  if (!image || !(r->slotFlags[slot] & GCTexture::kDefined)) return false;
  const uint32_t format = image->internalFormat;
  // Whatever is not one of the two plain formats is taken as compressed data.
  const bool compressed = format != GL_RGB5_A1 && format != GL_RGBA8;
  if (!r->glNames[slot]) glGenTextures(1, &r->glNames[slot]);
  // Old errors are drained so that the checks below see just those of this upload. The limit of 32
  // keeps a context that goes on reporting errors from hanging the loop.
  for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i) {
  }
  glBindTexture(GL_TEXTURE_2D, r->glNames[slot]);
  // Rows lie without padding. A level one texel wide in the 16-bit format has rows of 2 bytes,
  // which the default alignment of 4 would read as 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  if (compressed) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    // Mipmap filtering needs a complete chain; naming the last stored level lets a chain that
    // stops before 1 x 1 count as complete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, std::max(image->lastLevel, 0));
    glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_FALSE);
  }
  GLenum error = GL_NO_ERROR;
  int64_t uploaded = 0;
  // A table whose levels do not lie inside its data is never handed to
  // OpenGL, which would read past it.
  if (!image->LevelsFit()) error = GL_INVALID_VALUE;
  for (int level = 0; error == GL_NO_ERROR && level <= image->lastLevel; ++level) {
    const int w = image->levelWidth[level], h = image->levelHeight[level];
    const uint8_t* bytes = image->data + image->levelOffset[level];
    if (format == GL_RGBA8 || format == GL_RGB5_A1) {
      // A 64 x 64 level needs 16384 bytes as GL_RGBA8 and 8192 as GL_RGB5_A1. glTexImage2D takes
      // no byte count, so a short level has to be caught here.
      const int64_t needed = int64_t(w) * h * (format == GL_RGBA8 ? 4 : 2);
      if (needed > image->levelSize[level]) {
        error = GL_INVALID_VALUE;
        break;
      }
      glTexImage2D(GL_TEXTURE_2D, level, GLint(format), w, h, 0, GL_RGBA,
                   format == GL_RGBA8 ? GL_UNSIGNED_BYTE : GL_UNSIGNED_SHORT_5_5_5_1, bytes);
    } else {
      PFNGLCOMPRESSEDTEXIMAGE2DARBPROC upload = glCompressedTexImage2DARB;
      if (!upload) {
        // This drops kPending; the failure branch below then removes kDefined, which leaves the
        // slot with no flags.
        r->slotFlags[slot] = GCTexture::kDefined;
        error = GL_INVALID_OPERATION;
        break;
      }
      upload(GL_TEXTURE_2D, level, format, w, h, 0, image->levelSize[level], bytes);
    }
    // Four bytes are counted per texel whatever the format, so a compressed level weighs as much
    // as a plain 32-bit one.
    uploaded += int64_t(w) * h * 4;
    error = glGetError();
  }
  if (error == GL_NO_ERROR && compressed) {
    // Asks whether the driver really kept level 0 compressed; if it did not, the upload counts as
    // failed.
    GLint isCompressed = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_ARB, &isCompressed);
    if (!isCompressed) error = GL_INVALID_OPERATION;
  }
  const bool ok = error == GL_NO_ERROR;
  vozMemory* memory = EngineMemory();
  if (!ok) {
    // Deleting the name also discards levels uploaded before the failing one.
    glDeleteTextures(1, &r->glNames[slot]);
    r->glNames[slot] = 0;
    if (compressed) r->slotFlags[slot] &= uint8_t(~GCTexture::kDefined);  // reloaded later
  } else {
    r->slotFlags[slot] &= uint8_t(~GCTexture::kPending);
    r->slotMemory[slot] = uint32_t(std::min<int64_t>(uploaded, UINT32_MAX));
    if (memory) memory->UpdateTextureUsage(double(uploaded) / kBytesPerMegabyte, GCTexture::kUploadedUsage);
  }
  // The decoded bytes leave the count on success and on failure alike. ByteSize reads the image,
  // so this comes before the delete.
  if (memory) memory->UpdateTextureUsage(-double(image->ByteSize()) / kBytesPerMegabyte, GCTexture::kDecodedUsage);
  delete image;
  r->slotImages[slot] = nullptr;
  return ok;
}

void GCacheTree::DrawTexturedNode(GCacheTextureNode* node, bool* textureEnabled, bool* lightingEnabled) {
  const TreeTransition& transition = GetTreeTransition();
  const int steps = transition.steps;
  const float* table = transition.table;
  const int s = t_state.textureSlot;
  GCTexture* r = node->record;
  const double a = t_state.opacity * t_state.color[3] / 255.0;
  int used = s;
  bool ready = false;
  // A slot of 3 or more means that no texture is wanted, and the node goes straight to the
  // placeholder.
  if (s < 3 && r) {
    const uint8_t slotFlags = r->slotFlags[s] & (GCTexture::kDefined | GCTexture::kPending);
    if (r->glNames[s] && slotFlags == GCTexture::kDefined) {
      ready = true;
    } else if (r->glNames[s] && slotFlags == (GCTexture::kDefined | GCTexture::kPending)) {
      ready = false;  // a reload is pending
    } else if (UploadTexture(node, s)) {
      ready = true;
    } else if (!(r->glNames[s] && (r->slotFlags[s] & GCTexture::kDefined))) {
      drawnComplete = 0;
      const int highest = std::min<int>(t_state.levelSettings[0], GCTexture::kSlots - 1);
      // Up to two following slots may stand in, limited by levelSettings[0]: for slot 0 with a
      // setting of 1, slot 1 alone is tried.
      for (int c = s + 1; c <= s + 2 && c <= highest; ++c) {
        if ((r->slotFlags[c] & (GCTexture::kDefined | GCTexture::kPending)) == GCTexture::kDefined &&
            UploadTexture(node, c)) {
          used = c;
          ready = true;
          break;
        }
      }
      // A slot already pending is not requested a second time.
      if (!(r->slotFlags[s] & GCTexture::kPending)) {
        auto queueNow = [&] {
          QueueDefinition(r, s);
          // From here -1 means that the request was made. If the slot is still neither defined nor
          // pending at a later draw, the request is repeated with the record's stored priority.
          node->queryId = -1;
          pendingQuery = -1;
          node->waitCounter = 0;
        };
        if ((flags & kGCacheUnlitFlag) || t_state.loadTexturesAtOnce) {
          r->priority = 3;
          queueNow();
        } else {
          int32_t priority = 0;
          const int32_t q = node->queryId;
          // 0 has not been asked yet and -2 was invisible last time; both start a new query, which
          // the next primitive drawn will begin.
          if (q == 0 || q == -2) {
            node->queryId = TakeQuery();
            if (node->queryId > 0) pendingQuery = node->queryId;
          } else if (q > 0) {
            GLint available = 0;
            glGetQueryObjectivARB(GLuint(q), GL_QUERY_RESULT_AVAILABLE_ARB, &available);
            if (!available) {
              // The first 16 draws without a result just wait; the 17th issues the query again.
              if (++node->waitCounter >= 17) {
                pendingQuery = q;  // ask again
                node->waitCounter = 0;
              } else {
                // Zero keeps the primitives from beginning the query again, which would throw away
                // the result still awaited.
                pendingQuery = 0;
              }
            } else {
              GLuint samples = 0;
              glGetQueryObjectuivARB(GLuint(q), GL_QUERY_RESULT_ARB, &samples);
              if (samples == 0) {
                // With no visible sample the id goes back for reuse, nothing is loaded, and -2
                // makes DrawNode skip one primitive.
                ReturnQuery(q);
                node->queryId = -2;
                pendingQuery = -2;
              } else {
                // The number of visible samples becomes the loading priority, capped to fit the
                // signed field.
                priority = int32_t(std::min<GLuint>(samples, INT32_MAX));
              }
            }
          } else if (q == -1) {
            priority = r->priority;
          }
          if (node->queryId == -3) priority = 999 / (used + 1);
          if (priority > 0) {
            r->priority = priority;
            // The id must go back before queueNow overwrites it with -1.
            if (node->queryId > 0) ReturnQuery(node->queryId);
            queueNow();
          }
        }
        // A node found invisible does not ask for another frame by itself; the others need one to
        // follow their query or load.
        if (pendingQuery != -2) RequestRefresh();
      }
    }
  }

  if (ready) {
    int t = node->step;
    if (t > 0 || t_transitionColour) {
      double alpha, reference;
      if (t > 0) {
        drawnComplete = 0;
        RequestRefresh();
        --t;
        // With 10 steps, a node at step 16 runs through 15 to 11 using table[5] to table[9], still
        // as a placeholder, then through 10 to 0 with its texture, using table[10] down to
        // table[0].
        alpha = (t <= steps ? table[t] : table[std::clamp(2 * steps - t, 0, steps)]) * a;
        reference = 0.01;
        t_transitionColour = true;
      } else {
        // The node has finished fading, but one before it left a fade colour behind; the colour
        // and threshold of the last colour node are put back.
        t = 0;
        alpha = a;
        reference = t_state.alphaFactor * a;
        t_transitionColour = false;
      }
      node->step = t;
      const double* c = t_state.color;
      if (t > steps) {
        // Above steps the placeholder is still shown, with the same dimming as below, so a texture
        // arriving in mid-fade causes no jump.
        glDisable(GL_TEXTURE_2D);
        if (DrawsCurrentColour() && !(flags & kGCacheUnlitFlag)) EnableLighting(lightingEnabled);
        SetColour(c[0] * 0.8, c[1] * 0.8, c[2] * 0.7, alpha);
      } else {
        SetColour(c[0], c[1], c[2], alpha);
        if (!(flags & (kGCacheHasTextures | kGCacheUnlitFlag))) EnableLighting(lightingEnabled);
      }
      glAlphaFunc(GL_GREATER, float(reference));
    }
    // A coarser slot is on screen, so the drawing stays incomplete and frames go on until the
    // wanted slot arrives.
    if (used != s) {
      drawnComplete = 0;
      RequestRefresh();
    }
    if (node->step <= steps) {
      glEnable(GL_TEXTURE_2D);
      *textureEnabled = true;
      // Undoes lighting that this node turned on, and clears the flag so that DrawNode does not
      // turn it off again.
      if (*lightingEnabled) {
        glDisable(GL_LIGHTING);
        *lightingEnabled = false;
      }
      glBindTexture(GL_TEXTURE_2D, r->glNames[used]);
      if (t_state.display && Ops().frameCounter) r->lastFrame = Ops().frameCounter(t_state.display);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    }
    return;
  }

  // Not ready: a dimmed placeholder that fades towards the minimum step.
  drawnComplete = 0;
  if (s < 3) RequestRefresh();
  t_state.colorTransparent = t_state.opacity != 255;
  if (t_state.colorTransparent) t_state.transparencyMet = 1;
  // Leaving before the step changes means that a tree drawn in separate opaque and transparent
  // passes advances its fade just in the pass that shows it.
  if (!DrawsCurrentColour()) return;
  glDisable(GL_TEXTURE_2D);
  if (!(flags & kGCacheUnlitFlag)) EnableLighting(lightingEnabled);
  const int k = transition.MinimumStep();
  int x;
  if (s >= 3) {
    x = k;
    node->step = 0;
  } else {
    if (node->step <= 0) {
      x = steps;
    } else {
      // With 10 steps and a minimum of 4, successive draws give x = 10, 9, 8 down to 4 and store
      // steps 10, 11, 12 up to 16, where the fade rests until the texture is ready.
      x = 2 * steps - node->step;
      if (x > k) --x;
    }
    // A node that loses its texture while fading in at step 3 would get x = 16; the clamp restarts
    // it at 10.
    x = std::clamp(x, 0, steps);
    node->step = 2 * steps - x;
  }
  t_transitionColour = true;
  // The look-up waits for the 314th such draw. The counter is reset on success alone, so after a
  // miss the table is asked again at each further draw.
  if (!r && s < 3 && ++node->waitCounter > 313) {
    // Lazy binding: the layer's texture table has the record.
    String dataPath;
    GCTexture* found = t_state.layerRecord && Ops().layerTexture && node->number >= 0
                           ? Ops().layerTexture(t_state.layerRecord, node->number, &dataPath)
                           : nullptr;
    if (found) {
      ++scans;
      busy = 1;
      r = node->record = found;
      // The record belongs to the layer's table, so the node must not count as its owner.
      node->ownsRecord = 0;
      if (IsBare(*r)) {
        String tables = dataPath;
        if (!tables.IsEmpty() && tables[tables.Length() - 1] != u'\\' && tables[tables.Length() - 1] != u'/')
          tables.Append(u"\\");
        tables.Append(u"Tables");
        const String suffix = Ops().textureSuffix ? Ops().textureSuffix(t_state.display) : String();
        Prepare(*r, TextureFileName(tables, node->number, suffix));
        std::memcpy(r->levelSettings, t_state.levelSettings, 4);
      }
      node->waitCounter = 0;
      // Runs on this thread for the slot noted in the record. The current draw still shows the
      // placeholder; the next one can use the result.
      if (t_state.display && Ops().defineTexture) Ops().defineTexture(t_state.display, r, r->requestedSlot);
      busy = 0;
      --scans;
    }
  }
  const double* c = t_state.color;
  SetColour(c[0] * 0.8, c[1] * 0.8, c[2] * 0.7, table[x] * a);
  glAlphaFunc(GL_GREATER, 0.01f);
}

// Binds texture nodes to the records of a table ahead of drawing and gives unprepared records
// their file path. Answers true when at least one record was prepared; no texture is loaded here.
bool GCacheTree::ResolveTextureFiles(GCTexture* const* table, int tableCount, const String& tablesFolder,
                                     void* display) {
  const String suffix = display && Ops().textureSuffix ? Ops().textureSuffix(display) : String();
  ++scans;
  busy = 1;
  bool prepared = false;
  // A stop request ends the scan between two nodes; those already bound keep their records.
  for (int i = 0; i < nodeCapacity_ && !stop; ++i) {
    GCacheNode* node = nodes_[i];
    if (!node || node->kind != kGCacheTexture) continue;
    auto* t = static_cast<GCacheTextureNode*>(node);
    // A number outside the table, or an empty entry, leaves the node as it was.
    if (!table || t->number < 0 || t->number >= tableCount || !table[t->number]) continue;
    if (t->ownsRecord && t->record) continue;  // the node keeps its own texture
    t->record = table[t->number];
    if (IsBare(*t->record)) {
      Prepare(*t->record, TextureFileName(tablesFolder, t->number, suffix));
      prepared = true;
    }
  }
  busy = 0;
  --scans;  // last: a waiting Clear may free the tree from here on
  return prepared;
}

// Reads the calling thread's own draw state, so it answers for the tree drawn last or being drawn
// on that thread.
uint8_t GCacheTreeDrawPolygonOffsetMode() { return t_state.polygonOffsetMode; }
