// Marker symbols drawn into PNG images: simple marker shapes, character
// glyphs through FreeType, picture markers loaded from PNG files, and the
// symbols refused. Each image is also kept under <build>/tests/output/.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/MarkerSymbols.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SymbolKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/rendalia/MarkerRasterizer.h"
#include "platform/windows/Utf.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Pixels are stored row by row, four bytes each in the order red, green, blue, alpha. At expects x
// and y inside the image.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* At(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// Reading takes two steps: the first fills in the size, and the format set in between makes libpng
// convert any kind of PNG to RGBA in the second. The buffer can be sized only after the format is
// set, since PNG_IMAGE_SIZE depends on it.
bool ReadPng(const std::string& path, Image* image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_RGBA;
  image->width = int(png.width), image->height = int(png.height);
  image->rgba.resize(PNG_IMAGE_SIZE(png));
  const bool ok = png_image_finish_read(&png, nullptr, image->rgba.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}

// Creates the object and asks for interface T in one call; the returned Ref owns the reference. A
// failure is recorded but does not stop the test, and the Ref is then empty.
template <class T>
Ref<T> Make(const CLSID& clsid) {
  Ref<T> out;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, T::kIID, out.put_void()), S_OK);
  return out;
}

// The number holds red in its lowest byte, so 0x0000FF is red and 0x00FF00 is green. The ASSERT
// leaves only this helper, not the test that calls it.
void Colour(IMarkerSymbol* marker, LONG rgb) {
  Ref<IColor> color;
  ASSERT_EQ(nimbrel::om::CreateRgbColor(rgb, color.put()), S_OK);
  marker->put_Color(color.get());
}

struct MarkerImages : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    // The classes must be registered before Make can create any of them by class id.
    nimbrel::om::RegisterObjectModelClasses();
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/nimbrel-marker-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // Rasterises at 72 dpi (a pixel per point), keeps a copy for people to
  // look at, and reads the image back.
  HRESULT Draw(IUnknown* symbol, const std::string& name, Image* image, int dpi = 72) {
    const std::string path = (folder / (name + ".png")).string();
    const HRESULT hr =
        MarkerRasterizer::RasterizeSymbolAsURL(symbol, nimbrel::win::Utf8ToUtf16(path).c_str(), dpi);
    // A refused symbol returns before any file is read, so the image keeps its former content and
    // the caller can compare the exact code.
    if (hr != S_OK) return hr;
    EXPECT_TRUE(ReadPng(path, image)) << name;
    // The temporary folder is deleted after each test, so the copy goes to the build tree.
    const std::filesystem::path out = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "output";
    std::filesystem::create_directories(out);
    // Without overwriting, a second run would fail on the files left by the first.
    std::filesystem::copy_file(path, out / (name + ".png"), std::filesystem::copy_options::overwrite_existing);
    return hr;
  }
};

TEST_F(MarkerImages, SimpleMarkerStylesCoverTheirShapes) {
  struct Case {
    LONG style;
    const char* name;
    bool corner, edgeMiddle, diagonal;  // pixels (1, 1), (20, 1), (6, 6)
  };
  // With a size of 40 points the image is 40 pixels wide with its centre at 20. Pixel (1, 1) is
  // about 26 from the centre, outside the circle of radius 20, while (6, 6) is just inside at
  // about 19.8. For the diamond the two distances add, 14 + 14 = 28, which puts (6, 6) outside.
  const Case cases[] = {
      {0, "marker-circle", false, true, true},  {1, "marker-square", true, true, true},
      {2, "marker-cross", false, true, false},  {3, "marker-x", true, false, true},
      {4, "marker-diamond", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto marker = Make<IMarkerSymbol>(CLSID_SimpleMarkerSymbol);
    marker->put_Size(40);
    Colour(marker.get(), 0x0000FF);
    // The style belongs to a second interface of the same object, so setting it there affects what
    // the marker draws.
    ASSERT_EQ(QueryAs<ISimpleMarkerStyle>(marker.get())->put_Style(c.style), S_OK);
    Image image;
    ASSERT_EQ(Draw(marker.get(), c.name, &image), S_OK);
    ASSERT_EQ(image.width, 40);
    const uint8_t* centre = image.At(20, 20);
    EXPECT_EQ(centre[0], 255);
    EXPECT_EQ(centre[3], 255);
    // Only whether a pixel has ink is compared, so partly covered edge pixels count as ink.
    EXPECT_EQ(image.At(1, 1)[3] != 0, c.corner);
    EXPECT_EQ(image.At(20, 1)[3] != 0, c.edgeMiddle);
    EXPECT_EQ(image.At(6, 6)[3] != 0, c.diagonal);
  }
}

TEST_F(MarkerImages, CharacterMarkerDrawsItsGlyphInItsColour) {
  auto marker = Make<IMarkerSymbol>(CLSID_CharacterMarkerSymbol);
  marker->put_Size(48);
  Colour(marker.get(), 0x00FF00);
  auto glyph = QueryAs<ICharacterMarkerSymbol>(marker.get());
  BSTR face = SysAllocString(u"DejaVu Sans");
  glyph->put_Font(face);
  // The caller allocated the string and frees it itself once the call is over.
  SysFreeString(face);
  // A black circle: ink at the centre, none in the corners.
  ASSERT_EQ(glyph->put_CharacterIndex(0x25CF), S_OK);
  Image image;
  ASSERT_EQ(Draw(marker.get(), "marker-character", &image), S_OK);
  const uint8_t* centre = image.At(24, 24);
  EXPECT_EQ(centre[1], 255);
  EXPECT_EQ(centre[0], 0);
  // Alpha is only bounded from below because glyph coverage may fall short of 255.
  EXPECT_GT(centre[3], 200);
  EXPECT_EQ(image.At(0, 0)[3], 0);
  // A space has no ink: the image stays clear.
  glyph->put_CharacterIndex(' ');
  ASSERT_EQ(Draw(marker.get(), "marker-character-space", &image), S_OK);
  // Index 3 is the alpha of the first pixel, and steps of 4 visit the alpha of each further one.
  for (size_t i = 3; i < image.rgba.size(); i += 4) ASSERT_EQ(image.rgba[i], 0);
  // The last Unicode code point is 0x10FFFF, so this is the first value out of range.
  EXPECT_EQ(glyph->put_CharacterIndex(0x110000), E_INVALIDARG);
}

TEST_F(MarkerImages, PictureMarkerDrawsTheLoadedPicture) {
  // The picture is a rasterised marker: a red square fills the picture.
  auto square = Make<IMarkerSymbol>(CLSID_SimpleMarkerSymbol);
  square->put_Size(16);
  Colour(square.get(), 0x0000FF);
  QueryAs<ISimpleMarkerStyle>(square.get())->put_Style(1);
  Image source;
  // Draw also leaves the PNG in the test folder, and that file is what the picture marker loads
  // below.
  ASSERT_EQ(Draw(square.get(), "marker-picture-source", &source), S_OK);

  auto picture = Make<IPictureMarkerFile>(CLSID_PictureMarkerSymbol);
  BSTR path = SysAllocString(nimbrel::win::Utf8ToUtf16((folder / "marker-picture-source.png").string()).c_str());
  ASSERT_EQ(picture->LoadPictureFromFile(path), S_OK);
  SysFreeString(path);
  auto marker = QueryAs<IMarkerSymbol>(picture.get());
  // The 16-pixel source is drawn at 32, so the marker size and not the picture size decides the
  // result.
  marker->put_Size(32);
  Image image;
  ASSERT_EQ(Draw(picture.get(), "marker-picture", &image), S_OK);
  ASSERT_EQ(image.width, 32);
  // Opposite corners and the centre are all opaque red, which shows that the scaled picture
  // reaches the edges.
  for (auto [x, y] : {std::pair{0, 0}, {31, 31}, {16, 16}}) {
    EXPECT_EQ(image.At(x, y)[0], 255);
    EXPECT_EQ(image.At(x, y)[3], 255);
  }

  // A real picture with transparency keeps it.
  const char* smile = "/usr/share/xplanet/images/smile.png";
  // This picture belongs to the system and may be absent, in which case the step is left out.
  if (std::filesystem::exists(smile)) {
    BSTR file = SysAllocString(nimbrel::win::Utf8ToUtf16(smile).c_str());
    ASSERT_EQ(picture->LoadPictureFromFile(file), S_OK);
    SysFreeString(file);
    marker->put_Size(38);
    ASSERT_EQ(Draw(picture.get(), "marker-picture-smile", &image), S_OK);
    EXPECT_EQ(image.width, 38);
  }
}

TEST_F(MarkerImages, PictureFilesThatCannotBeReadKeepThePictureHeld) {
  auto square = Make<IMarkerSymbol>(CLSID_SimpleMarkerSymbol);
  square->put_Size(8);
  Image source;
  ASSERT_EQ(Draw(square.get(), "marker-held", &source), S_OK);
  auto picture = Make<IPictureMarkerFile>(CLSID_PictureMarkerSymbol);
  // Returns the handle the marker currently holds, so that a change of picture shows as a
  // different value.
  auto bitmapOf = [&] {
    HBITMAP bitmap = nullptr;
    QueryAs<IPictureMarkerSymbol>(picture.get())->get_Bitmap(&bitmap);
    return bitmap;
  };
  // Without a picture nothing can be drawn.
  EXPECT_EQ(Draw(picture.get(), "unused", &source), E_NOINTERFACE);
  auto load = [&](const std::filesystem::path& p) {
    BSTR b = SysAllocString(nimbrel::win::Utf8ToUtf16(p.string()).c_str());
    const HRESULT hr = picture->LoadPictureFromFile(b);
    SysFreeString(b);
    return hr;
  };
  ASSERT_EQ(load(folder / "marker-held.png"), S_OK);
  const HBITMAP held = bitmapOf();
  ASSERT_NE(held, nullptr);
  {
    // The stream is a temporary and closes at the end of this statement. The other two close at
    // the end of the block, so all files are complete on disk before they are loaded.
    std::ofstream(folder / "text.png") << "not a picture at all, only text";
    std::ofstream truncated(folder / "cut.png", std::ios::binary);
    std::ifstream whole(folder / "marker-held.png", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    // Forty bytes cover the PNG signature and the header chunk, 8 + 25 = 33, but no full image
    // data. Loading therefore gets past the header and fails later than it does for the text file.
    truncated << bytes.substr(0, 40);
  }
  for (const char* name : {"text.png", "cut.png", "missing.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(load(folder / name), E_FAIL);
    // The same handle after each failure shows that the held picture is replaced only once the new
    // one has loaded completely.
    EXPECT_EQ(bitmapOf(), held);
  }
  EXPECT_EQ(picture->LoadPictureFromFile(nullptr), E_INVALIDARG);
}

TEST_F(MarkerImages, SymbolsThatAreNoMarkersOrHaveNoSizeAreRefused) {
  auto line = Make<ILineSymbol>(CLSID_SimpleLineSymbol);
  auto marker = Make<IMarkerSymbol>(CLSID_SimpleMarkerSymbol);
  Image image;
  // A line symbol is a valid object without the marker interface, hence a different code from the
  // null symbol below.
  EXPECT_EQ(Draw(line.get(), "unused", &image), E_NOINTERFACE);
  EXPECT_EQ(Draw(nullptr, "unused", &image), E_INVALIDARG);
  EXPECT_EQ(Draw(marker.get(), "unused", &image, 0), E_INVALIDARG);
  marker->put_Size(0);
  EXPECT_EQ(Draw(marker.get(), "unused", &image), E_INVALIDARG);
  // At 72 dpi a size of 1e6 points would mean an image a million pixels wide, so an upper limit
  // applies as well as the lower one.
  marker->put_Size(1e6);
  EXPECT_EQ(Draw(marker.get(), "unused", &image), E_INVALIDARG);
  // Each refused call used this name, so the missing file shows that the checks come before any
  // output is created.
  EXPECT_FALSE(std::filesystem::exists(folder / "unused.png"));
}

}  // namespace
