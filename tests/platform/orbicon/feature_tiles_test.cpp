// Feature tiles read back and drawn into images: the reader refuses cut
// and oversized records; polygons cut at a tile's border are closed along
// it (also for an image wholly inside the polygon), holes stay open, lines
// and points are drawn in their looks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/orbicon/FeatureTiles.h"

namespace {

using orbicon::FeatureLook;
using orbicon::FeatureRecord;
using orbicon::FrameSquare;

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutF64(std::vector<uint8_t>& b, double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(u >> (8 * i)));
}

// A vertex run record as the feature run writes it.
std::vector<uint8_t> RunRecord(uint8_t geometry, uint16_t symbol, int32_t id, const std::vector<double>& latLon,
                               uint32_t labelBytes = 0) {
  std::vector<uint8_t> r = {1, geometry, uint8_t(symbol), uint8_t(symbol >> 8)};
  Put32(r, uint32_t(id));
  Put32(r, uint32_t(latLon.size() / 2));
  for (int i = 0; i < 4; ++i) Put32(r, 0);
  Put32(r, labelBytes);
  for (size_t i = 0; i + 1 < latLon.size(); i += 2) {
    PutF64(r, latLon[i]);
    PutF64(r, latLon[i + 1]);
    PutF64(r, 0);
  }
  for (uint32_t i = 0; i < labelBytes; ++i) r.push_back(0);
  return r;
}

std::vector<uint8_t> Payload(const std::vector<std::vector<uint8_t>>& records, uint32_t count) {
  std::vector<uint8_t> p = {'O', 'V', 'T', '1'};
  Put32(p, count);
  for (const auto& r : records) p.insert(p.end(), r.begin(), r.end());
  return p;
}

TEST(FeatureTileReader, ReadsWholeTilesAndRefusesDamagedOnes) {
  const std::vector<uint8_t> run = RunRecord(4, 7, 42, {10, 20, 11, 21, 12, 20}, 6);
  std::vector<uint8_t> object = {2, 0, 3, 0};
  Put32(object, 9);
  for (double d : {1.0, 2.0, 3.0, 0.5}) PutF64(object, d);
  Put32(object, 5);
  Put32(object, 3);
  object.insert(object.end(), {1, 2, 3});
  const std::vector<uint8_t> whole = Payload({run, object}, 2);
  std::vector<uint8_t> withLead;
  Put32(withLead, uint32_t(whole.size()));
  withLead.insert(withLead.end(), whole.begin(), whole.end());
  std::vector<uint8_t> oversizedLabel = RunRecord(3, 1, 1, {0, 0, 1, 1});
  oversizedLabel[31] = 0x7F;  // label bytes far past the end
  std::vector<uint8_t> unknownKind = run;
  unknownKind[0] = 9;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool read;
    size_t records;
  } cases[] = {
      {"payload", whole, true, 2},
      {"with its lead word", withLead, true, 2},
      {"empty tile", Payload({}, 0), true, 0},
      {"cut in the last record", std::vector<uint8_t>(whole.begin(), whole.end() - 1), false, 0},
      {"count past the records", Payload({run}, 2), false, 0},
      {"huge count", Payload({}, 0xFFFFFFFFu), false, 0},
      {"label past the end", Payload({oversizedLabel}, 1), false, 0},
      {"unknown record kind", Payload({unknownKind}, 1), false, 0},
      {"not a feature tile", {'P', 'K', 3, 4, 0, 0, 0, 0}, false, 0},
      {"too short", {'O', 'V'}, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<FeatureRecord> records(3);
    EXPECT_EQ(orbicon::ReadFeatureTile(c.bytes.data(), c.bytes.size(), &records), c.read) << c.name;
    EXPECT_EQ(records.size(), c.records) << c.name;
  }
  std::vector<FeatureRecord> records;
  ASSERT_TRUE(orbicon::ReadFeatureTile(whole.data(), whole.size(), &records));
  EXPECT_EQ(records[0].geometry, 4);
  EXPECT_EQ(records[0].symbol, 7);
  EXPECT_EQ(records[0].id, 42);
  ASSERT_EQ(records[0].vertices.size(), 9u);
  EXPECT_EQ(records[0].vertices[3], 11);
  EXPECT_EQ(records[0].vertices[4], 21);
  EXPECT_EQ(records[1].kind, 2);
  EXPECT_EQ(records[1].vertices[1], 2.0);
}

FeatureRecord Vertices(uint8_t geometry, uint16_t symbol, int32_t id, const std::vector<double>& latLon) {
  FeatureRecord r;
  r.kind = 1;
  r.geometry = geometry;
  r.symbol = symbol;
  r.id = id;
  for (size_t i = 0; i + 1 < latLon.size(); i += 2) r.vertices.insert(r.vertices.end(), {latLon[i], latLon[i + 1], 0});
  return r;
}

// The drawing of face 2 (longitudes 0 to 90, latitudes -45 to 45, plate
// carree): symbol 1 fills red, 2 draws blue lines 3 pixels wide, 3 green
// points of 5 pixels.
struct Face2Image {
  FrameSquare tile{0, -45, 90, 45};
  FrameSquare image{0, -45, 90, 45};
  int size = 90;
  std::vector<uint8_t> rgba;

  void Draw(const std::vector<FeatureRecord>& records) {
    orbicon::RasterizeFeatures(
        records, 2, tile, image,
        [](uint16_t symbol) {
          FeatureLook look;
          const uint8_t colours[4][4] = {{0, 0, 0, 0}, {255, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}};
          std::memcpy(look.rgba, colours[symbol & 3], 4);
          look.lineWidth = 3;
          look.pointSize = 5;
          return look;
        },
        size, &rgba);
  }
  // The pixel at a longitude and latitude.
  const uint8_t* At(double lon, double lat) const {
    const int i = int((lon - image.x0) / (image.x1 - image.x0) * size);
    const int j = int((lat - image.y0) / (image.y1 - image.y0) * size);
    return rgba.data() + (size_t(j) * size + i) * 4;
  }
  bool Is(double lon, double lat, uint8_t r, uint8_t g, uint8_t b, uint8_t a) const {
    const uint8_t* p = At(lon, lat);
    return p[0] == r && p[1] == g && p[2] == b && p[3] == a;
  }
};

TEST(FeatureRaster, PolygonsCutAtTheTileBorderAreClosedAlongIt) {
  // A clockwise ring from longitude -10 to 30 and latitude -60 to 10,
  // cut at the face's western and southern borders: the one run in the face.
  const std::vector<FeatureRecord> cut = {Vertices(4, 1, 5, {10, 0, 10, 30, -45, 30})};
  // The same area reaching the tile in two runs split at longitude 20.
  const std::vector<FeatureRecord> split = {Vertices(4, 1, 5, {10, 0, 10, 20}), Vertices(4, 1, 5, {10, 20, 10, 30, -45, 30})};
  for (const auto* records : {&cut, &split}) {
    Face2Image image;
    image.Draw(*records);
    EXPECT_TRUE(image.Is(15, -20, 255, 0, 0, 255));
    EXPECT_TRUE(image.Is(1, -44, 255, 0, 0, 255));  // the border corner walked round
    EXPECT_TRUE(image.Is(45, 0, 0, 0, 0, 0));
    EXPECT_TRUE(image.Is(15, 30, 0, 0, 0, 0));
  }
  // An image of the tile wholly inside the polygon, where no ring passes.
  Face2Image inside;
  inside.image = {5, -30, 10, -25};
  inside.size = 16;
  inside.Draw(cut);
  EXPECT_TRUE(inside.Is(7.5, -27.5, 255, 0, 0, 255));
  // One wholly outside.
  Face2Image outside;
  outside.image = {50, 20, 55, 25};
  outside.size = 16;
  outside.Draw(cut);
  EXPECT_TRUE(outside.Is(52.5, 22.5, 0, 0, 0, 0));
}

TEST(FeatureRaster, RingsInsideTheTileWithHolesLinesAndPoints) {
  const std::vector<FeatureRecord> records = {
      // A clockwise island with an anticlockwise lake.
      Vertices(4, 1, 1, {30, 10, 30, 40, 0, 40, 0, 10, 30, 10}),
      Vertices(4, 1, 1, {20, 20, 10, 20, 10, 30, 20, 30, 20, 20}),
      // A line along latitude -20 and a point.
      Vertices(3, 2, 2, {-20, 50, -20, 80}),
      Vertices(1, 3, 3, {-35, 20}),
      // Transparent: draws nothing.
      Vertices(4, 0, 4, {-10, 60, -10, 70, -30, 70, -30, 60, -10, 60}),
      // A ring without its closing vertex (as a ring cut at the date line
      // reaches a polar tile): closed straight.
      Vertices(4, 1, 6, {40, 50, 40, 60, 30, 60, 30, 50}),
  };
  Face2Image image;
  image.Draw(records);
  EXPECT_TRUE(image.Is(12, 5, 255, 0, 0, 255));   // island
  EXPECT_TRUE(image.Is(25, 15, 0, 0, 0, 0));      // lake
  EXPECT_TRUE(image.Is(45, 15, 0, 0, 0, 0));      // sea
  EXPECT_TRUE(image.Is(65, -20, 0, 0, 255, 255));  // on the line
  EXPECT_TRUE(image.Is(65, -25, 0, 0, 0, 0));
  EXPECT_TRUE(image.Is(20, -35, 0, 255, 0, 255));  // the point
  EXPECT_TRUE(image.Is(65, -15, 0, 0, 0, 0));      // inside the transparent polygon
  EXPECT_TRUE(image.Is(65, -28, 0, 0, 0, 0));
  EXPECT_TRUE(image.Is(55, 35, 255, 0, 0, 255));  // the unclosed ring
  EXPECT_TRUE(image.Is(55, 43, 0, 0, 0, 0));
  EXPECT_TRUE(image.Is(85, 35, 0, 0, 0, 0));
}

TEST(FeatureRaster, NorthPolarFace) {
  // A clockwise ring about the pole at latitude 80 (seen from above the
  // pole, clockwise is westwards) in runs split at longitude 0 and at the
  // date line, as the feature run cuts it: each run ends just before the
  // border it crosses and the next begins just after it.
  std::vector<double> west, east;
  for (int lon = 0; lon >= -180; lon -= 10) west.insert(west.end(), {80.0, lon == 0 ? -1e-5 : lon == -180 ? -179.99999 : lon});
  for (int lon = 180; lon >= 0; lon -= 10) east.insert(east.end(), {80.0, lon == 180 ? 179.99999 : lon == 0 ? 1e-5 : lon});
  const std::vector<FeatureRecord> records = {Vertices(4, 1, 9, west), Vertices(4, 1, 9, east)};
  Face2Image image;
  image.tile = image.image = {-180, 45, -90, 135};
  image.size = 90;
  orbicon::RasterizeFeatures(
      records, 4, image.tile, image.image,
      [](uint16_t) {
        FeatureLook look;
        look.rgba[0] = 255, look.rgba[3] = 255;
        return look;
      },
      image.size, &image.rgba);
  auto pixelAt = [&](double x, double y) { return image.rgba.data() + (size_t(y - 45) * 90 + size_t(x + 180)) * 4; };
  EXPECT_EQ(pixelAt(-135, 90)[0], 255);  // the pole
  EXPECT_EQ(pixelAt(-135, 97)[0], 255);  // latitude 83
  EXPECT_EQ(pixelAt(-135, 120)[3], 0);   // latitude 60
  EXPECT_EQ(pixelAt(-170, 55)[3], 0);
}

}  // namespace
