// Textured multipatches read from a GeoPackage's skin columns.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "om_test_support.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MultiPatchFields.h"
#include "platform/objectmodel/MultiPatchSkin.h"

using nimbrel::om::Ref;

namespace {

// An 8 x 6 image of the GDAL driver's format, as bytes.
std::vector<uint8_t> Image(const char* driver, int bands) {
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDataset* src = mem->Create("", 8, 6, bands, GDT_Byte, nullptr);
  for (int b = 1; b <= bands; ++b) {
    std::vector<uint8_t> px(48);
    // The product wraps at 256, so the bands differ in content: pixel 47 of band 4 is 47 * 5 * 4 =
    // 940, stored as 172.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 5 * b);
    EXPECT_EQ(src->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, 8, 6, px.data(), 8, 6, GDT_Byte, 0, 0), CE_None);
  }
  const std::string name = std::string("/vsimem/skin_test.") + driver;
  // FALSE asks for a copy that need not be exact, which a lossy format such as JPEG requires.
  GDALDataset* copy = GetGDALDriverManager()->GetDriverByName(driver)->CreateCopy(name.c_str(), src, FALSE, nullptr,
                                                                                  nullptr, nullptr);
  // Closing the copy flushes the encoded image, so it has to happen before the memory file is
  // read.
  GDALClose(copy);
  GDALClose(src);
  vsi_l_offset size = 0;
  // TRUE removes the memory file and passes its buffer to the caller, so the bytes are copied out
  // and the buffer is then freed with VSIFree.
  GByte* data = VSIGetMemFileBuffer(name.c_str(), &size, TRUE);
  std::vector<uint8_t> out(data, data + size);
  VSIFree(data);
  return out;
}

std::vector<uint8_t> Floats(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());  // little-endian machine
  return b;
}

// A prism of two faces: a triangle top (4 points, closed) and one wall (5).
OGRPolyhedralSurface* Prism() {
  // The surface is returned as an owning raw pointer; the writer passes it on to a feature, which
  // then owns it.
  auto* s = new OGRPolyhedralSurface();
  s->set3D(TRUE);
  const double top[4][3] = {{0, 0, 10}, {1, 0, 10}, {0, 1, 10}, {0, 0, 10}};
  const double wall[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 10}, {0, 0, 10}, {0, 0, 0}};
  for (int face = 0; face < 2; ++face) {
    OGRPolygon polygon;
    OGRLinearRing ring;
    const int n = face == 0 ? 4 : 5;
    for (int i = 0; i < n; ++i) {
      const double* p = face == 0 ? top[i] : wall[i];
      ring.addPoint(p[0], p[1], p[2]);
    }
    // OGR copies the ring here and the polygon in the next call, so both may be local to the loop.
    polygon.addRing(&ring);
    s->addGeometry(&polygon);
  }
  return s;
}

// The 4 points of the top plus the 5 of the wall, closing points included; each needs one
// coordinate pair.
constexpr size_t kPoints = 9;

std::vector<float> GoodUv() {
  std::vector<float> uv;
  // Point i gets the pair (0.1 * i, 1 - 0.1 * i), so point 8 has about (0.8, 0.2). All the pairs
  // differ, which lets a shifted slice show up in the comparison.
  for (size_t i = 0; i < kPoints; ++i) uv.insert(uv.end(), {0.1f * static_cast<float>(i), 1.0f - 0.1f * i});
  return uv;
}

// One row to write together with the result expected when it is read back.
struct Row {
  const char* name;
  std::vector<uint8_t> texture;  // empty: null
  std::vector<uint8_t> uv;       // empty: null
  int kind;                      // expected texture kind, 0 untextured
};

class MultiPatchSkinColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    omtest::Register();
    GDALAllRegister();
    // The process id and the test name make the folder unique among tests running at once. It is
    // emptied first in case an earlier run left files behind.
    folder = std::filesystem::temp_directory_path() /
             ("om_skin_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // A GeoPackage of one prism per row, in row order; field "height" is the row's index.
  std::string Write(const std::vector<Row>& rows) {
    const std::string path = (folder / "skins.gpkg").string();
    // A vector dataset is created with no raster size and no bands.
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GPKG")->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    OGRSpatialReference sr;
    sr.importFromEPSG(4326);
    OGRLayer* layer = ds->CreateLayer("prisms", &sr, wkbPolyhedralSurfaceZ, nullptr);
    OGRFieldDefn height("height", OFTReal), texture("texture", OFTBinary), uv("texture_uv", OFTBinary);
    // The creation order fixes the field indices: height is 0, texture is 1 and texture_uv is 2,
    // which the SetField calls below rely on.
    layer->CreateField(&height);
    layer->CreateField(&texture);
    layer->CreateField(&uv);
    for (size_t i = 0; i < rows.size(); ++i) {
      OGRFeature* f = OGRFeature::CreateFeature(layer->GetLayerDefn());
      // The feature takes ownership of the new surface, so it is freed together with the feature.
      f->SetGeometryDirectly(Prism());
      f->SetField("height", static_cast<double>(i));
      // Leaving a field unset stores a null, which is how a row without texture or coordinates is
      // written.
      if (!rows[i].texture.empty())
        f->SetField(1, static_cast<int>(rows[i].texture.size()), rows[i].texture.data());
      if (!rows[i].uv.empty()) f->SetField(2, static_cast<int>(rows[i].uv.size()), rows[i].uv.data());
      EXPECT_EQ(layer->CreateFeature(f), OGRERR_NONE);
      OGRFeature::DestroyFeature(f);
    }
    // The dataset must be closed before the path is returned, so that the file is complete when
    // the layer opens it.
    GDALClose(ds);
    return path;
  }
  std::filesystem::path folder;
};

TEST_F(MultiPatchSkinColumns, GoodColumnsTextureTheFacesAndBadOnesLeaveThemPlain) {
  const std::vector<uint8_t> jpeg = Image("JPEG", 3), png = Image("PNG", 4);
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(png.empty());
  std::vector<float> nan = GoodUv();
  // Index 3 is the second coordinate of the second point; a single bad number must cost the whole
  // feature its skin.
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<uint8_t> shortUv = Floats(GoodUv());
  // Nine points need 9 * 2 * 4 = 72 bytes. Dropping 8 bytes removes one pair and leaves 64, while
  // the long variant below has 73, which is not a whole number of floats.
  shortUv.resize(shortUv.size() - 8);
  std::vector<uint8_t> longUv = Floats(GoodUv());
  longUv.push_back(0);
  std::vector<uint8_t> garbled = jpeg;  // a JPEG start, then no readable frame
  // The first three bytes stay, so the data still begins like a JPEG and the failure has to be
  // found further in.
  for (size_t i = 3; i < garbled.size(); ++i) garbled[i] = 0x11;
  const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + 40);
  const std::vector<Row> rows = {
      {"jpeg", jpeg, Floats(GoodUv()), 3},
      {"png", png, Floats(GoodUv()), 6},
      {"no texture", {}, Floats(GoodUv()), 0},
      {"no coordinates", jpeg, {}, 0},
      {"a point short", jpeg, shortUv, 0},
      {"a byte long", jpeg, longUv, 0},
      {"NaN coordinate", jpeg, Floats(nan), 0},
      {"not an image", std::vector<uint8_t>(300, 0x42), Floats(GoodUv()), 0},
      {"garbled JPEG", garbled, Floats(GoodUv()), 0},
      {"JPEG cut in its header", cut, Floats(GoodUv()), 0},
  };
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(Write(rows).c_str(), layer.put()), S_OK);
  Ref<IFeatureClass> fc;
  ASSERT_EQ(layer.As<IFeatureLayer>()->get_FeatureClass(fc.put()), S_OK);
  // The skin columns are no attributes: object id, shape, height.
  Ref<IFields> fields;
  fc->get_Fields(fields.put());
  LONG count = 0;
  fields->get_FieldCount(&count);
  EXPECT_EQ(count, 3);
  Ref<IFeatureCursor> cursor;
  ASSERT_EQ(fc->Search(nullptr, VARIANT_FALSE, cursor.put()), S_OK);
  Ref<IFeature> f;
  size_t i = 0;
  for (; cursor->NextFeature(f.put()) == S_OK; ++i) {
    // Rows are expected in the order they were written, so i links each feature to its row; this
    // guards the indexing against extra features.
    ASSERT_LT(i, rows.size());
    SCOPED_TRACE(rows[i].name);
    VARIANT v;
    // Index 2 follows the object id and the shape. In the file height comes before the skin
    // columns, and its value equals the row index.
    ASSERT_EQ(f->get_Value(2, &v), S_OK);
    EXPECT_EQ(v.vt, VT_R8);
    EXPECT_EQ(v.dblVal, static_cast<double>(i));  // the attribute after the skipped columns is the right one
    Ref<IGeometry> shape;
    ASSERT_EQ(f->get_Shape(shape.put()), S_OK);
    ASSERT_TRUE(shape);
    std::vector<std::vector<WKSPointZ>> parts;
    ASSERT_EQ(nimbrel::om::GetGeometryParts(shape.get(), parts), S_OK);
    ASSERT_EQ(parts.size(), 2u);  // the faces are there, textured or not
    const auto skin = nimbrel::om::GetMultiPatchSkin(shape.get());
    // Bad or absent skin data gives no skin at all, but the geometry was already checked above and
    // the read goes on to the next feature.
    if (rows[i].kind == 0) {
      EXPECT_FALSE(skin);
      continue;
    }
    ASSERT_TRUE(skin);
    ASSERT_EQ(skin->materials.size(), 1u);
    const auto& m = skin->materials[0];
    EXPECT_EQ(m.textureKind, rows[i].kind);
    EXPECT_EQ(m.width, 8);
    EXPECT_EQ(m.height, 6);
    EXPECT_EQ(m.channels, rows[i].kind == 3 ? 3 : 4);
    // The material keeps the encoded image bytes exactly as stored in the column; the size and
    // channels above describe that image.
    EXPECT_EQ(m.texture, rows[i].texture);
    // Each face's coordinates are its own points' slice, in order.
    ASSERT_EQ(skin->parts.size(), 2u);
    const std::vector<float> uv = GoodUv();
    // The first face has 4 points and takes the first 8 floats; the second has 5 and takes the
    // remaining 10 of the 18.
    EXPECT_EQ(skin->parts[0].uv, std::vector<float>(uv.begin(), uv.begin() + 8));
    EXPECT_EQ(skin->parts[1].uv, std::vector<float>(uv.begin() + 8, uv.end()));
    for (const auto& part : skin->parts) {
      EXPECT_EQ(part.type, 0);
      EXPECT_EQ(part.material, 0);
    }
  }
  // The loop also ends on a failed or early finished cursor, so the count confirms that no row was
  // lost.
  EXPECT_EQ(i, rows.size());
}

}  // namespace
