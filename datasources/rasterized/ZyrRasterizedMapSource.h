#pragma once
// ZyrRasterizedMapSource: texture tiles and pages of a layer drawn as a
// whole map. The layer (a private copy whenever one can be made) sits in a
// private map; for every area the map's view draws into a 32-bit bitmap (in
// geographic coordinates for the equatorial band, in the polar cube
// projections for the polar faces, or in the layer's own reference and
// reprojected through the data source transformer), and the bitmap becomes
// pixels with transparency: a single pass over a background colour, two
// passes over two backgrounds, or the drawing's own alpha. A layer whose
// data continue past the date line is drawn a second time 360 degrees over
// on the face that the line borders.
//
// The host's own layer (no copy) keeps its selection and its display-scale
// limits: the limits are set aside only for the time of each drawing.
#include <cstdint>
#include <string_view>

#include "datasources/ZyrDataSource.h"
#include "datasources/rasterized/DrawnPixels.h"
#include "datasources/rasterized/DtDataSource.h"
#include "datasources/rasterized/RasterizedTileLevels.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"

class ZyrRasterizedMapSource : public ZyrDataSource, public DtDataSource {
 public:
  static constexpr double kMetresPerDegree = 111319.49079327357;
  static constexpr int kDefaultPageSize = 256;  // no manager, or one without a page size
  static constexpr uint32_t kPlainBackground = 0xDDFFFFFEu;
  static constexpr uint32_t kFlatBackground = 0x00FCFDFEu;  // resolution-free or own-alpha drawings
  static constexpr uint32_t kTwoPassMarker = 0x00FFFFFEu;
  static constexpr uint32_t kMarker = 0x00FEFDFCu;
  static constexpr uint32_t kSecondBackground = 0x00000000u;

  // dataType is not used; manager only gives the page size and may be null.
  ZyrRasterizedMapSource(bool engineFlag, bool secondFlag, gmxtManager* manager, IUnknown* display, IUnknown* layer,
                         int dataType, bool selectionOnly);
  ~ZyrRasterizedMapSource() override;

  int GetPage(uint8_t* pixels, int pageRow, int pageColumn, int pageSize) override;
  // Always 0; a null buffer is drawn into one of the source's own.
  int GetTile(bool flag, uint8_t* pixels, int* byteCount, vozDataSet* dataSet, int face, int level, int row, int col,
              bool* hasData, bool* uniform) override;
  void CleanUp() override;
  int RenderTile(bool flag, vozDataSet* dataSet, int face, int level, int row, int col, Block* block) override;

  // Draws directly or through the transformer; false only for a
  // selection-only source without a selected feature (zeroed).
  bool RenderPage(uint8_t* pixels, bool rgbaOrder, int rows, int cols, int stride, double yMin, double yMax,
                  double xMin, double xMax, bool* hasData, bool* uniform);
  bool DrawArea(uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols, int stride, double yMin,
                double yMax, double xMin, double xMax) override;
  void GetSpatialReferenceSource(ISpatialReference** sr) override;
  void GetExtentSource(IEnvelope** extent) override;

  // The bounding box of the geographic extent projected into target
  // (xmin, ymin, xmax, ymax).
  void ProjectGeoExtent(IUnknown* point, ISpatialReference* target, double* xmin, double* ymin, double* xmax,
                        double* ymax);

  // The request the drawing reads: set by tiles, or by the tile cook.
  void SetFace(int face) { face_ = face; }
  void SetLevel(int level) { level_ = level; }

  // The tile cook's turn over a request file: the request's face and level
  // set, its area drawn as a 512 x 512 page (RGBA), the answer written over
  // the file (AnswerTileCookRequest). No source: the empty tile is answered.
  static HRESULT AnswerTileCook(std::u16string_view requestPath, ZyrRasterizedMapSource* source);

  // The snapped geographic extent: xmin, xmax, ymin, ymax (degrees).
  void GetGeographicExtent(double* xmin, double* xmax, double* ymin, double* ymax) const;

  // What the tests look at.
  ILayer* GetDrawnLayer() const { return layer_.get(); }
  bool IsPrivateCopy() const { return privateCopy_; }
  IUnknown* GetMap() const { return map_.get(); }
  double GetUnitScale() const { return unitScale_; }
  double GetCurrentScale() const { return currentScale_; }
  double GetResolution() const { return resolution_; }
  int GetDpi() const { return dpi_; }
  bool GetTwoPassAlpha() const { return twoPassAlpha_; }
  bool GetOffscreenAlpha() const { return offscreenAlpha_ != 0; }
  bool GetNoResolution() const { return noResolution_; }
  bool GetUseTransformer() const { return useTransformer_; }
  bool GetKmlOffscreen() const { return kmlOffscreen_; }
  bool GetNeedsRenderLock() const { return needsRenderLock_; }
  bool HasNorthReference() const { return static_cast<bool>(northSR_); }
  bool HasSouthReference() const { return static_cast<bool>(southSR_); }
  const double* GetCubeExtent() const { return cubeExtent_; }
  const double* GetDirectExtent() const { return directExtent_; }
  int GetSelectionCount() const { return selectionCount_; }
  int GetMinLevel() const { return levels_.CutLevel(); }
  int GetTileLogSize() const { return levels_.Log2TileSize(); }
  uint8_t GetContentFlag(int which) const { return flagBytes_[which & 1]; }
  void GetLastPage(int* column, int* columnWidth, int* row, int* rowHeight) const;
  // How a drawing's pixels are read: the background and marker of the
  // drawing mode, the second pass deciding alone, the drawing's own alpha.
  static velmar::rasterized::DrawnPixelRules PixelRules(bool noResolution, bool offscreenAlpha, bool twoPassAlpha,
                                                        bool selectionOnly);
  // The level factor of a level (2.0 up to level 9, halved for each level above).
  static double LevelFactor(int level);

 protected:
  // One output of the map view (or the layer) on the display drawing into
  // dc: tests count the drawings through it.
  virtual HRESULT DrawOnce(IUnknown* display, void* dc, IEnvelope* visibleBounds);

 private:
  template <class I>
  using Ref = nimbrel::om::Ref<I>;

  void MakePrivateCopy(IUnknown* layer);
  void ReadRegistrySwitches();
  void MakeReferences();
  void ComputeArea(IUnknown* layer);
  void DecideDrawingMode(IUnknown* layer, bool directGroup);
  bool ServiceTestPasses();
  HRESULT DrawPass(IUnknown* display, void* dc, IEnvelope* visibleBounds);
  static HRESULT DrawThunk(void* context, IUnknown* display, void* dc, IEnvelope* visibleBounds, bool secondPass);
  static void AroundThunk(void* context, bool before, bool secondPass);

  Ref<ILayer> layer_;
  Ref<IUnknown> layerDrawingOption_;
  Ref<IUnknown> display2d_;
  void* deviceContext_ = nullptr;
  Ref<IEnvelope> fullExtent_;
  Ref<IEnvelope> visibleBounds_;
  Ref<IUnknown> map_;
  Ref<IUnknown> mapView_;
  Ref<IUnknown> mapTransform_;
  Ref<IUnknown> displayTransform_;
  Ref<IUnknown> drawOptions_;
  double geoExtent_[4] = {0, 0, 0, 0};  // xmin, xmax, ymin, ymax
  double directExtent_[4] = {0, 0, 0, 0};
  double cubeExtent_[4] = {0, 0, 0, 0};
  double northExtent_[4] = {0, 0, 0, 0};
  double southExtent_[4] = {0, 0, 0, 0};
  double resolution_ = 0;
  Ref<ISpatialReference> layerSR_;
  Ref<ISpatialReference> geographicSR_;
  Ref<ISpatialReference> directSR_;
  Ref<ISpatialReference> cubeSR_, northSR_, southSR_;
  double unitScale_ = 1.0;
  double metresPerDegree_ = 0;
  double currentScale_ = 1.0;
  Ref<ISelectionSet> selectionSet_;
  Ref<IUnknown> globeProperties_;
  Ref<IUnknown> levelRenderer_;
  LONG unitsCode_ = 0;
  bool selectionOnly_ = false;
  int selectionCount_ = 0;
  int bytesPerPixel_ = 4;
  RasterizedTileLevels levels_;  // tile size, cut and maximum levels, visibility limit, coverage
  int dpi_ = 150;
  int face_ = 0;
  int level_ = 0;
  int lastPageWidth_ = 0, lastPageHeight_ = 0;
  int lastPageColumn_ = 0, lastPageRow_ = 0;
  bool twoPassAlpha_ = false;
  bool deepLevel_ = false;
  bool fullLevelRange_ = false;
  bool altDraw_ = false;
  Ref<IEnvelope> layerExtent_;
  double levelFactorBase_ = 2.0;
  bool useTransformer_ = false;
  bool noResolution_ = false;
  SHORT offscreenAlpha_ = 0;
  bool needsRenderLock_ = false;
  bool kmlOffscreen_ = false;

  bool privateCopy_ = false;
  bool hostScaleLimits_ = false;  // the host's own layer: limits set aside per drawing
  bool fullExtentFromLayer_ = false;
  bool rememberedSwitch_ = false;
  bool customProvider_ = false;
};
