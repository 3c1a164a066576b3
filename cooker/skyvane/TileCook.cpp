// ISimpleSkyvanePriv slot 5: the helper's tile cook (mode 2). A ".lyr" line
// makes the tile source for that layer; any other path names a tile-cook
// request file, answered in place with the rendered page.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cooker/TileCookSource.h"
#include "datasources/rasterized/TileCookRequest.h"
#include "datasources/rasterized/ZyrRasterizedMapSource.h"
#include "display/SimpleSkyvane.h"
#include "layers/LYRDocument.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/Layer.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/windows/Files.h"
#include "platform/windows/WinError.h"

namespace {

TileCookSourceMaker g_maker = nullptr;

bool EndsWithNoCase(const String& text, const char16_t* suffix) {
  const String tail(suffix);
  if (text.Length() < tail.Length()) return false;
  return String(text.View().substr(text.Length() - tail.Length())).EqualsNoCase(tail.View());
}

// The tile source a host's tile cook uses unless another maker is
// registered: the layer drawn as a whole map.
class MapTileCookSource final : public TileCookSource {
 public:
  explicit MapTileCookSource(ZyrRasterizedMapSource* source) : source_(source) {}
  ~MapTileCookSource() override {
    source_->CleanUp();
    delete source_;
  }
  void SetFaceLevel(int32_t face, int32_t level) override {
    source_->SetFace(face);
    source_->SetLevel(level);
  }
  HRESULT RenderPage(const double extent[4], uint8_t* pixels, bool* first, bool* second) override {
    const bool drawn = source_->RenderPage(pixels, true, kPageSize, kPageSize, kPageSize, extent[0], extent[1],
                                           extent[2], extent[3], first, second);
    return drawn ? S_OK : S_FALSE;
  }

 private:
  ZyrRasterizedMapSource* source_;
};

TileCookSource* MakeMapTileCookSource(IUnknown* display, ILayer* layer, HRESULT* hr) {
  auto* source = new (std::nothrow) ZyrRasterizedMapSource(false, false, nullptr, display, layer, 0, false);
  if (source == nullptr) {
    *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  *hr = S_OK;
  return new MapTileCookSource(source);
}

}  // namespace

void RegisterTileCookSourceMaker(TileCookSourceMaker maker) { g_maker = maker; }
TileCookSourceMaker RegisteredTileCookSourceMaker() { return g_maker; }

void SimpleSkyvane::ReleaseTileCookSource() {
  delete tileCookSource;
  tileCookSource = nullptr;
}

HRESULT SimpleSkyvane::CookTile(const WCHAR* line) {
  if (line == nullptr) return S_FALSE;
  const String text(line);
  if (text.EqualsNoCase(u"Exit")) {
    ReleaseTileCookSource();
    return S_OK;
  }
  if (text.Length() < 5) return S_FALSE;

  if (EndsWithNoCase(text, u".lyr")) {
    const std::string path = nimbrel::win::ToSystemPath(text.View());
    FILE* file = std::fopen(path.c_str(), "rb");
    // A layer file that does not open is a failure, not a made source.
    if (file == nullptr) return HRESULT_FROM_WIN32(nimbrel::win::ErrorFromErrno(errno));
    std::fclose(file);
    ILayer* layer = nullptr;
    HRESULT hr = ReadLayerFile(text.c_str(), &layer);
    if (FAILED(hr)) return hr;
    TileCookSource* made = nullptr;
    const TileCookSourceMaker maker = g_maker != nullptr ? g_maker : &MakeMapTileCookSource;
    made = maker(static_cast<ISimpleSkyvanePriv*>(this), layer, &hr);
    if (made == nullptr && SUCCEEDED(hr)) hr = E_FAIL;
    layer->Release();
    if (made == nullptr) return hr;  // the earlier source stays
    ReleaseTileCookSource();
    tileCookSource = made;
    return S_OK;
  }

  // A request: the page is always drawn into a buffer of the page's size
  // (the reader refuses any other byte count: the file comes from another
  // process). Without a tile source (no layer yet, or after "Exit") the
  // answer is the empty tile.
  using namespace velmar::rasterized;
  TileCookDrawing draw;
  if (tileCookSource != nullptr) {
    draw = [this](const TileCookRequest& request, uint8_t* pixels, bool* hasData, bool* uniform) {
      tileCookSource->SetFaceLevel(request.face, request.level);
      const double extent[4] = {request.ymin, request.ymax, request.xmin, request.xmax};
      if (FAILED(tileCookSource->RenderPage(extent, pixels, hasData, uniform))) {
        *hasData = false;
        *uniform = true;
      }
    };
  }
  return AnswerTileCookRequest(text.View(), draw);
}
