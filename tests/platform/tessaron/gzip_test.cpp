/*
 * Checks gzip_compress by unpacking its output with zlib. Content builds inputs that strain a
 * compressor in different ways: nothing, a short text, a repetitive document of at least 3 MiB and
 * random bytes. Each must carry the expected header bytes, inflate to the same content and give
 * identical bytes on a second run.
 */
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tessaron/utl_gzip.h"

namespace utl = i3slib::utl;

namespace {

// zlib's inflate as the independent reader: one whole gzip member of at
// most expected bytes, nothing after it.
bool Gunzip(const std::vector<uint8_t>& in, size_t expected, std::vector<uint8_t>* out) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  // The spare byte gives inflate a valid buffer for empty content and lets an overlong result show
  // as a different size.
  out->assign(expected + 1, 0);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  // Z_STREAM_END comes only after the checksum and length in the trailer have matched; avail_in of
  // 0 rules out bytes after the member.
  const bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0;
  out->resize(z.total_out);
  inflateEnd(&z);
  return whole;
}

std::vector<uint8_t> Content(const std::string& kind) {
  std::vector<uint8_t> v;
  if (kind == "text") {
    const std::string s = "{\"id\":\"12\",\"level\":3}";
    v.assign(s.begin(), s.end());
  } else if (kind == "document") {
    // Above the compressor's window and block sizes.
    for (int i = 0; v.size() < (3u << 20); ++i) {
      const std::string s = "{\"id\":" + std::to_string(i) + ",\"name\":\"building " + std::to_string(i % 97) + "\"},";
      v.insert(v.end(), s.begin(), s.end());
    }
  } else if (kind == "random") {
    // Incompressible: the member holds it in stored blocks.
    std::mt19937 gen(7);
    v.resize(300000);
    for (uint8_t& b : v) b = static_cast<uint8_t>(gen());
  }
  return v;
}

TEST(Gzip, EveryMemberInflatesToItsContent) {
  for (const std::string kind : {"empty", "text", "document", "random"}) {
    SCOPED_TRACE(kind);
    const std::vector<uint8_t> content = Content(kind);
    // Starts with old bytes, which must be replaced and not appended to.
    std::vector<uint8_t> packed{1, 2, 3};
    ASSERT_TRUE(utl::gzip_compress(content.empty() ? nullptr : content.data(), content.size(), &packed));
    // A gzip member (deflate), no name, modification time 0.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed[0], 0x1F);
    EXPECT_EQ(packed[1], 0x8B);
    EXPECT_EQ(packed[2], 8);
    EXPECT_EQ(packed[3], 0);
    EXPECT_EQ(packed[4] | packed[5] | packed[6] | packed[7], 0);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Gunzip(packed, content.size(), &back));
    EXPECT_EQ(back, content);
    if (kind == "document") {
      EXPECT_LT(packed.size(), content.size() / 5);
    }
    // The same content gives the same bytes.
    std::vector<uint8_t> again;
    ASSERT_TRUE(utl::gzip_compress(content.data(), content.size(), &again));
    EXPECT_EQ(again, packed);
  }
}

TEST(Gzip, RefusesMissingBuffers) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(utl::gzip_compress(nullptr, 3, &out));
  const char text[] = "abc";
  EXPECT_FALSE(utl::gzip_compress(text, 3, nullptr));
}

}  // namespace
