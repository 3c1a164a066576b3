/*
 * Draws a scene's globes as quadtrees of mesh nodes in fixed-function OpenGL and asks the manager
 * for the image, elevation and feature tiles the view needs. Draw runs one frame under the render
 * lock: per enabled globe it builds a view state, selects leaf nodes by their error on screen,
 * draws them with their layers, then calls the display's callbacks. Tiles turn into cached
 * textures, meshes and feature records, stamped with a serial or signature and the frame of last
 * use, so changed content is rebuilt and idle entries age out after drawing. Cached feature
 * entries keep set pointers, so removed sets must be forgotten before that clean-up follows them.
 * Without a current GL context, selection and requests still run but the leaves are not drawn.
 */
#include "platform/orbicon/SceneRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/opengl/GL.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Fonts.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"

namespace orbicon {

namespace {

constexpr int kMaxBareLevel = 22;   // the bare globe's mesh goes no deeper
constexpr int kKeepFrames = 60;     // GPU copies unused this long are freed
// Largest gap, in pixels, tolerated between a flat mesh cell and the sphere's curve before Select
// splits a bare node.
constexpr double kSagittaPixels = 0.75;
constexpr int kFeatureImageSide = 256;  // pixels of a node's feature image

using CompressedTexImage2DFn = void(APIENTRY*)(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei,
                                               const void*);

// The address is looked up on the first call and kept, null included. wglGetProcAddress needs a
// current context, so that first call must be made with one.
CompressedTexImage2DFn CompressedTexImage2D() {
  static CompressedTexImage2DFn fn = reinterpret_cast<CompressedTexImage2DFn>(wglGetProcAddress("glCompressedTexImage2D"));
  return fn;
}

// Level 0 gets twice the cells so that its mesh is as fine as that of level 1: 90/32 and 45/16
// degrees are both 2.8125 per cell.
int CellsOf(int level) { return level == 0 ? 32 : 16; }

// Binds a tile's texture, clamped at its edges and magnified linearly.
void BindTileTexture(GLuint id) {
  glBindTexture(GL_TEXTURE_2D, id);
  // Tile rows are tightly packed, so rows whose byte length is not a multiple of four would be
  // misread under the default alignment of 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Clamping keeps linear filtering from blending in the opposite edge of the tile, which would
  // show as seams between neighbours.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

// Uploads square RGBA pixels (mipmapped above one pixel) into the bound
// texture; the megabytes they take.
double UploadPixels(int width, GLenum type, const void* pixels) {
  // Has to be set before glTexImage2D, because it is the upload of level 0 that triggers building
  // the smaller levels.
  glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, width > 1 ? GL_TRUE : GL_FALSE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, width > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, width, 0, GL_RGBA, type, pixels);
  // The internal format is RGBA8 for 16-bit input too, hence four bytes a texel. The mipmap chain
  // adds 1/4 + 1/16 + ..., close to a third: a width of 256 gives 0.25 * 4/3, about 0.33
  // megabytes.
  return double(width) * width * 4 * (width > 1 ? 4.0 / 3.0 : 1.0) / 1048576.0;
}

// Folds one value into a running hash. The result depends on the order of the calls, so MeshFor's
// signature changes when the same elevation tiles come in another order.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}
// Hashes a double by its bit pattern. 0.0 and -0.0 therefore differ, which costs no more than a
// rebuilt mesh.
uint64_t Bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// Fills a column-major matrix with the same terms as glFrustum, so it can stand in for the GL
// projection when there is no context. It needs r > l, t > b and f > n, which SceneFrustum's
// results meet.
void Frustum(double l, double r, double b, double t, double n, double f, double m[16]) {
  std::memset(m, 0, 16 * sizeof(double));
  m[0] = 2 * n / (r - l);
  m[5] = 2 * n / (t - b);
  m[8] = (r + l) / (r - l);
  m[9] = (t + b) / (t - b);
  m[10] = -(f + n) / (f - n);
  m[11] = -1;
  m[14] = -2 * f * n / (f - n);
}

// A usable frustum of the scene: the narrow one, else the full one, else
// the frustum parameters, else one made from the size dims.
void SceneFrustum(const vozScene* scene, double v[6]) {
  scene->GetNarrowFrustum(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  // Each getter overwrites the six values and this test is run again. A NaN fails the comparisons
  // and so falls through to the next source as well.
  auto ok = [&] { return v[1] > v[0] && v[3] > v[2] && v[4] > 0 && v[5] > v[4]; };
  if (ok()) return;
  scene->GetFullFrustum(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  if (ok()) return;
  scene->GetFrustumParameters(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  if (ok()) return;
  int w = 0, h = 0;
  double focal = 0;
  scene->GetSizeDims(&w, &h, &focal);
  if (w <= 0 || h <= 0 || focal <= 0) {
    w = 4;
    h = 3;
    focal = 5;
  }
  const double n = 0.1, f = 100.0;
  // Scales the size dims from the focal distance to the near plane. The fallback 4, 3, 5 gives
  // left and right of -0.08 and 0.08, bottom and top of -0.06 and 0.06.
  v[0] = -w * n / focal, v[1] = w * n / focal, v[2] = -h * n / focal, v[3] = h * n / focal, v[4] = n, v[5] = f;
}

}  // namespace

SceneRenderer::SceneRenderer(vozScene* scene) : scene_(scene) {}
// Release reaches the manager through scene_, so the scene must still be alive when its renderer
// is destroyed.
SceneRenderer::~SceneRenderer() { Release(); }

// Frees either the whole map or the entries gone stale, and takes their megabytes off the
// manager's texture count. Ageing needs a current context because glDeleteTextures does; without
// one, entries stay unless all is set.
void SceneRenderer::DropTextures(std::map<Key, Texture>& textures, bool all) {
  vozManager* manager = scene_->GetManager();
  const bool haveGl = wglGetCurrentContext() != nullptr;
  for (auto it = textures.begin(); it != textures.end();) {
    // An entry last used in frame 100 goes stale in frame 161, as 100 + 60 < 161.
    const bool stale = haveGl && it->second.frame + kKeepFrames < frame_;
    if (!all && !stale) {
      ++it;
      continue;
    }
    if (haveGl && it->second.id) glDeleteTextures(1, &it->second.id);
    if (manager) manager->GetMemory()->UpdateTextureUsage(-it->second.megabytes, false);
    it = textures.erase(it);
  }
}

void SceneRenderer::Release() {
  DropTextures(textures_, true);
  DropTextures(featureTextures_, true);
  // Released with the scene: the display that loaded the symbols is going
  // too, and its data sets drop their symbol entries with it.
  featureTiles_.clear();
  meshes_.clear();
}

// Drops the cached records and images of feature sets that no view's globe holds any more. It must
// run before drawing and before Evict, whose clean-up follows entry.set. Here the set pointers in
// the keys are just compared, never followed.
void SceneRenderer::ForgetRemovedFeatureSets(const std::vector<vozGlobeView*>& views) {
  std::vector<const void*> live;
  for (vozGlobeView* view : views) {
    // Whether the globe is enabled is not asked: the sets of a disabled globe stay live here and
    // leave the caches by age instead.
    if (!view || !view->GetGlobe()) continue;
    for (vozDataView* v : CollectLayers(view->GetGlobe()).features) live.push_back(v->GetDataSet());
  }
  auto gone = [&](const void* set) { return std::find(live.begin(), live.end(), set) == live.end(); };
  // The symbols of a removed set went with its layer: nothing to clean.
  for (auto it = featureTiles_.begin(); it != featureTiles_.end();)
    it = gone(std::get<0>(it->first)) ? featureTiles_.erase(it) : std::next(it);
  vozManager* manager = scene_->GetManager();
  const bool haveGl = wglGetCurrentContext() != nullptr;
  for (auto it = featureTextures_.begin(); it != featureTextures_.end();) {
    if (!gone(std::get<0>(it->first))) {
      ++it;
      continue;
    }
    if (haveGl && it->second.id) glDeleteTextures(1, &it->second.id);
    if (manager) manager->GetMemory()->UpdateTextureUsage(-it->second.megabytes, false);
    it = featureTextures_.erase(it);
  }
}

// Gives the entry's symbols back to the display, the counterpart of the symbolLoading call in
// ReadFeatures. The list is empty when that load was refused, so nothing is cleaned that was not
// loaded. The looks go too, as they were taken from those symbols.
void SceneRenderer::CleanFeatureTile(FeatureTile& entry) {
  vozManager* manager = scene_->GetManager();
  void* display = manager ? manager->GetSkyvane() : nullptr;
  gmxiDataSet* g = entry.set ? entry.set->GetInternalDataSet() : nullptr;
  if (manager && display && g && !entry.symbols.empty()) {
    const vozManager::Callbacks cb = manager->GetCallbacks();
    if (cb.symbolCleaning) cb.symbolCleaning(display, g, int(entry.symbols.size()), entry.symbols.data());
  }
  entry.symbols.clear();
  entry.looks.clear();
}

// Finds the tile at the set's cut level that covers a leaf, and optionally requests it. Returns
// null while the tile is not loaded, when it is empty, or when the leaf is coarser than the cut,
// so features show from that level down.
Tile* SceneRenderer::FeatureTileOf(vozDataSet* set, const Leaf& leaf, bool request, double priority) {
  const int C = set->GetCutLevel();
  // Cut levels count in engine levels, leaves in grid levels; the tile's log size is the
  // difference. Cut level 12 with log size 8 gives grid level 4.
  const int cutGrid = std::max(0, C - set->GetTileLogSize());
  if (leaf.level < cutGrid) return nullptr;
  const int k = leaf.level - cutGrid;
  // Each level down doubles rows and columns, so shifting by the level difference finds the
  // ancestor: with the cut at grid level 4, row 45 at level 6 lies in row 45 >> 2 = 11.
  const int row = leaf.row >> k, col = leaf.col >> k;
  if (set->IsVirtuallyEmpty(leaf.face, C, row, col)) return nullptr;
  vozManager* manager = scene_->GetManager();
  Tile* t = manager->FindTile(set, leaf.face, C, row, col);
  if (t && t->IsLoaded()) return t->HasData() ? t : nullptr;
  if (request) manager->RequestTile(set, leaf.face, C, row, col, priority);
  return nullptr;
}

// Returns the parsed records of a tile, parsing again when its content serial has changed. The old
// symbols are cleaned first, while the entry still lists them. The manager must not be null, which
// Draw checks before anything is drawn.
SceneRenderer::FeatureTile& SceneRenderer::ReadFeatures(vozDataSet* set, Tile* tile) {
  const Key key{set, tile->GetFace(), tile->GetLevel(), tile->GetRow(), tile->GetCol()};
  FeatureTile& entry = featureTiles_[key];
  entry.frame = frame_;
  if (entry.set == set && entry.serial == tile->GetContentSerial()) return entry;
  CleanFeatureTile(entry);
  entry.set = set;
  entry.serial = tile->GetContentSerial();
  const std::vector<uint8_t>& d = tile->GetData();
  // Data that fails to parse leaves no records, and since the serial is already stored it is not
  // parsed again until the content changes.
  if (!ReadFeatureTile(d.data(), d.size(), &entry.records)) entry.records.clear();
  for (const FeatureRecord& r : entry.records) entry.symbols.push_back(uint16_t(r.symbol & 0x7FFF));
  // Sorting brings equal symbols together, which std::unique needs, so each symbol is loaded and
  // later cleaned once per entry.
  std::sort(entry.symbols.begin(), entry.symbols.end());
  entry.symbols.erase(std::unique(entry.symbols.begin(), entry.symbols.end()), entry.symbols.end());
  vozManager* manager = scene_->GetManager();
  void* display = manager->GetSkyvane();
  gmxiDataSet* g = set->GetInternalDataSet();
  const vozManager::Callbacks cb = manager->GetCallbacks();
  if (!display || !g || !cb.symbolLoading ||
      !cb.symbolLoading(false, display, g, int(entry.symbols.size()), entry.symbols.data()))
    entry.symbols.clear();  // nothing to clean
  return entry;
}

// The draw state of a feature set's symbols: opaque, both passes, and the
// layer record the display linked to the data set (its texture table
// resolves the textures of the symbol trees).
vozDrawCachePars SceneRenderer::SymbolDrawState(void* display, vozDataSet* set) {
  vozDrawCachePars pars{};
  pars.alphaFactor = 1;
  pars.normalPass = 1;
  pars.opacity = 255;
  pars.opaquePass = 1;
  pars.transparentPass = 1;
  pars.display = display;
  pars.layerRecord = set ? set->GetInternalGlobeLayer() : nullptr;
  for (double& c : pars.color) c = 1;
  pars.scale = 1;
  return pars;
}

namespace {
// Declared ahead of its definition because DrawPointSymbols has to restore the surface names when
// it is done.
void NameGlobeSurface(const vozManager* manager);
}  // namespace

// Draws point symbols upright to the screen scale through the display's symbol callback, after the
// leaves and with depth testing off. Points behind the globe are therefore rejected by arithmetic.
// It requests no tiles; DrawView has done that for the same leaves.
void SceneRenderer::DrawPointSymbols(const ViewState& vs, const std::vector<Leaf>& leaves) {
  vozManager* manager = scene_->GetManager();
  void* display = manager ? manager->GetSkyvane() : nullptr;
  if (!display) return;
  const bool selecting = manager->GetSelecting();
  const vozManager::Callbacks cb = manager->GetCallbacks();
  if (!cb.symbol) return;
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  for (vozDataView* v : vs.layers.features) {
    if (v->GetAlpha() <= 0) continue;
    vozDataSet* set = v->GetDataSet();
    gmxiDataSet* g = set->GetInternalDataSet();
    if (!g) continue;
    std::vector<Tile*> seen;
    for (const Leaf& leaf : leaves) {
      Tile* tile = FeatureTileOf(set, leaf, false, 0);
      // Leaves below the cut level share one feature tile; without this list its symbols would be
      // drawn once for each of those leaves.
      if (!tile || std::find(seen.begin(), seen.end(), tile) != seen.end()) continue;
      seen.push_back(tile);
      const FeatureTile& features = ReadFeatures(set, tile);
      for (const FeatureRecord& r : features.records) {
        if (r.kind != 1 || (r.geometry != 1 && r.geometry != 2)) continue;
        for (size_t i = 0; i + 2 < r.vertices.size(); i += 3) {
          const Vec3 p = GeoToUnit(r.vertices[i + 1], r.vertices[i]);
          const Vec3 toEye = vs.eye - p;
          // The dot product is positive when the eye is above the tangent plane at p. For an eye
          // at distance 2, a point 60 degrees away gives 2 * 0.5 - 1 = 0 and is skipped as lying
          // on the horizon.
          if (p.x * toEye.x + p.y * toEye.y + p.z * toEye.z <= 0) continue;  // beyond the horizon
          // One unit of the symbol's tree is one pixel where it stands.
          const double s = vs.focalPx > 0 ? Length(toEye) / vs.focalPx : 0;
          if (!(s > 0)) continue;
          glMatrixMode(GL_MODELVIEW);
          // Starts from the view matrix for each point, so neither the previous point's placement
          // nor a callback's change to the matrix carries over.
          glLoadMatrixd(vs.model);
          glTranslated(p.x, p.y, p.z);
          glScaled(s, s, s);
          if (selecting) {
            // Each point under its layer's data set and its feature id, so
            // the pick pass can tell which feature it hit.
            const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(g));
            glInitNames();
            glPushName(GLuint(bits & 0xFFFFFFFFu));
            glPushName(GLuint(bits >> 32));
            glPushName(GLuint(r.id));
          }
          vozDrawCachePars pars = SymbolDrawState(display, set);
          cb.symbol(display, g, uint16_t(r.symbol & 0x7FFF), &pars);
        }
      }
    }
  }
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glPopClientAttrib();
  glPopAttrib();
  NameGlobeSurface(manager);
}


// Returns a texture with a set's features rasterized for exactly one leaf. The key is the leaf,
// not the feature tile, so leaves sharing a tile each get their own image at full detail. A
// changed tile serial redraws the image into the same texture id.
unsigned SceneRenderer::FeatureTextureFor(vozDataSet* set, Tile* tile, const Leaf& leaf) {
  const Key key{set, leaf.face, leaf.level, leaf.row, leaf.col};
  auto it = featureTextures_.find(key);
  if (it != featureTextures_.end() && it->second.serial == tile->GetContentSerial()) {
    it->second.frame = frame_;
    return it->second.id;
  }
  FeatureTile& features = ReadFeatures(set, tile);
  vozManager* manager = scene_->GetManager();
  void* display = manager->GetSkyvane();
  gmxiDataSet* g = set->GetInternalDataSet();
  const vozManager::Callbacks cb = manager->GetCallbacks();
  // A symbol draws with the state its callback sets.
  auto lookOf = [&](uint16_t symbol) -> FeatureLook {
    auto found = features.looks.find(symbol);
    if (found != features.looks.end()) return found->second;
    FeatureLook look;
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    // DrawLeaves has its vertex arrays set up when this runs, so client state must be saved too,
    // or the callback could leave the leaf's pointers changed.
    glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
    glColor4f(1, 1, 1, 1);
    glLineWidth(1);
    glPointSize(1);
    if (display && g && cb.symbol) {
      vozDrawCachePars pars = SymbolDrawState(display, set);
      cb.symbol(display, g, symbol, &pars);
    }
    // The state has to be read before the pops below restore the old values.
    float colour[4] = {1, 1, 1, 1};
    glGetFloatv(GL_CURRENT_COLOR, colour);
    glGetFloatv(GL_LINE_WIDTH, &look.lineWidth);
    glGetFloatv(GL_POINT_SIZE, &look.pointSize);
    glPopClientAttrib();
    glPopAttrib();
    // Clamping comes first so the byte cannot wrap; 0.5 becomes lround(127.5) = 128.
    for (int c = 0; c < 4; ++c) look.rgba[c] = uint8_t(std::lround(std::clamp(colour[c], 0.0f, 1.0f) * 255));
    features.looks[symbol] = look;
    return look;
  };
  const FrameExtent e = TileFrameExtent(leaf.face, leaf.level, leaf.row, leaf.col);
  const int cutGrid = std::max(0, set->GetCutLevel() - set->GetTileLogSize());
  // The records belong to the whole cut tile, so the rasterizer gets both that tile's extent and
  // the leaf's, the part the image shows.
  const FrameExtent t = TileFrameExtent(leaf.face, cutGrid, tile->GetRow(), tile->GetCol());
  std::vector<uint8_t> image;
  RasterizeFeatures(features.records, leaf.face, {t.xMin, t.yMin, t.xMax, t.yMax}, {e.xMin, e.yMin, e.xMax, e.yMax},
                    lookOf, kFeatureImageSide, &image);
  GLuint id = it != featureTextures_.end() ? it->second.id : 0;
  if (!id) glGenTextures(1, &id);
  BindTileTexture(id);
  const double megabytes = UploadPixels(kFeatureImageSide, GL_UNSIGNED_BYTE, image.data());
  Texture& kept = featureTextures_[key];
  // A reused id replaces its former pixels, so their megabytes come off before the new ones are
  // counted.
  if (kept.id == id && kept.megabytes > 0) manager->GetMemory()->UpdateTextureUsage(-kept.megabytes, false);
  manager->GetMemory()->UpdateTextureUsage(megabytes, false);
  kept.id = id;
  kept.serial = tile->GetContentSerial();
  kept.frame = frame_;
  kept.megabytes = megabytes;
  ++scene_->stats_.texturesUploaded;
  return id;
}

// Derives from the scene what selection and drawing share. Lengths are in globe radii with the
// globe's centre as origin. The projection is GL's own when given, else it is computed from the
// scene's frustum.
void SceneRenderer::PrepareView(vozScene* scene, vozGlobeView* view, const double* projection, ViewState& vs) {
  vs.view = view;
  vs.globe = view->GetGlobe();
  vs.layers = CollectLayers(vs.globe);
  double m[16];
  scene->GetMatrix(m);
  double s = scene->GetMatrixScale();
  if (!(s > 0)) s = 1.0;
  // The scale applies in eye space, about the eye itself, so it does not move the viewpoint; that
  // is why the eye below is taken from the unscaled matrix.
  const double scale[16] = {s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1};
  MatMul(scale, m, vs.model);
  double fr[6];
  SceneFrustum(scene, fr);
  if (projection) std::memcpy(vs.proj, projection, sizeof vs.proj);
  else Frustum(fr[0], fr[1], fr[2], fr[3], fr[4], fr[5], vs.proj);
  double clip[16];
  MatMul(vs.proj, vs.model, clip);
  for (int p = 0; p < 6; ++p) {
    const int axis = p / 2;
    const double sign = (p % 2 == 0) ? 1.0 : -1.0;
    double* pl = vs.planes[p];
    // Adds or subtracts a row of the clip matrix to its w row, giving the planes left, right,
    // bottom, top, near, far with their positive side inwards.
    for (int c = 0; c < 4; ++c) pl[c] = clip[c * 4 + 3] + sign * clip[c * 4 + axis];
    // Dividing by the normal's length turns plane values into distances in globe radii, which
    // Visible compares with a node's radius.
    const double len = std::sqrt(pl[0] * pl[0] + pl[1] * pl[1] + pl[2] * pl[2]);
    if (len > 0)
      for (int c = 0; c < 4; ++c) pl[c] /= len;
  }
  vs.eye = EyeOfViewMatrix(m);
  vs.eyeDistance = Length(vs.eye);
  // Kept above zero because Select divides by it for the fall-off, and the eye may be at or below
  // the unit sphere.
  vs.altitude = std::max(1e-9, vs.eyeDistance - 1.0);
  int w = 0, h = 0;
  double focal = 0;
  scene->GetSizeDims(&w, &h, &focal);
  if (w <= 0) w = 1024;
  // Pixels covered by a unit length at unit distance: a projection term of 1.25 and a width of
  // 1024 give 640.
  vs.focalPx = vs.proj[0] * w * 0.5;
  vs.radiusMetres = (vs.globe && vs.globe->GetRadius() > 0 ? vs.globe->GetRadius() : scene->GetRadius()) * 1000.0;
  vs.terrainScale = view->GetTerrainScale();
  // The highest terrain can reach in globe radii, used to widen the culling bounds. The absolute
  // value covers a negative terrain scale, which displaces the surface the other way.
  vs.maxHeight = vs.layers.elevations.empty() ? 0.0 : kMaxTerrainMetres * std::fabs(vs.terrainScale) / vs.radiusMetres;
  for (int k = 0; k < 2; ++k) {
    vs.bias[k] = view->GetLodBias(k);
    vs.fallOff[k] = view->GetLodFallOff(k);
  }
}

// Bounds a node by its centre on the unit sphere, an angle about it and a straight-line radius,
// from nine sample points: corners, edge middles and centre. Terrain is not included; callers add
// maxHeight.
SceneRenderer::Bounds SceneRenderer::NodeBounds(int face, int level, int row, int col) {
  const FrameExtent e = TileFrameExtent(face, level, row, col);
  const double cx = (e.xMin + e.xMax) / 2, cy = (e.yMin + e.yMax) / 2;
  Bounds b;
  b.centre = FrameToUnit(face, cx, cy);
  double minDot = 1.0;
  for (int j = 0; j <= 2; ++j)
    for (int i = 0; i <= 2; ++i) {
      const Vec3 p = FrameToUnit(face, e.xMin + (e.xMax - e.xMin) * i / 2, e.yMin + (e.yMax - e.yMin) * j / 2);
      minDot = std::min(minDot, Dot(p, b.centre));
    }
  // A little slack for the parts of the tile between the sample points.
  b.angle = std::acos(std::clamp(minDot, -1.0, 1.0)) * 1.15 + 1e-9;
  b.chord = 2.0 * std::sin(std::min(b.angle, kPi) / 2.0) + (1.0 - std::cos(std::min(b.angle, kPi / 2)));
  return b;
}

// Rejects a node that is wholly beyond the horizon or wholly outside one frustum plane. The test
// is conservative: a node near a frustum corner may pass without being on screen.
bool SceneRenderer::Visible(const ViewState& vs, const Bounds& b) const {
  if (vs.eyeDistance > 1.0 + 1e-9 && b.angle < kPi / 2) {
    const double theta = std::acos(std::clamp(Dot(b.centre, vs.eye) / vs.eyeDistance, -1.0, 1.0));
    // The eye's own horizon plus the extra angle at which raised ground can still peep over it. At
    // distance 2 with no terrain this is acos(0.5) + 0 = 60 degrees.
    const double horizon = std::acos(1.0 / vs.eyeDistance) + std::acos(1.0 / (1.0 + vs.maxHeight));
    if (theta - b.angle > horizon) return false;
  }
  const double radius = b.chord + vs.maxHeight;
  for (const auto& pl : vs.planes) {
    if (pl[0] * b.centre.x + pl[1] * b.centre.y + pl[2] * b.centre.z + pl[3] < -radius) return false;
  }
  return true;
}

// Walks one face's quadtree depth first, requesting layer tiles on the way down and collecting the
// nodes to draw. Bit i of mask says that layers[i] still wants detail here. A layer that is fine
// enough, empty or out of its extent loses its bit for the whole subtree.
void SceneRenderer::Select(ViewState& vs, const std::vector<LayerState>& layers, int face, int level, int row,
                           int col, uint64_t mask, std::vector<Leaf>& leaves) {
  ++scene_->stats_.nodesVisited;
  const Bounds b = NodeBounds(face, level, row, col);
  if (!Visible(vs, b)) return;
  vozManager* manager = scene_->GetManager();
  // Distance to the nearest point the node could have, terrain included. The floor avoids dividing
  // by zero when the eye is inside the bounds.
  const double dist = std::max(1e-9, Length(vs.eye - b.centre) - b.chord - vs.maxHeight);
  const double span = (kPi / 2) / std::ldexp(1.0, level);
  // Coarser levels get higher values. The distance term stays below 1, so nearness orders nodes
  // within a level but never lifts one past a coarser level.
  const double priority = 40.0 - level + 1.0 / (1.0 + dist);
  uint64_t childMask = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (!(mask & (uint64_t(1) << i))) continue;
    const LayerState& L = layers[i];
    if (level > L.maxGrid) continue;
    // Engine levels count down to single pixels: grid level 3 of a set with 256-pixel tiles (log
    // size 8) is engine level 11.
    const int engineLevel = level + L.set->GetTileLogSize();
    bool empty = false;
    // Above its coarsest level a layer has no tile to request, but the texel test below still runs
    // and lets its bit reach the children.
    if (level >= L.minGrid) {
      double south, north, west, east;
      L.set->GetExtent(&south, &north, &west, &east, nullptr, nullptr);
      const FrameExtent e = TileFrameExtent(face, level, row, col);
      bool inside = true;
      if (!IsPolarFace(face)) {
        inside = e.xMax >= west && e.xMin <= east && e.yMax >= south && e.yMin <= north;
      } else {
        // Latitudes only: the ring radii the tile spans about the pole.
        const double cx = face == 4 ? -135.0 : -45.0, cy = face == 4 ? 90.0 : -90.0;
        const double u0 = e.xMin - cx, u1 = e.xMax - cx, v0 = e.yMin - cy, v1 = e.yMax - cy;
        const double du = (u0 <= 0 && u1 >= 0) ? 0 : std::min(std::fabs(u0), std::fabs(u1));
        const double dv = (v0 <= 0 && v1 >= 0) ? 0 : std::min(std::fabs(v0), std::fabs(v1));
        // On a polar face, rings of equal latitude are squares about the pole, so the larger
        // offset is the distance from the pole in degrees. On face 4, u from 22.5 to 45 and v from
        // 0 to 22.5 give rMin 22.5 and rMax 45, latitudes 45 to 67.5. Longitude is ignored, so
        // some tiles outside the extent are still requested.
        const double rMin = std::max(du, dv);
        const double rMax = std::max(std::max(std::fabs(u0), std::fabs(u1)), std::max(std::fabs(v0), std::fabs(v1)));
        const double latLo = face == 4 ? 90 - rMax : -90 + rMin, latHi = face == 4 ? 90 - rMin : -90 + rMax;
        inside = latHi >= south && latLo <= north;
      }
      if (!inside) continue;
      Tile* t = manager->FindTile(L.set, face, engineLevel, row, col);
      if (t && t->IsLoaded() && !t->HasData()) empty = true;
      if (L.set->IsVirtuallyEmpty(face, engineLevel, row, col)) empty = true;
      if (!empty) manager->RequestTile(L.set, face, engineLevel, row, col, priority);
    }
    if (empty) continue;
    // Size in pixels of one texel of this layer at the node's nearest point; above the layer's
    // threshold the node is too coarse.
    double texel = span / L.tileSize * vs.focalPx / dist;
    const double fall = vs.fallOff[L.kind];
    // Beyond the eye's altitude detail drops faster than perspective alone: with a fall-off of 2,
    // a node at four times the altitude has its texel size divided by 4.
    if (fall != 1.0 && dist > vs.altitude) texel /= std::pow(dist / vs.altitude, fall - 1.0);
    if (level < L.maxGrid && texel > L.threshold) childMask |= uint64_t(1) << i;
  }
  const double cell = span / CellsOf(level);
  // An arc of angle a on the unit sphere rises about a * a / 8 above its chord. A level 0 cell of
  // 0.049 gives 0.0003, so with focalPx 1000 at distance 1 the gap is 0.3 pixels and curvature
  // asks for no split.
  const double sagitta = cell * cell / 8.0 * vs.focalPx / dist;
  // Curvature alone refines down to kMaxBareLevel; deeper nodes need a layer that wants them. The
  // limit of 30 keeps row and column numbers within an int.
  const bool refine = level < 30 && (childMask != 0 || (level < kMaxBareLevel && sagitta > kSagittaPixels));
  if (!refine) {
    leaves.push_back({face, level, row, col});
    return;
  }
  // The high bit of q picks the child's row and the low bit its column, so the four children cover
  // the node once.
  for (int q = 0; q < 4; ++q)
    Select(vs, layers, face, level + 1, row * 2 + (q >> 1), col * 2 + (q & 1), childMask, leaves);
}

// Builds the triangle list for a grid size once and shares it among the meshes of that shape.
// Sixteen-bit indices suffice: the largest mesh, 32 cells with skirts, has 33 * 33 + 4 * 33 = 1221
// vertices.
const std::vector<uint16_t>& SceneRenderer::Indices(int cells, bool skirts) {
  auto& out = indices_[{cells, skirts}];
  if (!out.empty()) return out;
  const int n = cells + 1;
  for (int j = 0; j < cells; ++j)
    for (int i = 0; i < cells; ++i) {
      const uint16_t a = uint16_t(j * n + i), b = uint16_t(a + 1), c = uint16_t(a + n + 1), d = uint16_t(a + n);
      out.insert(out.end(), {a, b, c, a, c, d});
    }
  if (skirts) {
    // Walks the rim in the same order in which MeshFor lays out the skirt vertices, n per edge
    // after the n * n grid vertices. Changing one without the other would join the skirts to the
    // wrong points.
    auto edge = [&](int e, int k) -> int {
      switch (e) {
        case 0: return k;                          // lower edge, left to right
        case 1: return k * n + cells;              // right edge, upwards
        case 2: return cells * n + (cells - k);    // upper edge, right to left
        default: return (cells - k) * n;           // left edge, downwards
      }
    };
    const int base = n * n;
    for (int e = 0; e < 4; ++e)
      for (int k = 0; k < cells; ++k) {
        const uint16_t t0 = uint16_t(edge(e, k)), t1 = uint16_t(edge(e, k + 1));
        const uint16_t b0 = uint16_t(base + e * n + k), b1 = uint16_t(b0 + 1);
        // Both windings: skirts hang down on either side of a crack.
        out.insert(out.end(), {t0, b0, b1, t0, b1, t1, t0, b1, b0, t0, t1, b1});
      }
  }
  return out;
}

// Returns a leaf's mesh, rebuilt when its signature changes: terrain scale, globe radius, the
// serials of the elevation tiles used, or the presence of skirts. A finer elevation tile arriving
// thus replaces the mesh by itself.
SceneRenderer::Mesh* SceneRenderer::MeshFor(ViewState& vs, const Leaf& leaf) {
  vozManager* manager = scene_->GetManager();
  // The elevation tiles that answer for this node decide the mesh.
  struct Source {
    vozDataSet* set;
    Tile* tile;
    int grid;
  };
  std::vector<Source> sources;
  uint64_t signature = Mix(Bits(vs.terrainScale), Bits(vs.radiusMetres));
  if (vs.terrainScale != 0) {
    for (vozDataView* v : vs.layers.elevations) {
      vozDataSet* ds = v->GetDataSet();
      int lo = 0, hi = 0;
      GridLevelRange(ds, &lo, &hi);
      // Leaves deeper than the elevation data ask for the ancestor at the set's finest level.
      const int g = std::min(leaf.level, hi);
      const int k = leaf.level - g;
      int found = -1;
      Tile* t = FindLoadedTile(manager, ds, leaf.face, g, leaf.row >> k, leaf.col >> k, &found);
      if (t && t->HasData()) {
        sources.push_back({ds, t, found});
        signature = Mix(signature, t->GetContentSerial());
      }
    }
  }
  const bool skirts = !vs.layers.elevations.empty() && vs.terrainScale != 0;
  signature = Mix(signature, skirts ? 1 : 2);
  Mesh& mesh = meshes_[{leaf.face, leaf.level, leaf.row, leaf.col}];
  mesh.frame = frame_;
  if (!mesh.xyz.empty() && mesh.signature == signature) return &mesh;
  const int cells = CellsOf(leaf.level);
  const int n = cells + 1;
  const FrameExtent e = TileFrameExtent(leaf.face, leaf.level, leaf.row, leaf.col);
  const double span = e.xMax - e.xMin;
  mesh.cells = cells;
  mesh.skirts = skirts;
  mesh.signature = signature;
  // Vertices are stored relative to this centre because floats just above 1 step by about 1.2e-7,
  // some 0.76 metres on a globe of 6378 km. DrawLeaves adds the centre back in doubles through the
  // model matrix.
  mesh.centre = FrameToUnit(leaf.face, e.xMin + span / 2, e.yMin + span / 2);
  const size_t count = size_t(n) * n + (skirts ? 4 * size_t(n) : 0);
  mesh.xyz.assign(count * 3, 0.0f);
  mesh.uv.assign(count * 2, 0.0f);
  std::vector<double> radius(size_t(n) * n, 1.0);
  std::vector<Vec3> unit(size_t(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const double x = e.xMin + span * i / cells, y = e.yMin + span * j / cells;
      const size_t at = size_t(j) * n + i;
      unit[at] = FrameToUnit(leaf.face, x, y);
      // Layers are tried in order and the first one with a height at this point wins; where none
      // answers, the radius stays 1, the bare globe.
      for (const Source& s : sources) {
        double m = 0;
        if (ElevationFromTile(s.tile, s.set, s.grid, x, y, &m)) {
          radius[at] = 1.0 + m * vs.terrainScale / vs.radiusMetres;
          break;
        }
      }
      const Vec3 p = unit[at] * radius[at] - mesh.centre;
      mesh.xyz[at * 3] = float(p.x), mesh.xyz[at * 3 + 1] = float(p.y), mesh.xyz[at * 3 + 2] = float(p.z);
      mesh.uv[at * 2] = float(double(i) / cells), mesh.uv[at * 2 + 1] = float(double(j) / cells);
    }
  if (skirts) {
    // Skirts hang by 5 percent of the node's angular span, so they shrink with the cracks they
    // hide: about 0.0785 radii at level 0, half that at level 1.
    const double depth = (kPi / 2) / std::ldexp(1.0, leaf.level) * 0.05;
    const size_t base = size_t(n) * n;
    for (int ed = 0; ed < 4; ++ed)
      for (int k = 0; k < n; ++k) {
        int src = 0;
        switch (ed) {
          case 0: src = k; break;
          case 1: src = k * n + cells; break;
          case 2: src = cells * n + (cells - k); break;
          default: src = (cells - k) * n; break;
        }
        const size_t at = base + size_t(ed) * n + k;
        const Vec3 p = unit[size_t(src)] * (radius[size_t(src)] - depth) - mesh.centre;
        mesh.xyz[at * 3] = float(p.x), mesh.xyz[at * 3 + 1] = float(p.y), mesh.xyz[at * 3 + 2] = float(p.z);
        // A skirt vertex repeats the texture coordinates of the rim vertex above it, so the skirt
        // continues the edge's colour.
        mesh.uv[at * 2] = mesh.uv[size_t(src) * 2], mesh.uv[at * 2 + 1] = mesh.uv[size_t(src) * 2 + 1];
      }
  }
  return &mesh;
}

// Returns the GL texture of an image tile, uploading it when new or when its serial has changed.
// Returns 0 for data it cannot interpret, and DrawLeaves then skips the layer for that leaf.
unsigned SceneRenderer::TextureFor(vozDataSet* set, Tile* tile) {
  const Key key{set, tile->GetFace(), tile->GetLevel(), tile->GetRow(), tile->GetCol()};
  auto it = textures_.find(key);
  if (it != textures_.end() && it->second.serial == tile->GetContentSerial()) {
    it->second.frame = frame_;
    return it->second.id;
  }
  const std::vector<uint8_t>& d = tile->GetData();
  const int n = set->GetTileSize();
  int width = 0;
  GLenum type = GL_UNSIGNED_BYTE;
  const uint8_t* blocks = nullptr;
  int dxt = 0, bw = 0, bh = 0, blockBytes = 0;
  // The byte count tells the format: for 256-pixel tiles, 262144 bytes are 32-bit pixels and
  // 131072 are 16-bit ones. Four or two bytes are a tile of one colour, and other sizes are tried
  // as compressed blocks.
  if (n > 0 && d.size() == size_t(n) * n * 4) width = n;
  else if (n > 0 && d.size() == size_t(n) * n * 2) width = n, type = GL_UNSIGNED_SHORT_5_5_5_1;
  else if (d.size() == 4) width = 1;
  else if (d.size() == 2) width = 1, type = GL_UNSIGNED_SHORT_5_5_5_1;
  else if (!d.empty() && DataLibrary::GetGpuBlocks(d.data(), int(d.size()), &dxt, &bw, &bh, &blocks, &blockBytes))
    width = bw;
  if (width <= 0) return 0;
  GLuint id = it != textures_.end() ? it->second.id : 0;
  if (!id) glGenTextures(1, &id);
  BindTileTexture(id);
  double megabytes = 0;
  if (blocks) {
    CompressedTexImage2DFn upload = CompressedTexImage2D();
    // Just one level is uploaded here; a mipmapping filter, which is GL's default, would leave the
    // texture incomplete and so not drawn.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    if (upload) {
      const GLenum format = dxt == 1 ? GL_COMPRESSED_RGBA_S3TC_DXT1_EXT : GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
      upload(GL_TEXTURE_2D, 0, format, bw, bh, 0, blockBytes, blocks);
    }
    megabytes = blockBytes / 1048576.0;
  } else {
    megabytes = UploadPixels(width, type, d.data());
  }
  if (vozManager* m = scene_->GetManager()) m->GetMemory()->UpdateTextureUsage(megabytes, false);
  Texture& t = textures_[key];
  t.id = id;
  t.serial = tile->GetContentSerial();
  t.frame = frame_;
  t.megabytes = megabytes;
  ++scene_->stats_.texturesUploaded;
  return id;
}

namespace {
// In selection mode the engine names what it draws itself: the globe
// surface carries the item code -2 under two names of no data set. Set
// again after every display callback, which starts a name stack of its own.
void NameGlobeSurface(const vozManager* manager) {
  // Outside selection mode nothing is named, so callers can call this after each callback without
  // asking first.
  if (manager == nullptr || !manager->GetSelecting()) return;
  glInitNames();
  glPushName(0xFFFFFFFFu);
  glPushName(0xFFFFFFFFu);
  glPushName(0xFFFFFFFEu);
}
}  // namespace

// Draws each leaf first in the plain globe colour, then once more per image and feature layer,
// blended over it in layer order. Tiles not loaded yet are passed over, so the globe never shows
// holes while they arrive.
void SceneRenderer::DrawLeaves(ViewState& vs, const std::vector<Leaf>& leaves) {
  vozManager* manager = scene_->GetManager();
  const bool selecting = manager != nullptr && manager->GetSelecting();
  NameGlobeSurface(manager);
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
  glMatrixMode(GL_TEXTURE);
  // glPushAttrib does not save matrices, so both stacks are pushed here and popped at the end.
  glPushMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glDisable(GL_LIGHTING);
  glDisable(GL_ALPHA_TEST);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glFrontFace(GL_CCW);
  if (scene_->GetModeFlag(1)) {
    glEnable(GL_DEPTH_TEST);
    // Layer passes redraw the same vertices at equal depth, which GL's default GL_LESS would
    // reject.
    glDepthFunc(GL_LEQUAL);
  }
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glEnableClientState(GL_VERTEX_ARRAY);
  const float* colour = scene_->GetGlobeColor();
  struct Image {
    vozDataSet* set;
    float alpha;
    int minGrid, maxGrid;
  };
  std::vector<Image> images;
  for (vozDataView* v : vs.layers.images) {
    Image im{v->GetDataSet(), float(std::clamp(v->GetAlpha(), 0, 255)) / 255.0f, 0, 0};
    GridLevelRange(im.set, &im.minGrid, &im.maxGrid);
    images.push_back(im);
  }
  for (const Leaf& leaf : leaves) {
    Mesh* mesh = MeshFor(vs, leaf);
    const std::vector<uint16_t>& idx = Indices(mesh->cells, mesh->skirts);
    const double t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, mesh->centre.x, mesh->centre.y, mesh->centre.z, 1};
    double mv[16];
    // The centre is added in double precision before the matrix reaches GL, which keeps close
    // views from jittering.
    MatMul(vs.model, t, mv);
    glLoadMatrixd(mv);
    glVertexPointer(3, GL_FLOAT, 0, mesh->xyz.data());
    glTexCoordPointer(2, GL_FLOAT, 0, mesh->uv.data());
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_BLEND);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glColor4f(colour[0], colour[1], colour[2], 1.0f);
    glDrawElements(GL_TRIANGLES, GLsizei(idx.size()), GL_UNSIGNED_SHORT, idx.data());
    ++scene_->stats_.tilesDrawn;
    scene_->stats_.deepestLevel = std::max(scene_->stats_.deepestLevel, leaf.level);
    // Selection needs the surface's depth only: no texture is bound.
    for (const Image& im : images) {
      if (selecting) break;
      if (im.alpha <= 0) continue;
      const int g = std::min(leaf.level, im.maxGrid);
      const int k = leaf.level - g;
      int found = -1;
      // The tile found may be coarser than asked for; found receives its level, so a blurred
      // ancestor fills in until the finer tile is loaded.
      Tile* tile = FindLoadedTile(manager, im.set, leaf.face, g, leaf.row >> k, leaf.col >> k, &found);
      if (!tile || !tile->HasData()) continue;
      const unsigned tex = TextureFor(im.set, tile);
      if (!tex) continue;
      // The node's place in the ancestor's texture.
      const int up = leaf.level - found;
      const double scale = 1.0 / std::ldexp(1.0, up);
      // A leaf at level 5, column 13, drawn from the tile at level 3, column 3, has up = 2 and
      // scale = 0.25, so ou = (13 - 12) * 0.25 = 0.25 and the leaf shows u from 0.25 to 0.5.
      const double ou = (leaf.col - (tile->GetCol() << up)) * scale, ov = (leaf.row - (tile->GetRow() << up)) * scale;
      glMatrixMode(GL_TEXTURE);
      glLoadIdentity();
      glTranslated(ou, ov, 0);
      glScaled(scale, scale, 1);
      glMatrixMode(GL_MODELVIEW);
      glEnable(GL_TEXTURE_2D);
      glBindTexture(GL_TEXTURE_2D, tex);
      glEnable(GL_BLEND);
      glEnableClientState(GL_TEXTURE_COORD_ARRAY);
      glColor4f(1, 1, 1, im.alpha);
      glDrawElements(GL_TRIANGLES, GLsizei(idx.size()), GL_UNSIGNED_SHORT, idx.data());
      ++scene_->stats_.layerPasses;
    }
    for (vozDataView* v : vs.layers.features) {
      const float alpha = float(std::clamp(v->GetAlpha(), 0, 255)) / 255.0f;
      if (alpha <= 0) continue;
      Tile* tile = FeatureTileOf(v->GetDataSet(), leaf, false, 0);
      if (!tile) continue;
      const unsigned tex = FeatureTextureFor(v->GetDataSet(), tile, leaf);
      if (!tex) continue;
      // FeatureTextureFor may have run a symbol callback, and attribute pushes do not protect the
      // matrix, so the leaf's matrix is loaded again.
      glLoadMatrixd(mv);
      glMatrixMode(GL_TEXTURE);
      // The feature image covers exactly this leaf, so the offset left by an image layer has to be
      // cleared.
      glLoadIdentity();
      glMatrixMode(GL_MODELVIEW);
      glEnable(GL_TEXTURE_2D);
      glBindTexture(GL_TEXTURE_2D, tex);
      glEnable(GL_BLEND);
      glEnableClientState(GL_TEXTURE_COORD_ARRAY);
      glColor4f(1, 1, 1, alpha);
      glDrawElements(GL_TRIANGLES, GLsizei(idx.size()), GL_UNSIGNED_SHORT, idx.data());
      ++scene_->stats_.layerPasses;
    }
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glMatrixMode(GL_TEXTURE);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glPopClientAttrib();
  glPopAttrib();
}

// Runs one globe view: settles the projection, selects leaves, requests feature tiles, draws, and
// then calls the display for custom layers, objects and vector containers. The projection must be
// settled first, since culling and level of detail are derived from it.
void SceneRenderer::DrawView(vozGlobeView* view, bool haveGl) {
  vozManager* manager = scene_->GetManager();
  vozGlobe* globe = view->GetGlobe();
  void* display = manager->GetSkyvane();
  const vozManager::Callbacks cb = manager->GetCallbacks();
  bool adjusted = false;
  if (display && cb.adjustGlobeViewProps) {
    const double ratio = scene_->GetRadius() > 0 ? globe->GetRadius() / scene_->GetRadius() : 1.0;
    cb.adjustGlobeViewProps(display, ratio > 0 ? ratio : 1.0);
    adjusted = true;
  }
  double proj[16];
  if (haveGl) {
    if (!adjusted) {
      double fr[6];
      SceneFrustum(scene_, fr);
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      glFrustum(fr[0], fr[1], fr[2], fr[3], fr[4], fr[5]);
      glMatrixMode(GL_MODELVIEW);
    }
    // Read back from GL because the callback may have set its own projection, and culling has to
    // match what is really drawn.
    glGetDoublev(GL_PROJECTION_MATRIX, proj);
  }
  ViewState vs;
  PrepareView(scene_, view, haveGl ? proj : nullptr, vs);
  view->UpdateFromScene();
  std::vector<LayerState> layers;
  auto add = [&](vozDataView* v, int kind) {
    // Select keeps one bit per layer in 64 bits. A layer past that number gets no bit and so
    // neither requests tiles nor forces refinement; images are added before elevations.
    if (layers.size() >= 64) return;
    LayerState L{v->GetDataSet(), 0, 0, std::max(1, v->GetDataSet()->GetTileSize()), 0, kind};
    GridLevelRange(L.set, &L.minGrid, &L.maxGrid);
    // The largest texel allowed, in pixels. With a bias of 0 it is 1 for images and 256 for
    // elevations; each further 1 of bias halves it and so splits nodes sooner.
    L.threshold = kind == 0 ? std::exp2(-vs.bias[0]) : std::exp2(8.0 - vs.bias[1]);
    layers.push_back(L);
  };
  for (vozDataView* v : vs.layers.images) add(v, 0);
  if (vs.terrainScale != 0)
    for (vozDataView* v : vs.layers.elevations) add(v, 1);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. Three layers give binary
  // 111.
  const uint64_t mask = layers.size() >= 64 ? ~uint64_t(0) : (uint64_t(1) << layers.size()) - 1;
  std::vector<Leaf> leaves;
  for (int face = 0; face < kFaceCount; ++face) Select(vs, layers, face, 0, 0, 0, mask, leaves);
  // The feature tiles the selected nodes need.
  for (vozDataView* v : vs.layers.features) {
    if (v->GetAlpha() <= 0) continue;
    for (const Leaf& leaf : leaves) {
      const Bounds b = NodeBounds(leaf.face, leaf.level, leaf.row, leaf.col);
      const double dist = std::max(1e-9, Length(vs.eye - b.centre) - b.chord - vs.maxHeight);
      // Gets the same value as a level 0 node at that distance, so feature tiles are not ranked
      // behind the deep image levels of the leaves that need them.
      FeatureTileOf(v->GetDataSet(), leaf, true, 40.0 + 1.0 / (1.0 + dist));
    }
  }
  if (haveGl) {
    DrawLeaves(vs, leaves);
    DrawPointSymbols(vs, leaves);
  }
  if (!display) return;
  if (cb.customLayerDraw) {
    for (vozDataView* v : vs.layers.custom)
      if (gmxiDataSet* g = v->GetDataSet()->GetInternalDataSet()) {
        cb.customLayerDraw(display, g, true, false);
        NameGlobeSurface(manager);
      }
    for (vozDataView* v : vs.layers.objects)
      if (gmxiDataSet* g = v->GetDataSet()->GetInternalDataSet()) {
        cb.customLayerDraw(display, g, false, true);
        NameGlobeSurface(manager);
      }
  }
  if (cb.drawVectorContainer)
    for (vozDataView* v : vs.layers.containers) {
      cb.drawVectorContainer(display, v->GetDataSet()->GetName().c_str());
      NameGlobeSurface(manager);
    }
}

// Runs after the views are drawn, so whatever this frame used carries the current frame number and
// stays.
void SceneRenderer::Evict() {
  DropTextures(textures_, false);
  DropTextures(featureTextures_, false);
  for (auto it = featureTiles_.begin(); it != featureTiles_.end();) {
    if (it->second.frame + kKeepFrames < frame_) {
      // Must come before the erase, which would lose the list of symbols the display still holds.
      CleanFeatureTile(it->second);
      it = featureTiles_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = meshes_.begin(); it != meshes_.end();) {
    if (it->second.frame + kKeepFrames < frame_) it = meshes_.erase(it);
    else ++it;
  }
}

// Draws one frame and returns true while tiles are still queued, so a caller can tell that a later
// frame will show more. Returns false at once without a manager, before the lock is taken.
bool SceneRenderer::Draw() {
  ++frame_;
  scene_->stats_ = vozDrawStats{};
  vozManager* manager = scene_->GetManager();
  if (!manager) return false;
  vozBitmapFont::ResetAllGrids();
  const bool haveGl = wglGetCurrentContext() != nullptr;
  manager->EnterRenderLock();
  // Brackets the requests of all the views, so the count EndRequestPass returns covers the frame
  // as a whole.
  manager->BeginRequestPass();
  std::vector<vozGlobeView*> views = scene_->GetGlobeViews();
  ForgetRemovedFeatureSets(views);
  for (vozGlobeView* v : views)
    if (v && v->GetGlobe() && v->GetGlobe()->GetEnable()) DrawView(v, haveGl);
  const int queued = manager->EndRequestPass();
  scene_->stats_.tilesQueued = queued;
  Evict();
  void* display = manager->GetSkyvane();
  const vozManager::Callbacks cb = manager->GetCallbacks();
  if (display) {
    // After the views, the callback is made once more without a data set, and then the deferred
    // drawing runs. Names are set again after each, since a callback may leave its own name stack.
    if (cb.customLayerDraw) cb.customLayerDraw(display, nullptr, false, false);
    NameGlobeSurface(manager);
    if (cb.deferredDraw) cb.deferredDraw(display, false);
    NameGlobeSurface(manager);
  }
  if (cb.updateCachedObjects) cb.updateCachedObjects();
  if (display && cb.remainingTiles) cb.remainingTiles(queued, false, queued == 0, display);
  manager->LeaveRenderLock();
  return queued > 0;
}

}  // namespace orbicon
