/*
 * Draws small cache trees with a texture node through the TreeFrame fixture and checks pixels,
 * record state and recorded texture requests as the node goes from a fading placeholder to a bound
 * layer record, an uploaded texture or a failed upload that is requested again. Each draw test
 * sets sink.draw and then calls Frame, which runs that callback, so GL calls belong inside it. The
 * request log is shared by the whole program, so a test empties it before counting. The last
 * fixture needs no frame: it reads the transition settings from a registry folder of its own.
 */
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <squish.h>
#include <filesystem>
#include <vector>

#include "framework/GlExtensions.h"
#include "framework/SettingsKey.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Registry.h"
#include "render/cachetree/CacheTreeDisplay.h"
#include "render/cachetree/TreeTransition.h"
#include "tests/render/cachetree/TreeDrawSupport.h"
#include "textures/GCTexture.h"
#include "textures/TextureDefinition.h"

namespace {

using tree_draw::TreeFrame;

// The trees' texture requests are recorded for the whole program, not
// defined: these tests look at what the trees ask for.
const bool kRecordingDefinitions = (SetTextureDefinitionRecordingForTests(true), true);

// A white, unlit tree whose texture node has no record yet.
void BuildPlaceholderTree(GCacheTree& t) {
  // The order of these calls matters: the tests fetch the texture node as Node(3), so a node added
  // ahead of it would shift that index.
  t.AddGroupNode();
  tree_draw::MarkUnlit(t);
  t.AddColorNode(255, 255, 255, 255);
  // The number 5 is what the binding test later finds again as records[5] and in the file name
  // i00000005.dat.
  t.AddTextureNode(5);
  tree_draw::AddSquare(t, kGCacheT2F_V3F, 40, 30, 120, 90, 0);
}

// Must run inside the draw callback, before the tree is drawn. Over the black clear colour,
// source-alpha blending leaves colour times alpha, so a pixel's brightness shows the placeholder's
// opacity directly.
void Blend() {
  TreeFrame::PixelView();
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

TEST_F(TreeFrame, PlaceholderFadesTowardsTheMinimumStep) {
  const TreeTransition& transition = GetTreeTransition();
  // The loop below has 33 and 19 written into it, so other transition settings must stop the test
  // here instead of failing frame by frame.
  ASSERT_EQ(transition.steps, 32);
  ASSERT_EQ(transition.MinimumStep(), 19);
  GCacheTree tree;
  BuildPlaceholderTree(tree);
  sink.draw = [&] {
    Blend();
    vozDrawCachePars pars = Pars(0);
    tree.Draw(&pars);
  };
  for (int frame = 1; frame <= 20; ++frame) {
    // The step falls by one per frame and then holds: frame 1 uses table[32], frame 14 reaches
    // table[19], and frames 15 to 20 stay there.
    const int x = std::max(19, 33 - frame);
    const render_test::Pixels p = Frame("tree_fade_" + std::to_string(frame));
    EXPECT_NEAR(p.At(80, 60)[0], 0.8 * transition.table[x] * 255, 2) << "frame " << frame;
  }
  EXPECT_EQ(static_cast<GCacheTextureNode*>(tree.Node(3))->record, nullptr);  // no layer record: never bound
}

// Unlike the fade above, the first frame already shows table[19] and the next two do not change
// it. The wait counter stays at 0, so these draws do not count towards binding.
TEST_F(TreeFrame, NoWantedSlotDrawsTheMinimumStepAtOnce) {
  GCacheTree tree;
  BuildPlaceholderTree(tree);
  sink.draw = [&] {
    Blend();
    vozDrawCachePars pars = Pars(3);
    tree.Draw(&pars);
  };
  for (int frame = 1; frame <= 3; ++frame) {
    const render_test::Pixels p = Frame();
    EXPECT_NEAR(p.At(80, 60)[0], 0.8 * GetTreeTransition().table[19] * 255, 2) << frame;
  }
  EXPECT_EQ(static_cast<GCacheTextureNode*>(tree.Node(3))->waitCounter, 0);
}

// A layer record of the tests: its texture table and data path.
struct FakeLayer {
  // The pointers are borrowed: the records live in the test and must outlast the tree that binds
  // to them.
  std::vector<GCTexture*> table;
  String dataPath;
};

TEST_F(TreeFrame, TextureNodesBindToTheLayerTableAfterThreeHundredThirteenDraws) {
  const auto registered = GetCacheTreeDisplayOps().layerTexture;
  // The lambda captures nothing and gets its FakeLayer through the untyped layer pointer, which
  // the draw takes from pars.layerRecord. A number outside the table answers null and leaves the
  // path untouched.
  SetCacheTreeLayerTextures([](void* layer, int number, String* path) -> GCTexture* {
    auto* l = static_cast<FakeLayer*>(layer);
    if (number < 0 || size_t(number) >= l->table.size()) return nullptr;
    *path = l->dataPath;
    return l->table[size_t(number)];
  });
  // Declared before the tree, so the tree is destroyed first while the record its node points to
  // still exists.
  GCTexture records[6];
  FakeLayer layer;
  for (GCTexture& r : records) layer.table.push_back(&r);
  layer.dataPath = String(u"/data/layer");
  GCacheTree tree;
  BuildPlaceholderTree(tree);
  auto* node = static_cast<GCacheTextureNode*>(tree.Node(3));
  TakeTextureDefinitionRequests();
  int boundAt = 0;
  sink.draw = [&] {
    Blend();
    // All draws happen within one frame, since the wait is counted in draws and not in frames. The
    // loop stops at the first draw that leaves a record: 313 draws pass without one and draw 314
    // binds it. The limit of 320 ends the loop if binding never happens.
    for (int i = 1; i <= 320 && !boundAt; ++i) {
      vozDrawCachePars pars = Pars(0);
      pars.layerRecord = &layer;
      tree.Draw(&pars);
      if (node->record) boundAt = i;
    }
  };
  Frame();
  // Put back before the first ASSERT, which could leave the test early and let later tests run
  // with this lookup.
  SetCacheTreeLayerTextures(registered);
  EXPECT_EQ(boundAt, 314);
  ASSERT_EQ(node->record, &records[5]);
  EXPECT_EQ(node->ownsRecord, 0);
  EXPECT_EQ(node->waitCounter, 0);
  // The expected path is the layer's data path, the Tables folder, the texture number padded to
  // eight digits, and then the display's own format suffix after the extension.
  String expected(u"/data/layer\\Tables\\i00000005.dat");
  String suffix;
  SimpleSkyvane::GetTextureFormatSuffix(static_cast<SimpleSkyvane*>(sky), &suffix);
  expected.Append(suffix.c_str());
  EXPECT_EQ(records[5].filePath, expected);
  EXPECT_EQ(records[5].levelSettings[3], 5);
  const auto requests = TakeTextureDefinitionRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].queued);  // defined at once
  EXPECT_EQ(requests[0].record, &records[5]);
  EXPECT_EQ(requests[0].slot, 7);
  EXPECT_EQ(tree.busy.load(), 0);
}

// 64 x 64 RGBA pixels cut out of the world image.
bool WorldCutOut(std::vector<uint8_t>* rgba) {
  // Without this image the function returns false and its callers skip their tests.
  const char* path = "/usr/share/xplanet/images/earth.jpg";
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  // Has to stand between reading the header, which sets the default output colour space, and
  // starting the decompression, which uses it.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const int width = int(info.output_width), height = int(info.output_height);
  std::vector<uint8_t> row(size_t(width) * 3);
  // Filling with 255 also sets alpha to opaque; the copy below writes just the three colour
  // channels.
  rgba->assign(64 * 64 * 4, 255);
  // West Africa and the Gulf of Guinea: land, coast and sea.
  const int x0 = width * 170 / 360, y0 = height * 70 / 180;
  for (int y = 0; y < height; ++y) {
    JSAMPROW rows[1] = {row.data()};
    // Rows outside the cut-out are read too, because libjpeg delivers them in order and
    // jpeg_finish_decompress expects all of them to have been consumed.
    jpeg_read_scanlines(&info, rows, 1);
    if (y < y0 || y >= y0 + 64) continue;
    for (int x = 0; x < 64; ++x)
      for (int c = 0; c < 3; ++c) (*rgba)[size_t(((y - y0) * 64 + x) * 4 + c)] = row[size_t((x0 + x) * 3 + c)];
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return true;
}

// Builds a single-level table that the caller owns. A nonzero sizeDelta makes the level claim a
// different size from its data: DXT1 takes 8 bytes per 4 x 4 block, so 64 x 64 pixels need 2048
// bytes, and a delta of 8 claims 2056 while dataBytes stays 2048.
TextureLevelTable* Dxt1Levels(const std::vector<uint8_t>& rgba, int sizeDelta = 0) {
  auto* table = new TextureLevelTable;
  const int bytes = squish::GetStorageRequirements(64, 64, squish::kDxt1);
  table->data = static_cast<uint8_t*>(std::malloc(size_t(bytes)));
  squish::CompressImage(rgba.data(), 64, 64, table->data, squish::kDxt1);
  table->dataBytes = bytes;
  table->width = table->height = 64;
  table->channels = 3;
  table->internalFormat = GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
  table->lastLevel = 0;
  table->levelWidth[0] = table->levelHeight[0] = 64;
  table->levelSize[0] = bytes + sizeDelta;
  return table;
}

// Starts where a loaded texture would be: the record is already attached, so no layer lookup or
// wait is involved, and slot 0 holds a decoded image ready for upload. The record takes over the
// levels, and the node is marked as the record's owner.
struct TexturedTree {
  GCacheTree tree;
  GCTexture* record = nullptr;
  explicit TexturedTree(TextureLevelTable* levels) {
    tree.AddGroupNode();
    tree_draw::MarkUnlit(tree);
    tree.AddColorNode(255, 255, 255, 255);
    const int node = tree.AddTextureNode(9);
    record = new GCTexture;
    record->slotImages[0] = levels;
    record->slotFlags[0] = GCTexture::kDefined;
    auto* t = static_cast<GCacheTextureNode*>(tree.Node(node));
    t->record = record;
    t->ownsRecord = 1;
    tree_draw::AddSquare(tree, kGCacheT2F_V3F, 0, 0, 64, 64, 0);
  }
};

double VectorUsage(vozMemory* memory) {
  double raster = 0, vector = 0;
  memory->GetCurrentTextureUsage(&raster, &vector);
  return vector;
}

TEST_F(TreeFrame, DecodedSlotUploadsAndShowsTheTexture) {
  std::vector<uint8_t> rgba;
  if (!WorldCutOut(&rgba)) GTEST_SKIP() << "xplanet's world image is not installed";
  std::vector<uint8_t> expected(64 * 64 * 4);
  {
    // Compressed separately from the tree's own table, because the upload frees that one.
    // Comparing with decoded DXT1 keeps the compression loss out of the strict pixel check.
    TextureLevelTable* reference = Dxt1Levels(rgba);
    squish::DecompressImage(expected.data(), 64, 64, reference->data, squish::kDxt1);
    delete reference;
  }
  TexturedTree textured(Dxt1Levels(rgba));
  vozMemory* memory = sky->engineManager->GetMemory();
  // Usage is compared as a difference, so textures counted earlier do not matter.
  const double before = VectorUsage(memory);
  sink.draw = [&] {
    Blend();
    vozDrawCachePars pars = Pars(0);
    textured.tree.Draw(&pars);
  };
  const render_test::Pixels p = Frame("tree_texture_upload");
  ASSERT_NE(textured.record->glNames[0], 0u);
  EXPECT_EQ(textured.record->slotImages[0], nullptr);  // the decoded image is freed after the upload
  EXPECT_EQ(textured.record->slotFlags[0], GCTexture::kDefined);
  // The accounting uses four bytes per texel, not the compressed size: 64 x 64 x 4 bytes is
  // 0.015625 MB.
  EXPECT_NEAR(VectorUsage(memory) - before, 64.0 * 64 * 4 / 1048576.0, 1e-9);
  int worst = 0;
  double errorToSource = 0;
  for (int j = 0; j < 64; ++j) {
    for (int i = 0; i < 64; ++i) {
      // Image row 0 appears in the frame's last pixel row, so the row index is reversed.
      const uint8_t* shown = p.At(i, p.height - 1 - j);
      for (int c = 0; c < 3; ++c) {
        worst = std::max(worst, std::abs(shown[c] - expected[size_t((j * 64 + i) * 4 + c)]));
        errorToSource += std::abs(shown[c] - rgba[size_t((j * 64 + i) * 4 + c)]);
      }
    }
  }
  EXPECT_LE(worst, 3);                                 // what DXT1 decodes to
  EXPECT_LT(errorToSource / (64 * 64 * 3), 12.0);      // within DXT1's error of the image
  // The node owns its record: Release gives the memory back.
  GCTexture::Release(textured.record, memory);
  EXPECT_NEAR(VectorUsage(memory), before, 1e-9);
  EXPECT_EQ(textured.record->glNames[0], 0u);
}

TEST_F(TreeFrame, FailedUploadsClearTheSlotForAReload) {
  std::vector<uint8_t> rgba;
  if (!WorldCutOut(&rgba)) GTEST_SKIP() << "xplanet's world image is not installed";
  struct Case {
    const char* what;
    int sizeDelta;
    bool withoutEntryPoint;
  } cases[] = {{"level larger than its data", 8, false}, {"no compressed-texture entry point", 0, true}};
  for (const Case& c : cases) {
    TexturedTree textured(Dxt1Levels(rgba, c.sizeDelta));
    TakeTextureDefinitionRequests();
    PFNGLCOMPRESSEDTEXIMAGE2DARBPROC saved = nullptr;
    sink.draw = [&] {
      if (c.withoutEntryPoint) {
        // The extensions are loaded before the swap, so that the exchange saves the loaded entry
        // point and the draw then meets a null one.
        LoadGlExtensions();
        saved = velmar::glext::glCompressedTexImage2DARB.exchange(nullptr);
      }
      Blend();
      vozDrawCachePars pars = Pars(0);
      textured.tree.Draw(&pars);
      // The pointer is shared by the program, so it is restored in the same callback, before any
      // check can end the test.
      if (c.withoutEntryPoint) velmar::glext::glCompressedTexImage2DARB = saved;
    };
    Frame();
    EXPECT_EQ(textured.record->glNames[0], 0u) << c.what;
    EXPECT_EQ(textured.record->slotFlags[0] & GCTexture::kDefined, 0) << c.what;
    EXPECT_EQ(textured.record->slotImages[0], nullptr) << c.what;
    // The unlit tree asks for the slot at once.
    const auto requests = TakeTextureDefinitionRequests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_TRUE(requests[0].queued);
    EXPECT_EQ(requests[0].slot, 0);
    EXPECT_EQ(textured.record->priority, 3);
  }
}

// The two transition settings as the registry holds them.
struct TransitionSettings : ::testing::Test {
  std::string folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-transition-test-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
    // Reset after the variable is set, so that the next registry access starts from this test's
    // folder.
    nimbrel::win::ResetRegistryForTests();
  }
  void TearDown() override {
    nimbrel::win::ResetRegistryForTests();
    std::filesystem::remove_all(folder);
  }
  static void Write(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    RegSetValueExW(key, u"Skyvane: Number of transparent transition steps", 0, type, static_cast<const BYTE*>(data),
                   size);
    RegCloseKey(key);
  }
  static std::vector<uint8_t> Stored(DWORD* type) {
    HKEY key = nullptr;
    EXPECT_EQ(velmar::OpenSettingsKey(&key, false), ERROR_SUCCESS);
    // The size goes in as the buffer's capacity and comes back as the value's length. Trimming to
    // it lets the comparison check the stored length as well as the bytes.
    std::vector<uint8_t> bytes(64);
    DWORD size = DWORD(bytes.size());
    RegQueryValueExW(key, u"Skyvane: Number of transparent transition steps", nullptr, type, bytes.data(), &size);
    RegCloseKey(key);
    bytes.resize(size);
    return bytes;
  }
};

// The steps used and the value left in the registry are checked separately. The numbers 0 and 40
// give 32 steps but stay stored as they are, a text is replaced by a DWORD of 32, and a 2-byte 7
// also gives 32 steps but is stored back as four bytes. The value 1 is accepted.
TEST_F(TransitionSettings, TreeTransitionStepsOutsideTheRuleKeepTheDefault) {
  const DWORD zero = 0, forty = 40, one = 1;
  const uint16_t shortValue = 7;
  const char16_t text[] = u"12";
  struct Case {
    const char* what;
    DWORD type;
    const void* data;
    DWORD size;
    int steps;
    std::vector<uint8_t> written;
  } cases[] = {
      {"0", REG_DWORD, &zero, 4, 32, {0, 0, 0, 0}},
      {"40", REG_DWORD, &forty, 4, 32, {40, 0, 0, 0}},
      {"a text", REG_SZ, text, sizeof text, 32, {32, 0, 0, 0}},
      {"a 2-byte DWORD", REG_DWORD, &shortValue, 2, 32, {7, 0, 0, 0}},
      {"1", REG_DWORD, &one, 4, 1, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Write(c.type, c.data, c.size);
    const TreeTransition t = ReadTreeTransition();
    EXPECT_EQ(t.steps, c.steps) << c.what;
    DWORD type = 0;
    EXPECT_EQ(Stored(&type), c.written) << c.what;
    EXPECT_EQ(type, DWORD(REG_DWORD)) << c.what;
    if (c.steps == 1) {
      EXPECT_EQ(t.table[0], 1.0f);
      EXPECT_NEAR(t.table[1], 0.13, 1e-6);
    }
  }
  // Missing values are written back as their defaults.
  nimbrel::win::ResetRegistryForTests();
  // The last case left a valid 1 behind, so the folder is emptied to make the values truly
  // missing.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  nimbrel::win::ResetRegistryForTests();
  const TreeTransition t = ReadTreeTransition();
  EXPECT_EQ(t.steps, 32);
  EXPECT_DOUBLE_EQ(t.minimum, 0.49);
  DWORD type = 0;
  EXPECT_EQ(Stored(&type), (std::vector<uint8_t>{32, 0, 0, 0}));
}

}  // namespace
