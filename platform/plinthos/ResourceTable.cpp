// The compiled-in resource tables. Add new strings to kStrings and new images
// to kImages (with a drawing function in ResourceImages.cpp).
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/plinthos/Resources.h"

namespace nimbrel::plinthos {

// Drawing functions of ResourceImages.cpp: straight-alpha RGBA, top-down.
void DrawPendingClock(std::vector<uint8_t>& rgba, int size);
void DrawFailedCross(std::vector<uint8_t>& rgba, int size);
void DrawMarkerRing(std::vector<uint8_t>& rgba, int size);

namespace {

struct StringEntry {
  UINT id;
  const char16_t* text;
};

// Looked up by a front-to-back scan, so entries need no order; should an id appear twice, the
// first wins.
constexpr StringEntry kStrings[] = {
    {1403,
     u"Vector overflow error was generated while caching the layer %s using the LOD value of %i .It is recommeded "
     u"to try again with a higher Feature level of detail value."},
    {1404, u"Visibility:"},
    {1405, u"Time: "},
    {1409, u"Processing %1 of %2\n"},
    {1415, u"Saving tile %1 of %2\n"},
    {1417, u"Validating feature %1 of %2"},
    {1430, u"Equator"},
    {1431, u"Arctic Circle"},
    {1432, u"Antarctic Circle"},
    {1433, u"Tropic of Cancer"},
    {1434, u"Tropic of Capricorn"},
    {1435, u"Prime Meridian"},
    {1436, u"\u00B0"},
    {1437, u"'"},
    {1438, u"\""},
    {1439, u"N"},
    {1440, u"S"},
    {1441, u"E"},
    {1442, u"W"},
};

// One image: draw receives a zeroed buffer of size * size * 4 bytes and paints it in place.
struct ImageEntry {
  UINT id;
  int size;
  void (*draw)(std::vector<uint8_t>& rgba, int size);
};

// The service logos and credits pictures: opaque squares of one colour each
// (see Resources.h), so that a drawn frame shows where they went.
template <uint8_t R, uint8_t G, uint8_t B>
void DrawSolidSquare(std::vector<uint8_t>& rgba, int size) {
  // Each pixel is overwritten, alpha included, so the buffer's earlier content does not matter.
  for (size_t i = 0; i < size_t(size) * size_t(size); ++i) {
    rgba[i * 4 + 0] = R;
    rgba[i * 4 + 1] = G;
    rgba[i * 4 + 2] = B;
    rgba[i * 4 + 3] = 255;
  }
}

constexpr ImageEntry kImages[] = {
    {kResPendingImage, 128, DrawPendingClock},
    {kResFailedImage, 128, DrawFailedCross},
    {kResMarkerImage, 64, DrawMarkerRing},
    {kResServiceLogo, 64, DrawSolidSquare<230, 120, 0>},
    {kResServiceLogoModeZero, 64, DrawSolidSquare<0, 90, 200>},
    {kResCreditsPicture, 32, DrawSolidSquare<200, 0, 160>},
    {kResCreditsPicture2, 32, DrawSolidSquare<0, 160, 80>},
    {kResCreditsPicture3, 32, DrawSolidSquare<160, 160, 0>},
};

// Images are drawn and encoded once, on first use, and live for the process.
const ImageResource* Image(UINT id) {
  // One lock covers lookup, drawing and encoding, so threads asking for the same new image cannot
  // make it twice, and a first use holds up requests for other images.
  static std::mutex lock;
  // A map's nodes stay put when others are inserted and nothing is erased here, so pointers and
  // spans handed out remain valid as more images are made.
  static std::map<UINT, ImageResource> made;
  const ImageEntry* entry = nullptr;
  for (const auto& e : kImages)
    if (e.id == id) entry = &e;
  // Unknown ids leave before the lock, since the constant table can be read without it.
  if (!entry) return nullptr;
  std::lock_guard guard(lock);
  auto it = made.find(id);
  if (it == made.end()) {
    ImageResource image;
    image.width = image.height = entry->size;
    // All zero is transparent black, the ground the shapes are blended onto; a 128-pixel image
    // takes 65536 bytes.
    image.rgba.assign(size_t(entry->size) * size_t(entry->size) * 4, 0);
    entry->draw(image.rgba, entry->size);
    image.bgra = image.rgba;
    // Swaps red and blue in each pixel: 230, 120, 0, 255 becomes 0, 120, 230, 255.
    for (size_t i = 0; i < image.bgra.size(); i += 4) std::swap(image.bgra[i], image.bgra[i + 2]);
    image.png = EncodePngRgba(image.rgba.data(), image.width, image.height);
    it = made.emplace(id, std::move(image)).first;
  }
  return &it->second;
}

}  // namespace

std::optional<std::u16string_view> LoadStringResource(UINT id) {
  // The view points at a literal in the table, so it outlives the call; its length excludes the
  // terminating null.
  for (const auto& e : kStrings)
    if (e.id == id) return std::u16string_view(e.text);
  return std::nullopt;
}

std::span<const uint8_t> LoadPngResource(UINT id) {
  const ImageResource* image = Image(id);
  if (!image) return {};
  // Points into the cached image, so the caller has nothing to free.
  return std::span<const uint8_t>(image->png);
}

const ImageResource* LoadImageResourcePixels(UINT id) { return Image(id); }

std::span<const uint8_t> FindResourceBytes(UINT id, std::u16string_view type) {
  auto equalsNoCase = [](std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
             // Folds ASCII letters only, so u"png" matches u"PNG".
             auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; };
             return up(x) == up(y);
           });
  };
  if (equalsNoCase(type, u"PNG")) return LoadPngResource(id);
  if (equalsNoCase(type, u"STRING")) {
    const auto text = LoadStringResource(id);
    if (!text) return {};
    // The size is in bytes without a terminator: the six units of "Time: " give 12.
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size() * sizeof(char16_t));
  }
  return {};
}

}  // namespace nimbrel::plinthos
