// The helper executable (bin/Kilnhouse of the build tree) driven through the
// helper link.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cooker/HelperProcessLink.h"
#include "datasources/rasterized/TileCookRequest.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Files.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Processes.h"
#include "platform/windows/Utf.h"

namespace {

namespace fs = std::filesystem;
// The image comes from an optional package, so the test that uses it skips when the file is
// absent.
constexpr const char* kWorldImage = "/usr/share/xplanet/images/earth.jpg";

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes to a neighbouring ".part" file and renames it, so the final name never stands for a
// half-written file.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  const fs::path temp = path.string() + ".part";
  {
    // The inner block ends the stream's life, which flushes and closes it. Without that, the
    // rename could publish a file whose last bytes are still in the buffer.
    std::ofstream out(temp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  fs::rename(temp, path);
}

// Appends the value as four bytes, lowest first: 8 becomes 08 00 00 00 and -8 becomes F8 FF FF FF.
// The unsigned cast makes the shifts of a negative value plain bit moves.
void Put32(std::vector<uint8_t>* out, int32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(uint32_t(v) >> (8 * i)));
}

// Builds a header of five 32-bit values, 20 bytes, followed by the pixel bytes. The byte count in
// the header and the number of pixel bytes really written are separate arguments, so a test can
// make the header lie. The sound 8 by 4 texture with 4 channels has 128 pixel bytes and a file of
// 148.
std::vector<uint8_t> RawTexture(int32_t width, int32_t height, int32_t channels, int32_t byteCount, size_t pixels) {
  std::vector<uint8_t> bytes;
  for (int32_t v : {width, height, channels, 1, byteCount}) Put32(&bytes, v);
  // The pattern wraps at 256, so byte 37 (259) is stored as 3.
  for (size_t i = 0; i < pixels; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
  return bytes;
}

// Runs python3 with Pillow over a DDS file: "W H MODE ALPHAMIN".
std::string PillowDescribe(const fs::path& dds) {
  // The load call forces the pixels to be decoded, so damage behind a good header also shows. The
  // last number printed is the lowest alpha in the picture. Standard error is joined to the
  // output, so a Python failure appears in the text a test compares.
  const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                              "im.load(); a = im.convert('RGBA').getchannel('A').getextrema(); "
                              "print(im.size[0], im.size[1], im.mode, a[0])\" '" +
                              dds.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Gives each test its own folder and an unstarted link. The test starts the helper itself, because
// the mode differs between tests, then sends commands through Run, which waits for each answer
// before the next is sent.
class KilnhouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NIMBREL_INSTALL_DIR", NIMBREL_BINARY_DIR, 1);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test programs that run side by side out of each
    // other's folders.
    folder_ = fs::temp_directory_path() /
              ("nimbrel-kilnhouse-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The link is closed before the folder is removed, so the helper is not left working on files
    // that are going away. This also runs when an ASSERT ended the test early.
    HelperProcessLink::Close(&link_);
    std::error_code ignored;
    // The form with an error code does not throw, so a failed removal cannot turn into a test
    // failure.
    fs::remove_all(folder_, ignored);
  }

  // One command and its final reply.
  std::string Run(const std::string& command) {
    // The text for an unsent command matches no real reply, so the caller's comparison fails and
    // shows why. After a successful send, the loop polls in waiting mode until PollReply returns
    // something other than 0. The reply keeps its line end, which is why the expected texts end in
    // a newline.
    if (!HelperProcessLink::SendCommand(&link_, String::FromUtf8(command))) return "(not sent)";
    while (HelperProcessLink::PollReply(&link_, true) == 0) {
    }
    return link_.reply;
  }

  fs::path folder_;
  // Starts out zeroed because TearDown closes it even when a test skipped before starting the
  // helper.
  HelperProcessLink link_{};
};

TEST_F(KilnhouseTest, AnswersTheHandshakeInEveryModeAndExitsWithZeroAtTheEndOfItsInput) {
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(HelperProcessLink::Start(&link_, mode));
    EXPECT_STREQ(link_.reply, "ready\n");
    EXPECT_EQ(Run("Test"), "ready\n");
    HANDLE process = nullptr;
    // The exit code is read after Close, so the test takes a process handle of its own first and
    // closes it itself.
    ASSERT_TRUE(DuplicateHandle(nullptr, link_.process.hProcess, nullptr, &process, 0, FALSE, DUPLICATE_SAME_ACCESS));
    HelperProcessLink::Close(&link_);
    // A start value other than 0 proves that the call wrote the code. A process still running
    // would report 259, so a 0 also means that the helper has ended by the time Close returns.
    DWORD code = 1234;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(process);
  }
}

TEST_F(KilnhouseTest, ConvertsRawTexturesAndRefusesHostileOnesWhileServingOn) {
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  const fs::path raw = folder_ / "texture";
  WriteBytes(raw, RawTexture(8, 4, 4, 8 * 4 * 4, 8 * 4 * 4));
  // A missing "texture.dds" converts the file without the extension.
  EXPECT_EQ(Run((raw.string() + ".dds")), "done 0x00000000\n");
  EXPECT_EQ(Run((raw.string() + ".DDT")), "done 0x00000000\n");
  for (const char* ext : {".dds", ".DDT"}) {
    const std::vector<uint8_t> out = ReadBytes(raw.string() + ext);
    // ASSERT rather than EXPECT, since the check below reads the first four bytes and needs them
    // to exist.
    ASSERT_GE(out.size(), 128u) << ext;
    // The display's own texture file form (a plain path does not switch the
    // helper to standard DDS files).
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "DDT ") << ext;
  }
  // Hostile raw files: refused (S_FALSE), nothing written, and the helper
  // keeps serving.
  const struct {
    // Most rows break one thing in an otherwise plausible file. The channel case has 224 bytes,
    // which is exactly 8 * 4 * 7, so only the channel count is at fault. The cut header has 12 of
    // its 20 bytes. Sides of 0x10000 with 4 channels need 2^34 bytes, a product that becomes 0
    // when cut to 32 bits.
    const char* what;
    std::vector<uint8_t> bytes;
  } hostile[] = {
      {"channels 7", RawTexture(8, 4, 7, 224, 224)},
      {"byte count past the file", RawTexture(8, 4, 4, 1 << 30, 16)},
      {"negative side", RawTexture(-8, 4, 4, 128, 128)},
      {"cut header", std::vector<uint8_t>(12, 1)},
      {"sides beyond 32 bits", RawTexture(0x10000, 0x10000, 4, 16, 16)},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.what);
    const fs::path source = folder_ / "hostile";
    // The raw file is converted only while the ".dds" is missing, so each round must begin without
    // one.
    fs::remove(source.string() + ".dds");
    WriteBytes(source, c.bytes);
    EXPECT_EQ(Run(source.string() + ".dds"), "done 0x00000001\n");
    EXPECT_FALSE(fs::exists(source.string() + ".dds"));
    EXPECT_EQ(Run("Test"), "ready\n");
  }
  // Paths of 4 characters, unknown extensions and missing sources: S_FALSE.
  EXPECT_EQ(Run("a.dd"), "done 0x00000001\n");
  EXPECT_EQ(Run((folder_ / "missing.dds").string()), "done 0x00000001\n");
  // Lines the helper cannot take (longer than 1023 bytes, or with a NUL),
  // written raw: a clear answer each, and the helper serves on.
  for (const std::string& line : {std::string(2000, 'x') + "\n", std::string("ab\0cdef.dds\n", 12)}) {
    // These lines are written to the pipe directly, without SendCommand. The second string is
    // built with an explicit length of 12, as a plain literal would end at its NUL.
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(link_.writePipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr));
    // SendCommand was not used, so the test itself marks the link as waiting for an answer before
    // it polls.
    link_.awaitingReply = true;
    EXPECT_EQ(HelperProcessLink::PollReply(&link_, true), 1);
    EXPECT_STREQ(link_.reply, "done 0x80070057\n");
  }
  // Had the rest of the 2000-byte line been taken for another command, its answer would be read
  // here in place of "ready".
  EXPECT_EQ(Run("Test"), "ready\n");
}

TEST_F(KilnhouseTest, ConvertsTheWorldImageWithAndWithoutItsAlphaPlaneIntoStandardDds) {
  if (!fs::exists(kWorldImage)) GTEST_SKIP() << kWorldImage << " missing (xplanet-images)";
  const std::vector<uint8_t> jpeg = ReadBytes(kWorldImage);
  ASSERT_GT(jpeg.size(), 4u);
  const fs::path plain = folder_ / "world";
  WriteBytes(plain, jpeg);
  // With an alpha plane: a left-to-right ramp, deflated and appended, then the offset.
  const int width = 2048, height = 1024;
  std::vector<uint8_t> alpha(size_t(width) * height);
  // Eight neighbouring columns share a value: columns 0 to 7 hold 0 and columns 2040 to 2047 hold
  // 255, so a row covers the whole byte range without wrapping.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) alpha[size_t(y) * width + x] = static_cast<uint8_t>(x / 8);
  uLongf packedSize = compressBound(alpha.size());
  std::vector<uint8_t> packed(packedSize);
  // The size goes in as the buffer's capacity and comes out as the length used, so only that many
  // bytes are appended below.
  ASSERT_EQ(compress(packed.data(), &packedSize, alpha.data(), alpha.size()), Z_OK);
  std::vector<uint8_t> withAlpha = jpeg;
  withAlpha.insert(withAlpha.end(), packed.begin(), packed.begin() + static_cast<long>(packedSize));
  // The layout is the JPEG, the deflated plane, then four bytes with the position where the plane
  // starts, which is the length of the JPEG.
  Put32(&withAlpha, static_cast<int32_t>(jpeg.size()));
  const fs::path alphaPath = folder_ / "alpha";
  WriteBytes(alphaPath, withAlpha);

  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  // With this prefix the helper writes files that Pillow can open, unlike the "DDT " form that a
  // plain path gave in the test above.
  EXPECT_EQ(Run("uploadfile~" + plain.string() + ".dds"), "done 0x00000000\n");
  EXPECT_EQ(Run("uploadfile~" + alphaPath.string() + ".dds"), "done 0x00000000\n");
  // Pillow reads both; only the second has transparent pixels (the first
  // is opaque: alpha 255 everywhere).
  EXPECT_EQ(PillowDescribe(plain.string() + ".dds"), "2048 1024 RGBA 255\n");
  const std::string described = PillowDescribe(alphaPath.string() + ".dds");
  // The first 15 characters are the two sizes and the mode with their spaces, so the lowest alpha
  // starts at position 15.
  EXPECT_EQ(described.substr(0, 15), "2048 1024 RGBA ") << described;
  // The ramp starts at 0. The limit of 16 leaves room for a conversion that does not keep alpha
  // exactly.
  EXPECT_LT(std::atoi(described.c_str() + 15), 16) << described;
}

TEST_F(KilnhouseTest, AHelperKilledDuringACommandIsReplacedAndTheCommandMarkedFailed) {
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  // The id is noted now because the link's process data will describe the replacement later.
  const pid_t first = static_cast<pid_t>(link_.process.dwProcessId);
  // Stopped, the helper cannot answer the command before it is killed.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  ASSERT_TRUE(HelperProcessLink::SendCommand(&link_, String::FromUtf8((folder_ / "never.dds").string())));
  // SIGKILL ends even a stopped process, whereas most signals would wait until it is continued.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // One poll notices the death, starts a new helper and returns 1. The command counts as finished
  // but failed, so a waiting caller does not hang.
  EXPECT_EQ(HelperProcessLink::PollReply(&link_, true), 1);
  EXPECT_TRUE(link_.commandFailed);
  ASSERT_TRUE(HelperProcessLink::HasChild(&link_));
  EXPECT_NE(static_cast<pid_t>(link_.process.dwProcessId), first);
  EXPECT_EQ(Run("Test"), "ready\n");
}

TEST_F(KilnhouseTest, TheTileCookAnswersRequestsWithoutALayerAndRefusesBadOnes) {
  using namespace velmar::rasterized;
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 2));
  const fs::path request = folder_ / "tile.til";
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(request.string());
  TileCookRequest good;
  good.face = 2;
  good.level = 3;
  // The extent is a square with sides of 0.125, which is 1/8 or 1/2^3, in keeping with level 3.
  good.ymin = 0, good.ymax = 0.125, good.xmin = 0.25, good.xmax = 0.375;
  const struct {
    const char* what;
    int32_t byteCount;
    const char* reply;
  } cases[] = {
      {"no layer yet: the empty tile", kTileCookByteCount, "done 0x00000000\n"},
      {"a byte count above the page", kTileCookByteCount + 4, "done 0x80070057\n"},
      {"a negative byte count", -1, "done 0x80070057\n"},
      {"a small byte count", 16, "done 0x80070057\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy each round leaves the byte count as the only difference between the cases.
    TileCookRequest r = good;
    r.byteCount = c.byteCount;
    // The helper answers in the request file itself, so the request has to be written anew for
    // every case.
    ASSERT_TRUE(WriteTileCookRequest(wide, r));
    EXPECT_EQ(Run(request.string()), c.reply);
    TileCookAnswer answer;
    ASSERT_TRUE(ReadTileCookAnswer(wide, answer));
    // The answer is an empty, uniform tile whether the request was accepted or refused. Only the
    // reply line tells the two apart.
    EXPECT_EQ(answer.byteCount, 0);
    EXPECT_FALSE(answer.hasData);
    EXPECT_TRUE(answer.uniform);
  }
  // A request file that does not open is a failure, not a cooked tile.
  EXPECT_EQ(Run((folder_ / "missing.til").string()), "done 0x80070002\n");
  EXPECT_EQ(Run((folder_ / "missing.lyr").string()), "done 0x80070002\n");
  EXPECT_EQ(Run("abc"), "done 0x00000001\n");
  // EXIT is answered like a finished command, and the next command still gets its reply over the
  // same link.
  EXPECT_EQ(Run("EXIT"), "done 0x00000000\n");
  EXPECT_EQ(Run("Test"), "ready\n");
}

// A symbol file: a compound file whose stream "Symbol" holds a simple
// marker of that size (points) and colour.
void WriteSymbolFile(const fs::path& path, double size, LONG rgb) {
  // The classes have to be registered before the first PlinCreateInstance below. The function
  // returns void because the ASSERT macros need that, and a failed one leaves only this function,
  // not the calling test.
  nimbrel::om::RegisterObjectModelClasses();
  IMarkerSymbol* marker = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, CLSCTX_INPROC_SERVER, IMarkerSymbol::kIID,
                               reinterpret_cast<void**>(&marker)),
            S_OK);
  IColor* color = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_RgbColor, nullptr, CLSCTX_INPROC_SERVER, IColor::kIID,
                               reinterpret_cast<void**>(&color)),
            S_OK);
  color->put_RGB(rgb);
  marker->put_Color(color);
  marker->put_Size(size);
  color->Release();
  IStorage* storage = nullptr;
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(path.string());
  ASSERT_EQ(StgCreateDocfile(wide.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &storage), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(storage->CreateStream(u"Symbol", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream), S_OK);
  EXPECT_EQ(SaveObject(stream, marker), S_OK);
  // The stream is released before the commit and the storage after it. The file is opened for
  // exclusive use, so all of this must be over before the helper is asked to read it.
  stream->Release();
  EXPECT_EQ(storage->Commit(0), S_OK);
  storage->Release();
  marker->Release();
}

TEST_F(KilnhouseTest, RasterizesStoredSymbolsAndKeepsFilesThatAreNone) {
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  // A marker of 9 points at 600 dpi: 75 pixels, red in the middle, clear at the corner.
  const fs::path symbol = folder_ / "marker.png";
  // The lowest byte is red, so 0x0000FF must come out as (255, 0, 0).
  WriteSymbolFile(symbol, 9.0, 0x0000FF);
  EXPECT_EQ(Run(symbol.string()), "done 0x00000000\n");
  // The helper replaces the symbol file with the picture under the same name. Pixel 37 is the
  // exact middle of 0 to 74.
  const std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                              "print(im.size, im.mode, im.getpixel((37, 37)), im.getpixel((0, 0)))\" '" +
                              symbol.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  EXPECT_EQ(out, "(75, 75) RGBA (255, 0, 0, 255) (0, 0, 0, 0)\n");
  // A ".png" that is no stored symbol: E_FAIL, and the file stays as it was.
  const fs::path picture = folder_ / "picture.png";
  WriteBytes(picture, {0x89, 'P', 'N', 'G', 1, 2, 3});
  EXPECT_EQ(Run(picture.string()), "done 0x80004005\n");
  EXPECT_EQ(ReadBytes(picture), (std::vector<uint8_t>{0x89, 'P', 'N', 'G', 1, 2, 3}));
  // A symbol that cannot be drawn (size 0) keeps its file.
  const fs::path empty = folder_ / "empty.png";
  WriteSymbolFile(empty, 0.0, 0);
  // The bytes are taken before the command so that the file can be compared in full after the
  // refusal.
  const std::vector<uint8_t> before = ReadBytes(empty);
  EXPECT_EQ(Run(empty.string()), "done 0x80070057\n");
  EXPECT_EQ(ReadBytes(empty), before);
  // Looks for temporary files left by any of the three commands. The ".part" name that WriteBytes
  // uses has no hyphen and would not match.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_EQ(entry.path().string().find(".part-"), std::string::npos) << entry.path();
}

}  // namespace
