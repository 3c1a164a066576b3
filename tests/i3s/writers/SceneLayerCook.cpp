/*
 * Cooks a small scene layer out of real lake polygons and an earth image by driving a writer, and
 * offers helpers to read the results back. CookLakes picks lakes inside the window, groups them
 * into nodes, builds a mesh for each, and writes geometry, textures, attributes, node documents,
 * the node page, statistics and the layer document in turn. The CookResult gathers what was
 * written and which calls failed, and the JSON builders work from it, so they run after the parts
 * they describe are filled in. The last four functions fetch source pixels, decode images, unzip
 * and load files.
 */
#include "SceneLayerCook.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/plinthos/BString.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Utf.h"

namespace writertest {

using nimbrel::om::Ref;

namespace {

std::string U8(std::u16string_view s) { return nimbrel::win::Utf16ToUtf8(s); }

struct Lake {
  int64_t fid;
  OGREnvelope env;
  // Leaving the closing point out keeps the mean in GeometryOf from counting one corner twice; the
  // wrap to the first point happens there.
  std::vector<std::pair<double, double>> ring;  // without the closing point
};

// Takes the first nodeCount * lakesPerNode matching polygons in layer order, so the same file and
// options give the same lakes. A lake must lie wholly inside the window. The result may hold fewer
// than wanted, and is empty when the file cannot be opened.
std::vector<Lake> PickLakes(const CookOptions& o) {
  std::vector<Lake> out;
  GDALAllRegister();
  GDALDataset* ds = GDALDataset::Open(kLakesPath, GDAL_OF_VECTOR | GDAL_OF_READONLY);
  if (!ds) return out;
  OGRLayer* layer = ds->GetLayer(0);
  layer->ResetReading();
  const size_t want = static_cast<size_t>(o.nodeCount * o.lakesPerNode);
  while (OGRFeature* f = layer->GetNextFeature()) {
    const OGRGeometry* g = f->GetGeometryRef();
    // wkbFlatten strips the Z and M variants, so polygons with heights match as well;
    // multipolygons do not. Once enough lakes are found, the loop still runs on and frees the
    // remaining features.
    if (g && wkbFlatten(g->getGeometryType()) == wkbPolygon && out.size() < want) {
      OGREnvelope env;
      g->getEnvelope(&env);
      const OGRLinearRing* ring = g->toPolygon()->getExteriorRing();
      if (env.MinX >= o.minX && env.MaxX <= o.maxX && env.MinY >= o.minY && env.MaxY <= o.maxY && ring &&
          ring->getNumPoints() >= 4 && ring->getNumPoints() <= o.maxRingPoints) {
        // The ring belongs to the feature, so its points are copied before DestroyFeature. OGR
        // rings repeat the first point at the end: a triangle has 4 points, passes the lower limit
        // above, and is stored here as 3.
        Lake lake{f->GetFID(), env, {}};
        for (int i = 0; i + 1 < ring->getNumPoints(); ++i) lake.ring.emplace_back(ring->getX(i), ring->getY(i));
        out.push_back(std::move(lake));
      }
    }
    OGRFeature::DestroyFeature(f);
  }
  GDALClose(ds);
  return out;
}

// Appends the value as it lies in memory, in the byte order of the host. The type of T sets the
// width written, which is why the counts and ids name it explicitly.
template <class T>
void Put(std::vector<uint8_t>& b, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// The geometry buffer of the layer's default geometry schema: vertex and
// feature counts, then positions, normals, uv0, colours, feature ids and
// face ranges. Every lake: walls (two triangles per ring edge, 100 m high)
// and a fan over the top from the ring's mean point.
std::vector<uint8_t> GeometryOf(const std::vector<Lake>& lakes, CookedNode& node) {
  struct V {
    float x, y, z, nx, ny, nz, u, v;
  };
  std::vector<V> verts;
  std::vector<std::pair<uint32_t, uint32_t>> faces;
  // The lower bound keeps the texture coordinates in add from dividing by zero when a node has no
  // width or height.
  const double w = std::max(node.maxX - node.minX, 1e-9), h = std::max(node.maxY - node.minY, 1e-9);
  for (const Lake& lake : lakes) {
    // Vertices are not shared or indexed, so three in a row make one face and the size divided by
    // 3 is the next face number.
    const uint32_t firstFace = static_cast<uint32_t>(verts.size() / 3);
    // Positions are offsets in degrees from the node centre, small enough for a float to keep
    // detail; z stays absolute. Texture v runs down from the northern edge, like image rows. In a
    // node spanning 10 to 12 in x, the point 11.5 gets x = 0.5 and u = 0.75.
    auto add = [&](double x, double y, double z, float nx, float ny, float nz) {
      verts.push_back(V{static_cast<float>(x - node.centerX), static_cast<float>(y - node.centerY),
                        static_cast<float>(z), nx, ny, nz, static_cast<float>((x - node.minX) / w),
                        static_cast<float>((node.maxY - y) / h)});
    };
    double mx = 0, my = 0;
    for (auto [x, y] : lake.ring) mx += x, my += y;
    mx /= static_cast<double>(lake.ring.size());
    my /= static_cast<double>(lake.ring.size());
    const size_t n = lake.ring.size();
    for (size_t i = 0; i < n; ++i) {
      const auto [x0, y0] = lake.ring[i];
      // The modulo joins the last point to the first and so closes the ring.
      const auto [x1, y1] = lake.ring[(i + 1) % n];
      // Each edge yields nine vertices: two wall triangles and one slice of the roof. The 9 * n
      // stored in CookedLake below depends on this count.
      add(x0, y0, 0, 1, 0, 0), add(x1, y1, 0, 1, 0, 0), add(x1, y1, 100, 1, 0, 0);
      add(x0, y0, 0, 1, 0, 0), add(x1, y1, 100, 1, 0, 0), add(x0, y0, 100, 1, 0, 0);
      add(mx, my, 100, 0, 0, 1), add(x0, y0, 100, 0, 0, 1), add(x1, y1, 100, 0, 0, 1);
    }
    // The face range is inclusive. A lake with four corners makes 36 vertices and 12 faces, so as
    // the first lake it gets 0 to 11 and the next one starts at 12. PickLakes guarantees at least
    // three points, so the subtraction cannot wrap.
    const uint32_t lastFace = static_cast<uint32_t>(verts.size() / 3) - 1;
    faces.emplace_back(firstFace, lastFace);
    node.lakes.push_back(CookedLake{lake.fid, static_cast<uint32_t>(9 * n), lake.env.MinX, lake.env.MinY,
                                    lake.env.MaxX, lake.env.MaxY});
  }
  node.vertexCount = static_cast<uint32_t>(verts.size());
  std::vector<uint8_t> b;
  // These two counts make the 8 bytes that LayerDocument gives as the buffer offset. Then come 36
  // bytes per vertex and 16 per lake: one lake with four corners takes 8 + 36 * 36 + 16 = 1320
  // bytes.
  Put<uint32_t>(b, static_cast<uint32_t>(verts.size()));
  Put<uint32_t>(b, static_cast<uint32_t>(lakes.size()));
  // One loop per attribute, because the schema declares whole arrays one after the other rather
  // than interleaved vertices. The order must match the ordering list in LayerDocument.
  for (const V& v : verts) Put(b, v.x), Put(b, v.y), Put(b, v.z);
  for (const V& v : verts) Put(b, v.nx), Put(b, v.ny), Put(b, v.nz);
  for (const V& v : verts) Put(b, v.u), Put(b, v.v);
  // Four bytes of 255 make opaque white, the same in either byte order.
  for (size_t i = 0; i < verts.size(); ++i) Put<uint32_t>(b, 0xFFFFFFFFu);
  for (const Lake& l : lakes) Put<uint64_t>(b, static_cast<uint64_t>(l.fid));
  for (auto [a, z] : faces) Put(b, a), Put(b, z);
  return b;
}

// Encodes through a file in GDAL's memory file system. An empty result means that the driver is
// missing or the copy failed.
std::vector<uint8_t> Encode(GDALDataset* crop, const char* driver, const char* name, char** options) {
  GDALDriver* d = GetGDALDriverManager()->GetDriverByName(driver);
  std::vector<uint8_t> out;
  if (!d) return out;
  const std::string path = std::string("/vsimem/") + name;
  GDALDataset* copy = d->CreateCopy(path.c_str(), crop, FALSE, options, nullptr, nullptr);
  if (!copy) return out;
  // Closing flushes the encoder, so it has to come before the buffer is fetched. The TRUE below
  // removes the memory file and hands its buffer to this function, hence the CPLFree.
  GDALClose(copy);
  vsi_l_offset n = 0;
  GByte* bytes = VSIGetMemFileBuffer(path.c_str(), &n, TRUE);
  if (bytes) out.assign(bytes, bytes + n);
  CPLFree(bytes);
  // GDAL may put metadata in a sidecar file next to the image; it would otherwise stay in memory
  // after the call.
  VSIUnlink((path + ".aux.xml").c_str());
  return out;
}

CookedTexture CropTexture(const CookOptions& o) {
  CookedTexture t;
  GDALDataset* src = GDALDataset::Open(kEarthPath, GDAL_OF_RASTER | GDAL_OF_READONLY);
  if (!src) return t;
  const int W = src->GetRasterXSize(), H = src->GetRasterYSize();
  // The arithmetic takes the image to span the whole globe, with longitude -180 at the left and
  // latitude 90 at the top. For an image of 3600 by 1800, a window with minX 0, maxX 90 and maxY
  // 45 starts at column 1800 and row 450 and is 900 pixels wide.
  t.x0 = static_cast<int>((o.minX + 180.0) / 360.0 * W);
  t.y0 = static_cast<int>((90.0 - o.maxY) / 180.0 * H);
  t.width = std::max(8, static_cast<int>((o.maxX - o.minX) / 360.0 * W));
  t.height = std::max(8, static_cast<int>((o.maxY - o.minY) / 180.0 * H));
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDataset* crop = mem->Create("", t.width, t.height, 3, GDT_Byte, nullptr);
  std::vector<uint8_t> px(static_cast<size_t>(t.width) * t.height * 3);
  int bands[3] = {1, 2, 3};
  // A pixel step of 3, a row step of 3 * width and a band step of 1 give interleaved RGB. If
  // either transfer fails, both encoded images stay empty although the window fields are already
  // set.
  if (src->RasterIO(GF_Read, t.x0, t.y0, t.width, t.height, px.data(), t.width, t.height, GDT_Byte, 3, bands, 3,
                    3 * t.width, 1, nullptr) == CE_None &&
      crop->RasterIO(GF_Write, 0, 0, t.width, t.height, px.data(), t.width, t.height, GDT_Byte, 3, bands, 3,
                     3 * t.width, 1, nullptr) == CE_None) {
    char* jpegOptions[] = {const_cast<char*>("QUALITY=95"), nullptr};
    t.jpeg = Encode(crop, "JPEG", "crop.jpg", jpegOptions);
    t.png = Encode(crop, "PNG", "crop.png", nullptr);
  }
  GDALClose(crop);
  GDALClose(src);
  return t;
}

// Keeps ten significant digits. The value must be finite, since printf would write inf or nan,
// which JSON does not allow.
std::string Json(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// Field names and keys go into the text unescaped, so they must not contain quotes, backslashes or
// control characters.
std::string LayerDocument(const CookResult& r, const CookOptions& o) {
  std::string fields, storage, stats;
  for (const CookedField& f : r.fields) {
    const char* esri = f.type == 6 ? "esriFieldTypeOID" : f.type == 1 ? "esriFieldTypeInteger"
                       : f.type == 3 ? "esriFieldTypeDouble" : "esriFieldTypeString";
    if (!fields.empty()) fields += ",";
    fields += "{\"name\":\"" + U8(f.name) + "\",\"type\":\"" + esri + "\",\"alias\":\"" + U8(f.name) + "\"}";
    if (!storage.empty()) storage += ",";
    storage += "{\"key\":\"" + U8(f.key) + "\",\"name\":\"" + U8(f.name) + "\",";
    if (f.type == 6) {
      storage += "\"header\":[{\"property\":\"count\",\"valueType\":\"UInt32\"}],\"ordering\":[\"ObjectIds\"],"
                 "\"objectIds\":{\"valueType\":\"UInt32\",\"valuesPerElement\":1}}";
    } else if (f.type == 1 || f.type == 3) {
      storage += std::string("\"header\":[{\"property\":\"count\",\"valueType\":\"UInt32\"}],\"ordering\":[\"attributeValues\"],"
                             "\"attributeValues\":{\"valueType\":\"") +
                 (f.type == 1 ? "Int32" : "Float64") + "\",\"valuesPerElement\":1}}";
    } else {
      // Strings vary in length, so the header also carries the total byte count, and a list of
      // byte counts precedes the texts.
      storage += "\"header\":[{\"property\":\"count\",\"valueType\":\"UInt32\"},{\"property\":\"attributeValuesByteCount\","
                 "\"valueType\":\"UInt32\"}],\"ordering\":[\"attributeByteCounts\",\"attributeValues\"],"
                 "\"attributeByteCounts\":{\"valueType\":\"UInt32\",\"valuesPerElement\":1},"
                 "\"attributeValues\":{\"valueType\":\"String\",\"encoding\":\"UTF-8\",\"valuesPerElement\":1}}";
    }
    // CookLakes calls WriteStatistics under the same flag, so each link here has a matching call.
    // Key f_2 gives ./statistics/f_2/0.
    if (f.statistics) {
      if (!stats.empty()) stats += ",";
      stats += "{\"key\":\"" + U8(f.key) + "\",\"name\":\"" + U8(f.name) + "\",\"href\":\"./statistics/" + U8(f.key) + "/0\"}";
    }
  }
  const std::string extent = "[" + Json(o.minX) + "," + Json(o.minY) + "," + Json(o.maxX) + "," + Json(o.maxY) + "]";
  // The geometry schema, the buffer offset and the value types restate the byte layout of
  // GeometryOf, so a change to one needs the other. The page size of 64 matters too: CookLakes
  // writes page 0 alone, which holds as long as there are no more than 64 nodes.
  return std::string("{\"id\":0,\"version\":\"A5D4C0F2-6E1B-4C35-9B1E-2B2C6B1E0001\",\"name\":\"lakes\",") +
         "\"href\":\"./layers/0\",\"layerType\":\"3DObject\",\"spatialReference\":{\"wkid\":4326,\"latestWkid\":4326},"
         "\"capabilities\":[\"View\",\"Query\"],"
         "\"store\":{\"id\":\"{A5D4C0F2-6E1B-4C35-9B1E-2B2C6B1E0002}\",\"profile\":\"meshpyramids\",\"version\":\"1.7\","
         "\"resourcePattern\":[\"3dNodeIndexDocument\",\"Attributes\",\"SharedResource\",\"Geometry\"],"
         "\"rootNode\":\"./nodes/0\",\"extent\":" + extent + ","
         "\"indexCRS\":\"http://www.opengis.net/def/crs/EPSG/0/4326\",\"vertexCRS\":\"http://www.opengis.net/def/crs/EPSG/0/4326\","
         "\"normalReferenceFrame\":\"earth-centered\",\"attributeEncoding\":\"application/octet-stream; version=1.6\","
         "\"textureEncoding\":[\"image/jpeg\"],\"lodType\":\"MeshPyramid\",\"lodModel\":\"node-switching\","
         "\"defaultGeometrySchema\":{\"geometryType\":\"triangles\",\"header\":[{\"property\":\"vertexCount\",\"type\":\"UInt32\"},"
         "{\"property\":\"featureCount\",\"type\":\"UInt32\"}],\"topology\":\"PerAttributeArray\","
         "\"ordering\":[\"position\",\"normal\",\"uv0\",\"color\"],\"vertexAttributes\":{"
         "\"position\":{\"valueType\":\"Float32\",\"valuesPerElement\":3},\"normal\":{\"valueType\":\"Float32\",\"valuesPerElement\":3},"
         "\"uv0\":{\"valueType\":\"Float32\",\"valuesPerElement\":2},\"color\":{\"valueType\":\"UInt8\",\"valuesPerElement\":4}},"
         "\"featureAttributeOrder\":[\"id\",\"faceRange\"],\"featureAttributes\":{\"id\":{\"valueType\":\"UInt64\",\"valuesPerElement\":1},"
         "\"faceRange\":{\"valueType\":\"UInt32\",\"valuesPerElement\":2}}}},"
         "\"heightModelInfo\":{\"heightModel\":\"gravity_related_height\",\"vertCRS\":\"EGM96_Geoid\",\"heightUnit\":\"meter\"},"
         "\"nodePages\":{\"nodesPerPage\":64,\"lodSelectionMetricType\":\"maxScreenThresholdSQ\"},"
         "\"materialDefinitions\":[{\"doubleSided\":true,\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"textureSetDefinitionId\":0},"
         "\"metallicFactor\":0}}],"
         "\"textureSetDefinitions\":[{\"formats\":[{\"name\":\"0\",\"format\":\"jpg\"},{\"name\":\"0_0_1\",\"format\":\"dds\"}]}],"
         "\"geometryDefinitions\":[{\"geometryBuffers\":[{\"offset\":8,\"position\":{\"type\":\"Float32\",\"component\":3},"
         "\"normal\":{\"type\":\"Float32\",\"component\":3},\"uv0\":{\"type\":\"Float32\",\"component\":2},"
         "\"color\":{\"type\":\"UInt8\",\"component\":4},\"featureId\":{\"type\":\"UInt64\",\"component\":1,\"binding\":\"per-feature\"},"
         "\"faceRange\":{\"type\":\"UInt32\",\"component\":2,\"binding\":\"per-feature\"}}]}],"
         "\"fields\":[" + fields + "],\"attributeStorageInfo\":[" + storage + "],\"statisticsInfo\":[" + stats + "]}";
}

// Half sizes are scaled from degrees to metres with one factor for both axes, while the centre
// stays in degrees: a node 0.02 degrees wide gets about 1113.19. Height 50 with half size 50 spans
// 0 to 100, the height of the walls. The quaternion means no rotation.
std::string Obb(const CookedNode& n) {
  const double hx = (n.maxX - n.minX) / 2 * 111319.49, hy = (n.maxY - n.minY) / 2 * 111319.49;
  return "{\"center\":[" + Json(n.centerX) + "," + Json(n.centerY) + ",50],\"halfSize\":[" + Json(hx) + "," + Json(hy) +
         ",50],\"quaternion\":[0,0,0,1]}";
}

// Reads children, so it must run after CookLakes has linked the nodes. A node with children gets
// threshold 1000 and a leaf 0; a lone node 0 counts as a leaf. The resource numbers equal the node
// index, which is also the id its resources are written under.
std::string NodePage(const CookResult& r) {
  std::string nodes;
  for (const CookedNode& n : r.nodes) {
    if (!nodes.empty()) nodes += ",";
    std::string children;
    for (int c : n.children) children += (children.empty() ? "" : ",") + std::to_string(c);
    nodes += "{\"index\":" + std::to_string(n.index) + ",\"lodThreshold\":" + (n.children.empty() ? "0" : "1000") +
             ",\"obb\":" + Obb(n) + (n.index > 0 ? ",\"parentIndex\":0" : "") + ",\"children\":[" + children + "]," +
             "\"mesh\":{\"material\":{\"definition\":0,\"resource\":" + std::to_string(n.index) +
             "},\"geometry\":{\"definition\":0,\"resource\":" + std::to_string(n.index) +
             ",\"vertexCount\":" + std::to_string(n.vertexCount) + ",\"featureCount\":" + std::to_string(n.lakes.size()) +
             "},\"attribute\":{\"resource\":" + std::to_string(n.index) + "}}}";
  }
  return "{\"nodes\":[" + nodes + "]}";
}

// The tree has two levels: node 0 at level 1 and the others below it. Child links climb one folder
// first, so node 0 refers to node 2 as ../2.
std::string NodeIndexDocument(const CookedNode& n) {
  std::string children;
  for (int c : n.children)
    children += std::string(children.empty() ? "" : ",") + "{\"id\":\"" + std::to_string(c) + "\",\"href\":\"../" +
                std::to_string(c) + "\"}";
  return "{\"id\":\"" + std::to_string(n.index) + "\",\"level\":" + (n.index == 0 ? "1" : "2") + ",\"mbs\":[" +
         Json(n.centerX) + "," + Json(n.centerY) + ",50," + Json((n.maxX - n.minX) * 111319.49) + "]," +
         "\"geometryData\":[{\"href\":\"./geometries/0\"}],\"textureData\":[{\"href\":\"./textures/0_0\"}]," +
         "\"sharedResource\":{\"href\":\"./shared\"},\"featureData\":[{\"href\":\"./features/0\"}]," +
         "\"children\":[" + children + "]}";
}

}  // namespace

// Returns what was cooked even when calls fail; callers must look at failures. The params object
// is handed over once and then altered before each kind of write, so the run relies on the writer
// reading it through the pointer, and it must stay alive throughout.
CookResult CookLakes(MLT::MLT_DataReadWriter* writer, MLT::MLT_DataReadWriterParams* params, IFeatureClass* lakes,
                     IUnknown* layer, const CookOptions& o) {
  CookResult r;
  // Records a failure without stopping, so one run can report several.
  auto note = [&](HRESULT hr) {
    if (FAILED(hr)) r.failures.push_back(hr);
    return hr;
  };
  writer->SetParams(params);
  note(writer->OpenAttributeCache(lakes, String(o.cacheFolder.c_str())));

  // Fields: every one with an attribute buffer (not the shape).
  Ref<IFields> fields;
  lakes->get_Fields(fields.put());
  LONG count = 0;
  fields->get_FieldCount(&count);
  for (LONG i = 0; i < count; ++i) {
    Ref<IField> f;
    fields->get_Field(i, f.put());
    BSTR name = nullptr;
    LONG type = 0;
    f->get_Name(&name);
    f->get_Type(&type);
    // The key uses the position in the source field list, not in r.fields, so skipped fields leave
    // gaps: with a shape at position 1 the keys run f_0, f_2, f_3.
    CookedField cf{std::u16string(name, SysStringLen(name)), static_cast<int>(i), type,
                   u"f_" + nimbrel::win::Utf8ToUtf16(std::to_string(i)), false};
    SysFreeString(name);
    if (type == 7) continue;
    // Object ids get no statistics, and neither does a field named FID in any letter case,
    // whatever its type.
    cf.statistics = type != 6 && !String(cf.name.c_str()).EqualsNoCase(u"FID");
    r.fields.push_back(cf);
  }

  const std::vector<Lake> picked = PickLakes(o);
  r.texture = CropTexture(o);
  const size_t per = static_cast<size_t>(o.lakesPerNode);
  // Stops early when the lakes run out, so the last node may be short and no node is empty. With
  // 10 lakes, 4 per node and 3 nodes, the nodes get 4, 4 and 2. The mine[0] below relies on this.
  for (int n = 0; n < o.nodeCount && static_cast<size_t>(n) * per < picked.size(); ++n) {
    CookedNode node;
    node.index = n;
    std::vector<Lake> mine(picked.begin() + static_cast<long>(n * per),
                           picked.begin() + static_cast<long>(std::min(picked.size(), (n + 1) * per)));
    node.minX = mine[0].env.MinX, node.minY = mine[0].env.MinY, node.maxX = mine[0].env.MaxX, node.maxY = mine[0].env.MaxY;
    for (const Lake& l : mine) {
      node.minX = std::min(node.minX, l.env.MinX), node.minY = std::min(node.minY, l.env.MinY);
      node.maxX = std::max(node.maxX, l.env.MaxX), node.maxY = std::max(node.maxY, l.env.MaxY);
    }
    node.centerX = (node.minX + node.maxX) / 2, node.centerY = (node.minY + node.maxY) / 2;
    // Needs the bounds and centre set above, and fills in the lakes and vertex count of the node,
    // so it must come before the move into r.nodes.
    const std::vector<uint8_t> geometry = GeometryOf(mine, node);
    r.nodes.push_back(std::move(node));
    // The reference holds until the next push_back into r.nodes, so it must not outlive this pass
    // of the loop.
    CookedNode& cn = r.nodes.back();
    const std::u16string id = nimbrel::win::Utf8ToUtf16(std::to_string(n));
    uint64_t written = 0;
    int kind = 0;
    params->nodePathFlag = 0, params->rawPathFlag = 0;
    params->resourceFlags = 0x0001;
    note(writer->WriteNodeResource(id.c_str(), geometry.data(), geometry.size(), &kind, &written, false));
    // The second geometry kind: the same buffer under its own name.
    kind = 1;
    note(writer->WriteNodeResource(id.c_str(), geometry.data(), geometry.size(), &kind, &written, false));
    struct Tex {
      uint16_t flags;
      const std::vector<uint8_t>* bytes;
    } textures[] = {{0x0002, &r.texture.jpeg}, {0x0802, &r.texture.png}, {0x1002, &r.texture.jpeg}, {0x2002, &r.texture.jpeg}};
    for (const Tex& t : textures) {
      params->resourceFlags = t.flags;
      // An image that could not be encoded is left out instead of being written as an empty
      // resource.
      if (!t.bytes->empty()) note(writer->WriteNodeResource(id.c_str(), t.bytes->data(), t.bytes->size(), nullptr, &written, false));
    }
    // Compressed variants: the bytes are the same texture; only their names matter here.
    params->resourceFlags = 0x0020;
    note(writer->WriteNodeResource(id.c_str(), r.texture.png.data(), r.texture.png.size(), nullptr, &written, false));
    params->resourceFlags = 0x0100;
    note(writer->WriteNodeResource(id.c_str(), r.texture.png.data(), r.texture.png.size(), nullptr, &written, false));
    const std::string shared = "{\"materialDefinitions\":{},\"textureDefinitions\":{}}";
    params->resourceFlags = 0x000A;
    // The length includes the terminating zero byte, as it does for the feature and node
    // documents; the layer document at the end is passed without it.
    note(writer->WriteNodeResource(id.c_str(), reinterpret_cast<const uint8_t*>(shared.c_str()), shared.size() + 1, nullptr, &written, false));
    std::string features = "{\"featureData\":[";
    for (size_t k = 0; k < cn.lakes.size(); ++k)
      features += std::string(k ? "," : "") + "{\"id\":" + std::to_string(cn.lakes[k].fid) + "}";
    features += "]}";
    params->resourceFlags = 0x0009;
    note(writer->WriteNodeResource(id.c_str(), reinterpret_cast<const uint8_t*>(features.c_str()), features.size() + 1, nullptr, &written, false));
    // Attributes of every field, for the node's lakes in their order.
    Ref<IOIDList> ids;
    PlinCreateInstance(CLSID_OIDList, nullptr, CLSCTX_INPROC_SERVER, IOIDList::kIID, ids.put_void());
    // Follows cn.lakes, the order GeometryOf used for feature ids and face ranges, so the k-th id
    // asked for is the k-th feature of the mesh.
    for (const CookedLake& l : cn.lakes) ids->Add(l.fid);
    for (const CookedField& f : r.fields) {
      uint8_t* buffer = nullptr;
      uint32_t size = 0;
      bool oid64 = false;
      BString name(f.name.c_str());
      note(writer->WriteAttributes(lakes, name, -1, ids.get(), id.c_str(), f.key.c_str(), nullptr, &buffer, &size, &oid64, true));
    }
  }
  // Node 0 becomes the parent of the rest. This has to wait until all nodes exist, and has to
  // precede the node documents and the node page, which list the children.
  for (CookedNode& n : r.nodes)
    if (n.index > 0) r.nodes[0].children.push_back(n.index);
  for (const CookedNode& n : r.nodes) {
    const std::u16string id = nimbrel::win::Utf8ToUtf16(std::to_string(n.index));
    const std::string doc = NodeIndexDocument(n);
    uint64_t written = 0;
    params->nodePathFlag = 0, params->rawPathFlag = 0;
    params->resourceFlags = 0x000C;
    note(writer->WriteNodeResource(id.c_str(), reinterpret_cast<const uint8_t*>(doc.c_str()), doc.size() + 1, nullptr, &written, false));
  }
  // Layer information is not part of a package.
  params->resourceFlags = 0x0018;
  const std::string info = "{\"layerInfo\":1}";
  uint64_t written = 0;
  // The result is kept apart instead of passing through note, so a refusal does not count among
  // the failures and a test can check it by itself.
  r.layerInfoResult = writer->WriteNodeResource(u"0", reinterpret_cast<const uint8_t*>(info.c_str()), info.size(), nullptr, &written, false);

  const std::u16string page = nimbrel::win::Utf8ToUtf16(NodePage(r));
  BString pageText(page.c_str());
  // This call reports success as a truth value rather than an HRESULT, so a failure is recorded as
  // E_FAIL.
  if (!writer->WriteNodePage("nodepages\\0.json.gz", pageText)) r.failures.push_back(E_FAIL);

  for (const CookedField& f : r.fields) {
    if (!f.statistics) continue;
    Ref<IJSONObject> json;
    note(writer->WriteStatistics(layer, nullptr, f.name.c_str(), -1, f.key.c_str(), nullptr, json.put(), true));
  }

  const std::string layerDoc = LayerDocument(r, o);
  params->nodePathFlag = 0, params->rawPathFlag = 0;
  params->resourceFlags = 0x0015;
  note(writer->WriteNodeResource(u"", reinterpret_cast<const uint8_t*>(layerDoc.data()), layerDoc.size(), nullptr, &written, false));
  return r;
}

// Reads the window that CropTexture used, in the same interleaved RGB layout that DecodeImage
// returns, so the two can be compared byte by byte. Empty if the image cannot be opened or read.
std::vector<uint8_t> SourcePixels(const CookedTexture& t) {
  std::vector<uint8_t> px(static_cast<size_t>(t.width) * t.height * 3);
  GDALDataset* src = GDALDataset::Open(kEarthPath, GDAL_OF_RASTER | GDAL_OF_READONLY);
  if (!src) return {};
  int bands[3] = {1, 2, 3};
  const CPLErr e = src->RasterIO(GF_Read, t.x0, t.y0, t.width, t.height, px.data(), t.width, t.height, GDT_Byte, 3,
                                 bands, 3, 3 * t.width, 1, nullptr);
  GDALClose(src);
  return e == CE_None ? px : std::vector<uint8_t>();
}

std::vector<uint8_t> DecodeImage(const std::vector<uint8_t>& bytes, int* width, int* height) {
  // A new name per call keeps memory files apart. The counter is not synchronised, so calls must
  // not overlap on several threads.
  static int serial = 0;
  const std::string path = "/vsimem/decode_" + std::to_string(++serial);
  // FALSE leaves the buffer with the caller: GDAL reads bytes in place, so the dataset is closed
  // and the name unlinked before returning.
  VSILFILE* f = VSIFileFromMemBuffer(path.c_str(), const_cast<GByte*>(bytes.data()), bytes.size(), FALSE);
  if (!f) return {};
  VSIFCloseL(f);
  std::vector<uint8_t> px;
  if (GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY)) {
    *width = ds->GetRasterXSize(), *height = ds->GetRasterYSize();
    px.resize(static_cast<size_t>(*width) * *height * 3);
    int bands[3] = {1, 2, 3};
    // Images with fewer than three bands give an empty result, though width and height are already
    // set by then.
    if (ds->GetRasterCount() < 3 || ds->RasterIO(GF_Read, 0, 0, *width, *height, px.data(), *width, *height, GDT_Byte, 3,
                                                 bands, 3, 3 * *width, 1, nullptr) != CE_None)
      px.clear();
    GDALClose(ds);
  }
  VSIUnlink(path.c_str());
  return px;
}

// Returns the unpacked bytes, or nothing if the stream is damaged or cut short; a valid stream of
// zero bytes looks the same. Decoding ends with the first gzip member.
std::vector<uint8_t> Gunzip(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  z_stream z{};
  // 31 is 15 for the largest window plus 16 for a gzip header, so plain zlib or raw deflate data
  // is refused.
  if (inflateInit2(&z, 31) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  uint8_t chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Takes just the part that inflate filled: 100000 bytes arrive as 65536 and then 34464.
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // A truncated input ends in Z_BUF_ERROR instead of Z_STREAM_END, so its partial output is
  // dropped here.
  if (rc != Z_STREAM_END) out.clear();
  return out;
}

// A missing file gives an empty vector, just as an empty file does.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace writertest
