// The tile-cook request file: the requester writes 52 bytes, the cook reads
// them, draws and rewrites the file as the answer; anything the cook could
// not draw safely is refused and answered with the empty tile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "datasources/rasterized/TileCookRequest.h"
#include "platform/windows/WinError.h"

using namespace velmar::rasterized;
namespace fs = std::filesystem;

namespace {

// A file of its own per process and test: ctest runs tests side by side.
fs::path ScratchFile(const std::string& name) {
  // Set only while a test runs, so this helper can be called from test bodies and TearDown but not
  // from static initializers.
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  fs::path folder = fs::temp_directory_path() /
                    ("tile-cook-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  // Creates the folder but not the file, so a test can ask for a missing file by simply not
  // writing it.
  fs::create_directories(folder);
  return folder / name;
}

// Turns each byte into one UTF-16 unit, which holds for ASCII paths only.
std::u16string Wide(const fs::path& p) {
  const std::string s = p.string();
  return std::u16string(s.begin(), s.end());
}

void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  // Truncation matters where a test reuses one file: a shorter content must not keep the tail of
  // the longer one before it.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The four bounds are multiples of 1/16 and so exact in binary, which lets the tests compare them
// with EXPECT_EQ after a round trip. The byte count keeps its default.
TileCookRequest SampleRequest() {
  TileCookRequest r;
  r.face = 2;
  r.level = 11;
  r.row = 3;
  r.column = 7;
  r.ymin = -45.0;
  r.ymax = -42.1875;
  r.xmin = 0.0;
  r.xmax = 2.8125;
  return r;
}

// A drawing whose pixels depend on the area and the face only.
void PatternDrawing(const TileCookRequest& r, uint8_t* pixels, bool* hasData, bool* uniform) {
  for (int i = 0; i < kTileCookSide * kTileCookSide; ++i) {
    // The casts wrap modulo 256. For the sample request the first channel starts at 2 * 40 = 80
    // and reaches 0 at i = 176; ymax gives lround(-421.875) = -422, stored as 90.
    pixels[4 * i] = static_cast<uint8_t>(r.face * 40 + i);
    pixels[4 * i + 1] = static_cast<uint8_t>(std::lround(r.xmin * 10));
    pixels[4 * i + 2] = static_cast<uint8_t>(std::lround(r.ymax * 10));
    pixels[4 * i + 3] = 255;
  }
  *hasData = true;
  *uniform = false;
}

class TileCookFiles : public testing::Test {
 protected:
  // The name "x" is only there to get at the folder, which goes away with whatever the test left
  // in it, after failed assertions too.
  void TearDown() override { fs::remove_all(ScratchFile("x").parent_path()); }
};

}  // namespace

TEST_F(TileCookFiles, RequestHasItsLittleEndianLayout) {
  const fs::path file = ScratchFile("request");
  ASSERT_TRUE(WriteTileCookRequest(Wide(file), SampleRequest()));
  const std::vector<uint8_t> bytes = ReadBytes(file);
  ASSERT_EQ(bytes.size(), 52u);
  // Five 32-bit integers: face 2, level 11, row 3, column 7 and the byte count 0x00100000 =
  // 1048576. With four doubles after them the request takes 5 * 4 + 4 * 8 = 52 bytes.
  const uint8_t head[20] = {2, 0, 0, 0, 11, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0x00, 0x00, 0x10, 0x00};
  EXPECT_EQ(0, std::memcmp(bytes.data(), head, sizeof head));
  double ymin, ymax, xmin, xmax;  // this machine is little-endian, as the file
  // Copied rather than cast, since offset 20 is not aligned for a double. Both y bounds come
  // before the x bounds.
  std::memcpy(&ymin, &bytes[20], 8);
  std::memcpy(&ymax, &bytes[28], 8);
  std::memcpy(&xmin, &bytes[36], 8);
  std::memcpy(&xmax, &bytes[44], 8);
  EXPECT_EQ(ymin, -45.0);
  EXPECT_EQ(ymax, -42.1875);
  EXPECT_EQ(xmin, 0.0);
  EXPECT_EQ(xmax, 2.8125);

  TileCookRequest back;
  ASSERT_EQ(ReadTileCookRequest(Wide(file), back), S_OK);
  EXPECT_EQ(back.face, 2);
  EXPECT_EQ(back.level, 11);
  EXPECT_EQ(back.row, 3);
  EXPECT_EQ(back.column, 7);
  EXPECT_EQ(back.byteCount, kTileCookByteCount);
  EXPECT_EQ(back.ymax, -42.1875);
}

TEST_F(TileCookFiles, AnswerReplacesTheRequestWhole) {
  const fs::path file = ScratchFile("request");
  ASSERT_TRUE(WriteTileCookRequest(Wide(file), SampleRequest()));
  int calls = 0;
  TileCookRequest seen;
  ASSERT_EQ(AnswerTileCookRequest(Wide(file),
                                  [&](const TileCookRequest& r, uint8_t* p, bool* hasData, bool* uniform) {
                                    ++calls;
                                    seen = r;
                                    // The flags arrive as "no data, uniform"; PatternDrawing flips
                                    // both, so the bytes checked below must come from the drawing
                                    // and not from the defaults.
                                    EXPECT_FALSE(*hasData);
                                    EXPECT_TRUE(*uniform);
                                    PatternDrawing(r, p, hasData, uniform);
                                  }),
            S_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.face, 2);
  EXPECT_EQ(seen.level, 11);

  const std::vector<uint8_t> bytes = ReadBytes(file);
  // The answer is a 32-bit pixel byte count, one byte for hasData, one for uniform, then the
  // pixels: 6 + 1048576 bytes in place of the 52.
  ASSERT_EQ(bytes.size(), 6u + kTileCookByteCount);
  int32_t count;
  std::memcpy(&count, bytes.data(), 4);
  EXPECT_EQ(count, kTileCookByteCount);
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[5], 0);
  std::vector<uint8_t> expected(kTileCookByteCount);
  bool hasData = false, uniform = true;
  // Drawing again from the captured request gives the same pixels, because the pattern depends on
  // nothing but its fields.
  PatternDrawing(seen, expected.data(), &hasData, &uniform);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 6, expected.data(), expected.size()));

  TileCookAnswer answer;
  ASSERT_TRUE(ReadTileCookAnswer(Wide(file), answer));
  EXPECT_EQ(answer.byteCount, kTileCookByteCount);
  EXPECT_TRUE(answer.hasData);
  EXPECT_FALSE(answer.uniform);
  EXPECT_EQ(answer.pixels, expected);
  // Nothing but the answer is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TileCookFiles, RefusedRequestsGetTheEmptyAnswer) {
  // Static constants, so the lambdas below can use them without a capture; a capturing lambda
  // would not convert to the plain function pointer in Case.
  static constexpr double inf = std::numeric_limits<double>::infinity();
  // NaN makes every ordering comparison false, so a test for min >= max alone would let it
  // through. An infinite maximum also passes such a test, hence the separate cases.
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    void (*change)(TileCookRequest&);
    size_t length;  // bytes of the encoded request kept (52: all)
  } cases[] = {
      {"empty file", [](TileCookRequest&) {}, 0},
      {"51 bytes", [](TileCookRequest&) {}, 51},
      {"byte count 0", [](TileCookRequest& r) { r.byteCount = 0; }, 52},
      {"byte count negative", [](TileCookRequest& r) { r.byteCount = -kTileCookByteCount; }, 52},
      {"byte count small", [](TileCookRequest& r) { r.byteCount = 16; }, 52},
      {"byte count one more", [](TileCookRequest& r) { r.byteCount = kTileCookByteCount + 1; }, 52},
      {"face -1", [](TileCookRequest& r) { r.face = -1; }, 52},
      {"face 6", [](TileCookRequest& r) { r.face = 6; }, 52},
      {"y inverted", [](TileCookRequest& r) { std::swap(r.ymin, r.ymax); }, 52},
      {"x empty", [](TileCookRequest& r) { r.xmax = r.xmin; }, 52},
      {"y infinite", [](TileCookRequest& r) { r.ymax = inf; }, 52},
      {"x not a number", [](TileCookRequest& r) { r.xmin = nan; }, 52},
      {"y not a number", [](TileCookRequest& r) { r.ymax = nan; }, 52},
      {"x minimum -inf", [](TileCookRequest& r) { r.xmin = -inf; }, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid request and spoils one thing, so a refusal can only come from
    // that change or from the shortened length.
    TileCookRequest r = SampleRequest();
    c.change(r);
    std::vector<uint8_t> bytes(52);
    EncodeTileCookRequest(r, bytes.data());
    bytes.resize(c.length);
    const fs::path file = ScratchFile("request");
    // Needed in each round: the previous case left its six-byte answer in this file.
    WriteBytes(file, bytes);
    TileCookRequest parsed = SampleRequest();
    // A marker different from the sample's level 11, so that even a partly filled output would
    // show.
    parsed.level = 99;
    // Must come before the answer call, which overwrites the file; read afterwards, it would be
    // refused for its length and prove nothing about the case.
    EXPECT_EQ(ReadTileCookRequest(Wide(file), parsed), E_INVALIDARG);
    EXPECT_EQ(parsed.level, 99) << "a refused request leaves the output alone";
    bool drawn = false;
    EXPECT_EQ(AnswerTileCookRequest(Wide(file), [&](const TileCookRequest&, uint8_t*, bool*, bool*) { drawn = true; }),
              E_INVALIDARG);
    EXPECT_FALSE(drawn);
    // Byte count 0, hasData 0, uniform 1 and no pixels. The file is answered although the call
    // returns an error.
    EXPECT_EQ(ReadBytes(file), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1}));
  }
}

TEST_F(TileCookFiles, LongerFilesAndOpenFailures) {
  // Bytes after the request do not matter.
  const fs::path file = ScratchFile("request");
  std::vector<uint8_t> bytes(52);
  EncodeTileCookRequest(SampleRequest(), bytes.data());
  // Adds 448 filler bytes after the 52 of the request.
  bytes.resize(500, 0xAB);
  WriteBytes(file, bytes);
  TileCookRequest r;
  EXPECT_EQ(ReadTileCookRequest(Wide(file), r), S_OK);

  // A missing file, a folder and a link are not opened; nothing is written.
  EXPECT_EQ(ReadTileCookRequest(Wide(ScratchFile("missing")), r), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(AnswerTileCookRequest(Wide(ScratchFile("missing")), PatternDrawing), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // Guards against an open mode that would create the file before failing.
  EXPECT_FALSE(fs::exists(ScratchFile("missing")));
  const fs::path folder = ScratchFile("folder");
  fs::create_directories(folder);
  // Only failure is asserted here and for the link, not a particular code.
  EXPECT_TRUE(FAILED(AnswerTileCookRequest(Wide(folder), PatternDrawing)));
  EXPECT_TRUE(fs::is_directory(folder));
  const fs::path link = ScratchFile("link");
  // The target holds a valid request, so following the link would succeed and replace its 500
  // bytes with an answer. The comparison below shows that they are untouched.
  fs::create_symlink(file, link);
  EXPECT_TRUE(FAILED(AnswerTileCookRequest(Wide(link), PatternDrawing)));
  EXPECT_EQ(ReadBytes(file), bytes);
  EXPECT_TRUE(FAILED(ReadTileCookRequest(u"", r)));
}

TEST_F(TileCookFiles, NoDrawingAnswersTheEmptyTile) {
  const fs::path file = ScratchFile("request");
  ASSERT_TRUE(WriteTileCookRequest(Wide(file), SampleRequest()));
  // The request is valid, so the result is S_OK, unlike a refusal, which leaves the same kind of
  // empty answer but returns E_INVALIDARG.
  EXPECT_EQ(AnswerTileCookRequest(Wide(file), TileCookDrawing()), S_OK);
  TileCookAnswer answer;
  // A count of 0 with no pixels is a complete answer, and the reader accepts it.
  ASSERT_TRUE(ReadTileCookAnswer(Wide(file), answer));
  EXPECT_EQ(answer.byteCount, 0);
  EXPECT_FALSE(answer.hasData);
  EXPECT_TRUE(answer.uniform);
  EXPECT_TRUE(answer.pixels.empty());
}

TEST_F(TileCookFiles, AnswerReaderRefusesTruncatedAnswers) {
  const fs::path file = ScratchFile("answer");
  std::vector<uint8_t> pixels(kTileCookByteCount, 7);
  ASSERT_TRUE(WriteTileCookAnswer(Wide(file), kTileCookByteCount, true, false, pixels.data()));
  std::vector<uint8_t> bytes = ReadBytes(file);
  TileCookAnswer answer;
  // Reading the full file first shows that the failures below come from the missing bytes alone.
  ASSERT_TRUE(ReadTileCookAnswer(Wide(file), answer));
  // No bytes at all, a header one byte short, a whole header whose 1048576 promised pixel bytes
  // are absent, and pixels that lack just their last byte.
  for (size_t keep : {size_t(0), size_t(5), size_t(6), bytes.size() - 1}) {
    SCOPED_TRACE(keep);
    WriteBytes(file, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(keep)));
    EXPECT_FALSE(ReadTileCookAnswer(Wide(file), answer));
  }
  // An unanswered request (52 bytes whose first word is the face) is no answer.
  ASSERT_TRUE(WriteTileCookRequest(Wide(file), SampleRequest()));
  // Taken as an answer, the sample would announce 2 pixel bytes, yet 46 bytes follow its first
  // six.
  EXPECT_FALSE(ReadTileCookAnswer(Wide(file), answer));
}
