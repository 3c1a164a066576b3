// The node texture encoders called by several writer threads at once: each
// call's output is its own and equals the output of a lone call.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/ImageCodec.h"
#include "tests/cooker/CookFixture.h"

namespace {

using cook_test::CookFixture;

// Builds a block for SetLODNodeTextureData: five 32-bit values, 20 bytes in all, followed by the
// payload whose size is the fifth. The raw 64 x 32 texture has 6144 bytes, so its block is 6164
// bytes long.
std::vector<uint8_t> TextureBlock(int w, int h, int kind, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> b(20);
  const int32_t header[5] = {w, h, 3, kind, static_cast<int32_t>(bytes.size())};
  std::memcpy(b.data(), header, 20);
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

}  // namespace

TEST_F(CookFixture, TextureEncodersOnManyThreadsKeepTheirOutputs) {
  // Node 1 holds a raw texture, node 2 a JPEG.
  std::vector<uint8_t> rgb(64 * 32 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 5 + i / 97);
  IImageCodec* codec = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                               reinterpret_cast<void**>(&codec)),
            S_OK);
  LONG jpegSize = 0;
  BYTE* jpeg = nullptr;
  ASSERT_EQ(codec->Encode(kImageEncodingJpeg, 64, 32, 3, rgb.data(), &jpegSize, &jpeg), S_OK);
  // Copied because the encoder's buffer belongs to the caller and is freed on the next line.
  const std::vector<uint8_t> jpegBytes(jpeg, jpeg + jpegSize);
  CoTaskMemFree(jpeg);
  codec->Release();
  for (int64_t id : {1, 2}) {
    MLT::SphereNode n;
    n.NodeId() = id;
    ASSERT_EQ(H()->AttachLODNode(&n), S_OK);
    const std::vector<uint8_t> b = TextureBlock(64, 32, id == 1 ? 2 : 3, id == 1 ? rgb : jpegBytes);
    ASSERT_EQ(H()->SetLODNodeTextureData(id, static_cast<LONG>(b.size()), b.data()), S_OK);
  }
  // Runs one encoder with buffers local to the call. The result is copied before the buffer is
  // freed, since data may point into it. A failed call leaves out empty.
  auto encode = [this](int which, std::vector<uint8_t>* out) {
    LONG size = 0;
    const uint8_t* data = nullptr;
    MLT::TextureEncodeBuffers buffers;
    HRESULT hr = E_FAIL;
    if (which == 0) hr = Tree()->CompressTextureDXT(1, &size, &data);
    if (which == 1) hr = Tree()->CompressTextureToDDS(2, &size, &data, &buffers, nullptr);
    if (which == 2) hr = Tree()->CompressTextureETC2(1, &size, &data, &buffers, nullptr);
    if (SUCCEEDED(hr) && data != nullptr) out->assign(data, data + size);
    std::free(buffers.output.data);
  };
  std::vector<uint8_t> alone[3];
  for (int w = 0; w < 3; ++w) {
    encode(w, &alone[w]);
    // Without this, an encoder that fails alone and on the threads would compare equal, empty to
    // empty.
    ASSERT_FALSE(alone[w].empty()) << w;
  }
  constexpr int kThreads = 6;
  // All 24 slots exist before a thread starts, so each thread writes to its own four and needs no
  // lock.
  std::vector<std::vector<uint8_t>> outputs(kThreads * 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Starting at t mixes the encoders within a round while each is shared by two threads.
      // Thread 2 in round 3 runs encoder (2 + 3) % 3 = 2 and writes slot 2 * 4 + 3 = 11.
      for (int r = 0; r < 4; ++r) encode((t + r) % 3, &outputs[t * 4 + r]);
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < 4; ++r) EXPECT_EQ(outputs[t * 4 + r], alone[(t + r) % 3]) << t << ", " << r;
}
