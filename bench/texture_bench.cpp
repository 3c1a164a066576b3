// Texture conversion speed on the world image (2048 x 1024 RGB) and a
// 1024 x 1024 crop: SaveTextureDDS on the CPU path (the driver compresses,
// the levels are read back) and on the GPU path (the shader encoder), beside
// libsquish's DXT1 of the same mip chain made with HalveImage; ReadDDS beside
// fread of the same file. Rates are source megabytes per second; the
// "ratio" counters compare with libsquish.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <squish.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/objectmodel/Registration.h"
#include "textures/GCTexture.h"
#include "tilecache/PixelHelpers.h"

namespace {

// Pixels are packed three bytes each with no padding between rows. An empty rgb means the picture
// could not be opened, and callers test for that.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Image Earth() {
  Image image;
  FILE* f = std::fopen("/usr/share/xplanet/images/earth.jpg", "rb");
  if (!f) return image;
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  // The error handler has to be in place before jpeg_create_decompress, which may already report
  // through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  // Reading the header sets the default output format, so the choice of RGB must come after it and
  // before decompression starts.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  image.width = int(info.output_width);
  image.height = int(info.output_height);
  image.rgb.resize(size_t(image.width) * image.height * 3);
  // libjpeg advances output_scanline with each row read, so it serves as both loop counter and row
  // index. At width 2048, row 5 lands at byte 5 * 2048 * 3 = 30,720.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.rgb.data() + size_t(info.output_scanline) * image.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return image;
}

// The picture is decoded once and kept. A width of 2048 or more returns it whole, as 2048 x 1024,
// while 1024 returns the top left square. The crop is as high as it is wide, so the width must not
// exceed the picture's height.
Image Sized(int width) {
  static const Image earth = Earth();
  if (earth.rgb.empty() || width >= earth.width) return earth;
  Image crop{width, width, {}};
  crop.rgb.resize(size_t(width) * width * 3);
  for (int y = 0; y < width; ++y)
    std::memcpy(&crop.rgb[size_t(y) * width * 3], &earth.rgb[size_t(y) * earth.width * 3], size_t(width) * 3);
  return crop;
}

// Made on first use and kept for the rest of the process. Callers fetch it before their timing
// loop, so registration and GL setup do not count in the results.
SimpleSkyvane* Display() {
  static SimpleSkyvane* display = [] {
    nimbrel::om::RegisterObjectModelClasses();
    auto* d = new SimpleSkyvane();
    d->serverGLContext.EnsureCurrent();
    return d;
  }();
  return display;
}

const std::string kFolder = (std::filesystem::temp_directory_path() / "nimbrel-texture-bench").string();

// Written by SquishChain and read by Save. Zero means the baseline has not run, and Save then
// leaves out its ratio.
double g_squishRate[2] = {0, 0};  // per size index: MB/s

void Save(benchmark::State& state, bool gpu) {
  const Image image = Sized(int(state.range(0)));
  if (image.rgb.empty()) {
    state.SkipWithError("xplanet-images is not installed");
    return;
  }
  std::filesystem::create_directories(kFolder);
  SimpleSkyvane* display = Display();
  GCTexture record;
  record.width = image.width;
  record.height = image.height;
  record.channels = 3;
  record.byteSize = uint32_t(image.rgb.size());
  // The record only borrows the vector's memory. The pointer is set to null after the loop, so
  // cleaning up the record cannot touch pixels it does not own.
  record.pixels = const_cast<uint8_t*>(image.rgb.data());
  record.filePath = String::FromUtf8(kFolder + "/bench.ddt");
  for (auto _ : state) {
    if (!SimpleSkyvane::SaveTextureDDS(display, nullptr, &record, gpu)) state.SkipWithError("not saved");
  }
  record.pixels = nullptr;
  const double bytes = double(image.rgb.size()) * double(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  const int index = image.width >= 2048 ? 0 : 1;
  // Our megabytes per second over libsquish's (the rate divides by the time).
  if (g_squishRate[index] > 0)
    state.counters["ratio_to_libsquish"] =
        benchmark::Counter(bytes / 1e6 / g_squishRate[index], benchmark::Counter::kIsRate);
}

void SquishChain(benchmark::State& state) {
  const Image image = Sized(int(state.range(0)));
  if (image.rgb.empty()) {
    state.SkipWithError("xplanet-images is not installed");
    return;
  }
  std::vector<uint8_t> level(size_t(image.width) * image.height * 4), next(level.size());
  // Sized for the largest level and reused for the smaller ones. 2048 x 1024 makes 512 * 256
  // blocks of 8 bytes, or 1 MiB.
  std::vector<uint8_t> blocks(size_t(squish::GetStorageRequirements(image.width, image.height, squish::kDxt1)));
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The expansion is repeated in each round because the swaps below leave level holding the 1 x
    // 1 image from the round before.
    ExpandToRGBA(image.rgb.data(), image.width, image.height, 3, level.data());
    int w = image.width, h = image.height;
    for (;;) {
      squish::CompressImage(level.data(), w, h, blocks.data(), squish::kDxt1 | squish::kColourRangeFit);
      // The test follows the compression so that the 1 x 1 level is included. 2048 x 1024 gives 12
      // levels, with the height held at 1 once it gets there.
      if (w == 1 && h == 1) break;
      HalveImage(w, h, level.data(), next.data());
      w = std::max(1, w / 2);
      h = std::max(1, h / 2);
      level.swap(next);
    }
    benchmark::DoNotOptimize(blocks.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double bytes = double(image.rgb.size()) * double(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  g_squishRate[image.width >= 2048 ? 0 : 1] = bytes / 1e6 / seconds;
}

void SaveCpu(benchmark::State& state) { Save(state, false); }
void SaveGpu(benchmark::State& state) { Save(state, true); }

// Reads the file the last Save left behind, so a Save must have run first, in this process or an
// earlier one. The rate counts the bytes ReadDDS returns, not the source pixels.
void ReadTexture(benchmark::State& state) {
  SimpleSkyvane* display = Display();
  const std::string path = kFolder + "/bench.ddt";
  GCTexture record;
  record.filePath = String::FromUtf8(path);
  double bytes = 0;
  for (auto _ : state) {
    record.slotFlags[0] = 0;
    bytes += SimpleSkyvane::ReadDDS(display, &record, 0);
  }
  GCTexture::Release(&record);
  state.SetBytesProcessed(int64_t(bytes));
}

void FreadTexture(benchmark::State& state) {
  const std::string path = kFolder + "/bench.ddt";
  std::vector<char> buffer(size_t(std::filesystem::file_size(path)));
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
    std::fclose(f);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(buffer.size()) * state.iterations());
}

}  // namespace

// Benchmarks run in the order they are registered. SquishChain goes first so Save finds its rates,
// and the readers go last, on the file written by SaveGpu at 1024.
BENCHMARK(SquishChain)->Arg(2048)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveCpu)->Arg(2048)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveGpu)->Arg(2048)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadTexture)->Unit(benchmark::kMicrosecond);
BENCHMARK(FreadTexture)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
