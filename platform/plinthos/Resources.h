#pragma once
// The library's resource table, compiled in: strings by id and PNG images by
// id, as a Windows module's string table and "PNG" resources would hold them.
// Every module handle serves the same table (VELMARLocale::LoadLocalizedRes
// finds no separate localized module). New resources are added to the tables
// in ResourceTable.cpp.
//
// The images are drawn procedurally on first use (no artwork ships with the
// system): 1412 a 128 x 128 clock (a tile still loading) and 1413 a 128 x 128
// red cross (a tile that failed), 1411 a 64 x 64 ring with a transparent
// centre (a marked point). Their PNG bytes are encoded with libpng.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/windows/WinTypes.h"

namespace nimbrel::plinthos {

// Resource ids.
inline constexpr UINT kResVectorOverflow = 1403;   // string
inline constexpr UINT kResVisibility = 1404;       // string
inline constexpr UINT kResTime = 1405;             // string
inline constexpr UINT kResProcessing = 1409;       // string
inline constexpr UINT kResSavingTile = 1415;       // string
inline constexpr UINT kResValidatingFeature = 1417;  // string
inline constexpr UINT kResPendingImage = 1412;     // PNG
inline constexpr UINT kResFailedImage = 1413;      // PNG
inline constexpr UINT kResMarkerImage = 1411;      // PNG
// Service logos, 64 x 64, opaque: RGB 230,120,0 and (service mode 0) 0,90,200.
inline constexpr UINT kResServiceLogo = 1420;           // PNG
inline constexpr UINT kResServiceLogoModeZero = 1443;   // PNG
// The three credits pictures, 32 x 32, opaque: RGB 200,0,160; 0,160,80; 160,160,0.
inline constexpr UINT kResCreditsPicture = 1425;   // PNG
inline constexpr UINT kResCreditsPicture2 = 1426;  // PNG
inline constexpr UINT kResCreditsPicture3 = 1427;  // PNG

// An image resource as pixels: rows top-down, 4 bytes per pixel.
struct ImageResource {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // R, G, B, A (straight alpha)
  std::vector<uint8_t> bgra;  // B, G, R, A (straight alpha), the layout of a 32-bit DIB
  std::vector<uint8_t> png;   // the PNG file bytes
};

// The string of that id, or nothing when the table has none.
std::optional<std::u16string_view> LoadStringResource(UINT id);
// The PNG file bytes of that id; empty when there is no such image.
std::span<const uint8_t> LoadPngResource(UINT id);
// The decoded image of that id, or null.
const ImageResource* LoadImageResourcePixels(UINT id);
// Raw bytes of a resource by type, as FindResource/LoadResource give them:
// type u"PNG" gives the PNG bytes; type RT_STRING-like u"STRING" gives the
// UTF-16 units of the string. Empty when absent.
std::span<const uint8_t> FindResourceBytes(UINT id, std::u16string_view type);

// Encodes straight-alpha RGBA rows (top-down) as a PNG file; empty on failure.
std::vector<uint8_t> EncodePngRgba(const uint8_t* rgba, int width, int height);

}  // namespace nimbrel::plinthos
