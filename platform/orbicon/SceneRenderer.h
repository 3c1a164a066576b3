#pragma once
// The drawing of a scene: per globe view the tile selection on the cube-face
// quadtree (screen-space error with the view's level-of-detail bias and
// fall-off, frustum and horizon culling), the queueing of the tiles the view
// needs (coarsest, then nearest first), and the globe drawn from the loaded
// tiles with OpenGL vertex arrays; the GPU copies of tiles and the tile
// meshes are kept between frames.
//
// Level of detail. A node of grid level L spans (pi / 2) / 2^L radians; a
// data set of tile size n has texels (samples) of that span / n. Seen from
// distance d (globe radii, to the node's bounding sphere) with the focal
// length f (pixels) a texel covers t = span / n * f / d pixels, divided by
// (d / a)^(falloff - 1) where a is the observer's altitude and falloff the
// view's fall-off of the kind (1: none). An image set wants the node refined
// while t > 2^(-bias0), an elevation set while t > 2^(8 - bias1) (the bias of
// kind 0 and 1 of the view). Each set is refined no deeper than its level
// limits allow and not below a tile without data. The mesh is refined while
// a set wants it or while the sagitta of one mesh cell exceeds 0.75 pixel
// (the silhouette of the bare globe).
//
// Drawing. Every selected node is a grid of 16 x 16 cells (32 x 32 at grid
// level 0) on the globe, raised by the terrain of the deepest loaded
// elevation tile (heights times the view's terrain scale) and given skirts
// where elevation is shown; it is drawn once in the globe colour and once
// per image set in drawing order with the set's deepest loaded tile at or
// above it (texture matrix onto the ancestor), modulated by the data view's
// alpha. Back faces are culled (counter-clockwise in the cube frame faces
// outwards).
//
// Feature sets (data types 2 to 5) are drawn from their tiles at the cut
// level (FeatureTiles.h): every selected node at or below that level asks
// for the tile above it and, once it is loaded, is draped with an image of
// the tile's features inside the node, drawn after the image sets. The
// symbols a tile names are loaded through the symbol loading callback when
// the tile is first drawn (and cleaned when it is dropped); a symbol's
// colour, line width and point size are what the symbol callback sets.
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "platform/orbicon/EngineTypes.h"
#include "platform/orbicon/FeatureTiles.h"
#include "platform/orbicon/Terrain.h"
#include "platform/orbicon/ViewMath.h"

namespace orbicon {

class SceneRenderer {
 public:
  explicit SceneRenderer(vozScene* scene);
  ~SceneRenderer();
  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  bool Draw();
  void Release();

  // The view-driven selection of one view, without drawing (also used for
  // the levels the surface queries want).
  struct ViewState {
    vozGlobeView* view = nullptr;
    vozGlobe* globe = nullptr;
    GlobeLayers layers;
    double model[16] = {};  // scene matrix scaled by the matrix scale
    double proj[16] = {};
    double planes[6][4] = {};
    Vec3 eye;
    double eyeDistance = 0;
    double altitude = 0;
    double focalPx = 0;
    double radiusMetres = 6378137.0;
    double terrainScale = 1;
    double maxHeight = 0;  // globe units, for culling
    double bias[2] = {0, 0};
    double fallOff[2] = {1, 1};
  };
  static void PrepareView(vozScene* scene, vozGlobeView* view, const double* projection, ViewState& state);

 private:
  struct Leaf {
    int face, level, row, col;
  };
  struct LayerState {
    vozDataSet* set;
    int minGrid, maxGrid, tileSize;
    double threshold;
    int kind;
  };
  struct Bounds {
    Vec3 centre;
    double chord;
    double angle;
  };
  using Key = std::tuple<const void*, int, int, int, int>;
  struct Texture {
    unsigned id = 0;
    uint64_t serial = 0;
    uint64_t frame = 0;
    double megabytes = 0;
  };
  struct Mesh {
    std::vector<float> xyz;
    std::vector<float> uv;
    Vec3 centre;
    uint64_t signature = 0;
    uint64_t frame = 0;
    int cells = 0;
    bool skirts = false;
  };

  struct FeatureTile {
    uint64_t serial = 0;
    uint64_t frame = 0;
    vozDataSet* set = nullptr;
    std::vector<FeatureRecord> records;
    std::vector<uint16_t> symbols;  // loaded through the callback
    std::map<uint16_t, FeatureLook> looks;
  };

  void DrawView(vozGlobeView* view, bool haveGl);
  // The cut-level tile node above a selected node (null above the cut level).
  Tile* FeatureTileOf(vozDataSet* set, const Leaf& leaf, bool request, double priority);
  unsigned FeatureTextureFor(vozDataSet* set, Tile* tile, const Leaf& leaf);
  FeatureTile& ReadFeatures(vozDataSet* set, Tile* tile);
  void CleanFeatureTile(FeatureTile& entry);
  // Drops what is kept for feature sets no view shows any more (their
  // layers may be gone, and their sets with them) before anything reads them.
  void ForgetRemovedFeatureSets(const std::vector<vozGlobeView*>& views);
  void Select(ViewState& vs, const std::vector<LayerState>& layers, int face, int level, int row, int col,
              uint64_t mask, std::vector<Leaf>& leaves);
  static Bounds NodeBounds(int face, int level, int row, int col);
  bool Visible(const ViewState& vs, const Bounds& b) const;
  void DrawLeaves(ViewState& vs, const std::vector<Leaf>& leaves);
  // Point features draw their symbols' trees through the symbol callback,
  // every frame, at their places (one tree unit is one pixel there).
  void DrawPointSymbols(const ViewState& vs, const std::vector<Leaf>& leaves);
  static vozDrawCachePars SymbolDrawState(void* display, vozDataSet* set);
  Mesh* MeshFor(ViewState& vs, const Leaf& leaf);
  unsigned TextureFor(vozDataSet* set, Tile* tile);
  const std::vector<uint16_t>& Indices(int cells, bool skirts);
  void Evict();
  // Frees the GPU copies of a texture map: all of them, or (with a context
  // current) those unused for a while.
  void DropTextures(std::map<Key, Texture>& textures, bool all);

  vozScene* scene_;
  uint64_t frame_ = 0;
  std::map<Key, Texture> textures_;
  std::map<Key, FeatureTile> featureTiles_;     // by tile
  std::map<Key, Texture> featureTextures_;      // by selected node
  std::map<std::tuple<int, int, int, int>, Mesh> meshes_;
  std::map<std::pair<int, bool>, std::vector<uint16_t>> indices_;
  int uploads_ = 0;
};

}  // namespace orbicon
