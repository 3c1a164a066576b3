/*
 * Packs tile buffers into checksummed payloads, stores them as tile files, and reverses both
 * steps. A write runs from WriteTileFile through CompressTile to WriteOutputFile, which ends in
 * the data writer or in a temporary file and a rename. A read loads the file into fileBytes_,
 * settles whether the payload is raw or coded, and sends coded ones to UncompressTile, which
 * follows the method named in the header. SetDataSet should come before tile work, because the
 * version decides whether files carry a lead word and the data type decides whether lossy forms
 * are allowed. Failures leave a code in status_, which later successes do not clear.
 */
#include "platform/orbicon/DataLibrary.h"

#include <squish.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>

#include "platform/orbicon/DataSet.h"

namespace {

// Two magic bytes, the method, a reserved byte and three 32-bit words: 2 + 1 + 1 + 12 = 16.
constexpr int kHeaderSize = 16;
// The largest tile the codec decodes (a 4096 x 4096 texture).
constexpr int kMaxDecodedSize = 64 << 20;

// Numbers are stored byte by byte, low byte first, so payloads are the same on every host and p
// needs no alignment. Bits above the low 16 are dropped.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Looks at which byte of the value 1 comes first in memory; memcpy avoids any aliasing trouble.
bool IsLittleEndianHost() {
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// The side of a square texture of 32-bit pixels with an even side, 0 when the
// buffer is not one.
int TextureSide(int size) {
  // The smallest texture is 2 x 2 pixels, 16 bytes. For example 262144 bytes are 65536 pixels,
  // side 256, while a 257 x 257 elevation tile of 4-byte samples has an odd side and gives 0. A
  // side must also fit the 16-bit fields of the payload.
  if (size < 16 || size % 4 != 0) return 0;
  const int pixels = size / 4;
  const int n = static_cast<int>(std::lround(std::sqrt(double(pixels))));
  if (n * n != pixels || n % 2 != 0 || n > 65535) return 0;
  return n;
}

// ---- JPEG through libjpeg-turbo, with errors turned into a longjmp ----
struct JpegError {
  // Has to stay the first member: libjpeg only knows the jpeg_error_mgr, and JpegErrorExit casts
  // its address back to the whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// libjpeg requires that error_exit does not return. The jump lands at the setjmp of JpegEncode or
// JpegDecode, whichever set up this error block.
void JpegErrorExit(j_common_ptr info) {
  JpegError* err = reinterpret_cast<JpegError*>(info->err);
  longjmp(err->jump, 1);
}
// Warnings and trace messages arrive here and are dropped, so nothing is printed and the codec
// carries on after a warning.
void JpegSilence(j_common_ptr, int) {}

bool JpegEncode(const uint8_t* rgba, int w, int h, int quality, std::vector<uint8_t>& out) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegSilence;
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  // Gives 0 on the direct pass and 1 when JpegErrorExit jumps back, so a libjpeg error in the
  // calls below ends in a false return.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &memSize);
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = 4;
  // Input pixels are 4 bytes wide, but the fourth is skipped as padding. CompressTile therefore
  // stores alpha separately.
  cinfo.in_color_space = JCS_EXT_RGBX;
  // The defaults depend on in_color_space, so this follows the input description, and the quality
  // comes after it because the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which moves this pointer one row on. Rows keep
    // the order they have in the buffer.
    JSAMPROW row = const_cast<JSAMPROW>(rgba + size_t(cinfo.next_scanline) * size_t(w) * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // mem and memSize are final only after jpeg_finish_compress. libjpeg allocates that buffer but
  // leaves it to the caller, hence the copy and the free.
  out.assign(mem, mem + memSize);
  jpeg_destroy_compress(&cinfo);
  free(mem);
  return true;
}

// Decodes into rgba (w x h x 4), leaving byte 3 of each pixel alone.
bool JpegDecode(const uint8_t* data, size_t size, int w, int h, uint8_t* rgba) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegSilence;
  std::vector<uint8_t> line;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  // The image must have exactly the size the payload announced, since rgba was sized from that and
  // a larger image would be written past its end.
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || int(cinfo.image_width) != w ||
      int(cinfo.image_height) != h) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Must be set after the header is read, which picks a default, and before decompression starts.
  // Three-byte output is why rows pass through line and are spread to four-byte pixels below.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  line.resize(size_t(w) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = int(cinfo.output_scanline);
    JSAMPROW row = line.data();
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    uint8_t* dst = rgba + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x) {
      dst[4 * x] = line[3 * x];
      dst[4 * x + 1] = line[3 * x + 1];
      dst[4 * x + 2] = line[3 * x + 2];
    }
  }
  const bool complete = cinfo.output_scanline == cinfo.output_height;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return complete;
}

bool ZlibCompress(const uint8_t* src, size_t size, std::vector<uint8_t>& out, int level) {
  // bound goes in as the worst-case capacity and comes back as the real length, to which out is
  // then cut.
  uLongf bound = compressBound(uLong(size));
  out.resize(bound);
  if (compress2(out.data(), &bound, src, uLong(size), level) != Z_OK) return false;
  out.resize(bound);
  return true;
}

// Inflates exactly expected bytes; false on any damage or a length mismatch.
bool ZlibUncompress(const uint8_t* src, size_t size, uint8_t* dst, size_t expected) {
  uLongf outLen = uLongf(expected);
  uLong inLen = uLong(size);
  // uncompress2 also reports how many input bytes it used. Comparing that with size refuses extra
  // bytes after the end of the stream, which a plain output check would let through.
  const int rc = uncompress2(dst, &outLen, src, &inLen);
  return rc == Z_OK && outLen == expected && inLen == size;
}

}  // namespace

// ---------------------------------------------------------------- Tile

Tile::Tile(vozDataSet* dataSet, TileOwner* owner, int face, int level, int row, int col)
    : dataSet_(dataSet), owner_(owner), face_(face), level_(level), row_(row), col_(col) {}

Tile::~Tile() = default;

// Without a data set the answer is -1, which matches none of the data types tested in this code.
int Tile::GetDataType() const { return dataSet_ ? dataSet_->GetDataType() : -1; }

void Tile::SetData(const void* data, int size) {
  // One counter serves all nodes, and being atomic it gives distinct numbers to concurrent calls.
  // Even a call that empties the node takes a new number; 0 means SetData has not run yet.
  static std::atomic<uint64_t> serials{0};
  serial_ = ++serials;
  if (!data || size <= 0) {
    data_.clear();
    return;
  }
  data_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

bool Tile::HoldsFeatures(vozDataSet* dataSet) {
  if (!dataSet) return false;
  const int type = dataSet->GetDataType();
  return type >= 2 && type <= 5;
}

int Tile::SampleWidth(vozDataSet* dataSet) {
  // Without a data set, samples count as 32-bit words. Feature types and unknown types fall
  // through to 1, which SwapSamples treats as nothing to do.
  if (!dataSet) return 4;
  const int type = dataSet->GetDataType();
  const int format = dataSet->GetDataFormat();
  if (type == 1) return format == 6 ? 2 : 4;
  if (type == 0 || type == 6) return format == 2 ? 2 : 4;
  return 1;
}

namespace {
// Reverses the bytes of each sample in place: for width 4, byte 0 trades with 3 and 1 with 2.
// Bytes left over after the last whole sample stay as they are.
void SwapSamples(void* buffer, int size, int width) {
  if (!buffer || size <= 0 || width < 2 || IsLittleEndianHost()) return;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  const int count = size / width;
  for (int i = 0; i < count; ++i, p += width) {
    for (int a = 0, b = width - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
  }
}
}  // namespace

// Reversing bytes is its own inverse, so both directions share one routine.
void Tile::SwapTileNL(void* buffer, int size, vozDataSet* dataSet) { SwapSamples(buffer, size, SampleWidth(dataSet)); }
void Tile::SwapTileLN(void* buffer, int size, vozDataSet* dataSet) { SwapSamples(buffer, size, SampleWidth(dataSet)); }

// ---------------------------------------------------------------- DataLibrary

DataLibrary::DataLibrary() = default;
DataLibrary::~DataLibrary() = default;

int DataLibrary::GetStatus() const { return status_; }
void DataLibrary::ResetStatus() { status_ = kCodecOk; }
// Forgets the data set, the writer and the status, and gives up both buffers, so a pointer
// ReadTileFile returned into decoded_ is no longer valid. Version, quality, the 5-5-5-1 switch and
// the growth count stay.
void DataLibrary::Reset() {
  status_ = kCodecOk;
  dataSet_ = nullptr;
  writer_ = nullptr;
  decoded_.clear();
  decoded_.shrink_to_fit();
  fileBytes_.clear();
  fileBytes_.shrink_to_fit();
}
// Takes copies of the version and quality, so later changes in the data set reach the codec only
// through DataSetChanged. Passing null detaches the data set but keeps the last version and
// quality. The pointer is not owned.
void DataLibrary::SetDataSet(vozDataSet* dataSet) {
  dataSet_ = dataSet;
  if (dataSet) {
    version_ = dataSet->GetVersion();
    PutCompressionQuality(dataSet->GetCompressionQuality());
  }
}
void DataLibrary::DataSetChanged(vozDataSet* dataSet) {
  // Notices about a data set other than the current one are ignored; for the current one its
  // settings are copied again.
  if (dataSet && dataSet == dataSet_) SetDataSet(dataSet);
}
void DataLibrary::TextureTableGrew(vozDataSet* dataSet) {
  if (dataSet != nullptr) ++textureTableGrowths_;
}

// Returns false so that callers can set the status and leave in one statement. Success does not
// reset the code, so call ResetStatus first when the status of a single operation matters.
bool DataLibrary::Fail(int status) {
  status_ = status;
  return false;
}

int DataLibrary::MaxCompressedSize(int rawSize) {
  if (rawSize < 0) return 0;
  // zlib's bound, the header, and room for a JPEG that grew (quality 100 on
  // noise) plus the alpha plane.
  return int(compressBound(uLong(rawSize))) + rawSize / 2 + kHeaderSize + 1024;
}

// *size is the input length on entry and changes only on success. Coded output is built completely
// in body first, so dst is untouched when a coded tile fails.
bool DataLibrary::CompressTile(const void* src, void* dst, int* size, int capacity, int type) {
  if (!size || *size < 0 || !dst || capacity < 0 || (*size > 0 && !src)) return Fail(kCodecBadArgument);
  const int rawSize = *size;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  // Raw bytes are copied with no header. The 4-byte rule ignores the type, and UncompressTile
  // applies the same rule, so both must change together.
  if (type == kCompressionRaw || rawSize == 4) {
    if (capacity < rawSize) return Fail(kCodecTooSmall);
    if (rawSize) std::memcpy(dst, src, size_t(rawSize));
    return true;
  }
  if (type != kCompressionLossless && type != kCompressionLossy && type != kCompressionGpu)
    return Fail(kCodecBadArgument);

  // Lossy and GPU-ready forms are for pixels: elevation and feature tiles
  // are kept exactly, whatever the shape of their buffer.
  const bool notPixels = dataSet_ && (dataSet_->GetDataType() == 1 || Tile::HoldsFeatures(dataSet_));
  const int side = notPixels ? 0 : TextureSide(rawSize);
  // A buffer that cannot be treated as pixels falls back to zlib. The method really used goes into
  // the header, so the decoder does not depend on the type requested.
  int method = (side > 0) ? type : kCompressionLossless;
  std::vector<uint8_t> body;
  if (method == kCompressionLossless) {
    if (!ZlibCompress(in, size_t(rawSize), body, 6)) return Fail(kCodecLibraryError);
  } else if (method == kCompressionLossy) {
    const size_t pixels = size_t(side) * size_t(side);
    // The JPEG carries no alpha, so the cheapest exact form is picked: all 255 gives mode 0, all
    // 128 gives mode 1 with the byte 128, and mixed values give mode 2 with a plane.
    uint8_t alpha0 = in[3];
    bool uniformAlpha = true;
    for (size_t i = 1; i < pixels && uniformAlpha; ++i) uniformAlpha = in[4 * i + 3] == alpha0;
    std::vector<uint8_t> jpeg;
    if (!JpegEncode(in, side, side, quality_, jpeg)) return Fail(kCodecLibraryError);
    body.resize(12);
    Put16(&body[0], uint32_t(side));
    Put16(&body[2], uint32_t(side));
    body[4] = uniformAlpha ? (alpha0 == 255 ? 0 : 1) : 2;
    body[5] = alpha0;
    Put16(&body[6], 0);
    // The decoder needs this length to find where the JPEG ends and the alpha plane begins.
    Put32(&body[8], uint32_t(jpeg.size()));
    body.insert(body.end(), jpeg.begin(), jpeg.end());
    if (!uniformAlpha) {
      std::vector<uint8_t> plane(pixels), packed;
      for (size_t i = 0; i < pixels; ++i) plane[i] = in[4 * i + 3];
      if (!ZlibCompress(plane.data(), plane.size(), packed, 6)) return Fail(kCodecLibraryError);
      body.insert(body.end(), packed.begin(), packed.end());
    }
  } else {  // DXT
    const size_t pixels = size_t(side) * size_t(side);
    // A single alpha other than 255 selects DXT5, which doubles the block size. A 256 x 256 tile
    // has 64 x 64 blocks: 32768 bytes as DXT1 or 65536 as DXT5.
    bool opaque = true;
    for (size_t i = 0; i < pixels && opaque; ++i) opaque = in[4 * i + 3] == 255;
    const int flags = (opaque ? squish::kDxt1 : squish::kDxt5) | squish::kColourRangeFit;
    const int blockBytes = squish::GetStorageRequirements(side, side, flags);
    // The blocks follow an 8-byte prefix, and the zero fill supplies its three reserved bytes.
    body.assign(size_t(8 + blockBytes), 0);
    Put16(&body[0], uint32_t(side));
    Put16(&body[2], uint32_t(side));
    body[4] = opaque ? 1 : 5;
    squish::CompressImage(in, side, side, body.data() + 8, flags);
  }
  const size_t total = kHeaderSize + body.size();
  // Checked before the first byte is written, so a small dst keeps its contents.
  if (total > size_t(capacity)) return Fail(kCodecTooSmall);
  uint8_t* out = static_cast<uint8_t*>(dst);
  out[0] = 'O';
  out[1] = 'B';
  out[2] = uint8_t(method);
  out[3] = 0;
  Put32(out + 4, uint32_t(rawSize));
  Put32(out + 8, uint32_t(body.size()));
  // The checksum covers the body alone; the header fields are checked by their own rules in
  // DecodedSizeOf.
  Put32(out + 12, uint32_t(crc32(0L, body.data(), uInt(body.size()))));
  std::memcpy(out + kHeaderSize, body.data(), body.size());
  *size = int(total);
  return true;
}

int DataLibrary::DecodedSizeOf(const void* payload, int size) {
  const uint8_t* p = static_cast<const uint8_t*>(payload);
  if (!p || size < kHeaderSize || p[0] != 'O' || p[1] != 'B') return -1;
  // The length must match exactly, so a shortened payload and one with bytes appended are both
  // refused.
  if (Get32(p + 8) != uint32_t(size - kHeaderSize)) return -1;
  // Compared as unsigned before the cast, so a value above the int range is rejected instead of
  // turning negative.
  const uint32_t raw = Get32(p + 4);
  if (raw > uint32_t(kMaxDecodedSize)) return -1;
  // A damaged body is refused before anything is allocated for it.
  if (Get32(p + 12) != uint32_t(crc32(0L, p + kHeaderSize, uInt(size - kHeaderSize)))) return -1;
  return int(raw);
}

bool DataLibrary::GetGpuBlocks(const void* payload, int size, int* dxtKind, int* width, int* height,
                               const uint8_t** blocks, int* blockBytes) {
  const uint8_t* p = static_cast<const uint8_t*>(payload);
  // DecodedSizeOf comes first because it also covers null and short input, which makes reading
  // p[2] possible. The last test makes sure that the 8-byte prefix is there.
  if (DecodedSizeOf(payload, size) < 0 || p[2] != kCompressionGpu || size < kHeaderSize + 8) return false;
  const uint8_t* body = p + kHeaderSize;
  const int w = int(Get16(body)), h = int(Get16(body + 2)), kind = body[4];
  const int flags = kind == 1 ? squish::kDxt1 : squish::kDxt5;
  const int need = squish::GetStorageRequirements(w, h, flags);
  // An unknown kind was sized as DXT5 above but is refused here. A 256 x 256 DXT1 payload must be
  // 16 + 8 + 32768 = 32792 bytes long.
  if ((kind != 1 && kind != 5) || need != size - kHeaderSize - 8) return false;
  if (dxtKind) *dxtKind = kind;
  if (width) *width = w;
  if (height) *height = h;
  // Points into the caller's payload, with no copy, so it lasts only as long as that buffer.
  // Outputs are optional and are written only after all checks have passed.
  if (blocks) *blocks = body + 8;
  if (blockBytes) *blockBytes = need;
  return true;
}

// *size changes only on success, but dst may already hold part of a tile when a later step fails.
bool DataLibrary::UncompressTile(const void* src, void* dst, int* size, int capacity, int type) {
  if (!size || *size < 0 || !dst || capacity < 0 || (*size > 0 && !src)) return Fail(kCodecBadArgument);
  const int inSize = *size;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  if (type == kCompressionRaw || inSize == 4) {
    if (capacity < inSize) return Fail(kCodecTooSmall);
    if (inSize) std::memcpy(dst, src, size_t(inSize));
    return true;
  }
  if (type != kCompressionLossless && type != kCompressionLossy && type != kCompressionGpu)
    return Fail(kCodecBadArgument);
  const int raw = DecodedSizeOf(src, inSize);
  if (raw < 0) return Fail(kCodecCorrupt);
  const uint8_t* body = in + kHeaderSize;
  const size_t bodySize = size_t(inSize - kHeaderSize);
  if (Get32(in + 12) != uint32_t(crc32(0L, body, uInt(bodySize)))) return Fail(kCodecCorrupt);
  // Only texture-shaped results are converted. A 262144-byte tile then needs just 131072 bytes in
  // dst, and the capacity check uses that smaller size.
  const bool convert = to5551_ && TextureSide(raw) > 0;
  const int outSize = convert ? raw / 2 : raw;
  if (capacity < outSize) return Fail(kCodecTooSmall);
  uint8_t* out = static_cast<uint8_t*>(dst);
  // A 5-5-5-1 result is smaller than the decoded pixels: decode aside.
  std::vector<uint8_t> aside;
  uint8_t* target = out;
  if (convert) {
    aside.resize(size_t(raw));
    target = aside.data();
  }
  // Follows the stored method, not the type argument: a tile written as type 10 may hold a zlib
  // body.
  const int method = in[2];
  if (method == kCompressionLossless) {
    if (!ZlibUncompress(body, bodySize, target, size_t(raw))) return Fail(kCodecCorrupt);
  } else if (method == kCompressionLossy) {
    if (bodySize < 12) return Fail(kCodecCorrupt);
    const int w = int(Get16(body)), h = int(Get16(body + 2));
    const int alphaMode = body[4];
    const uint32_t jpegLen = Get32(body + 8);
    // Tying w x h x 4 to the announced size keeps JpegDecode inside target, and the limit on
    // jpegLen keeps the alpha length below from wrapping under zero.
    if (w <= 0 || w != h || size_t(w) * size_t(h) * 4 != size_t(raw) || jpegLen > bodySize - 12 || alphaMode > 2)
      return Fail(kCodecCorrupt);
    const size_t pixels = size_t(w) * size_t(h);
    if (!JpegDecode(body + 12, jpegLen, w, h, target)) return Fail(kCodecCorrupt);
    const uint8_t* alphaData = body + 12 + jpegLen;
    const size_t alphaLen = bodySize - 12 - jpegLen;
    // JpegDecode leaves byte 3 of each pixel alone, so every mode has to fill it. Only mode 2 may
    // have bytes after the JPEG.
    if (alphaMode == 2) {
      std::vector<uint8_t> plane(pixels);
      if (!ZlibUncompress(alphaData, alphaLen, plane.data(), pixels)) return Fail(kCodecCorrupt);
      for (size_t i = 0; i < pixels; ++i) target[4 * i + 3] = plane[i];
    } else {
      if (alphaLen != 0) return Fail(kCodecCorrupt);
      const uint8_t a = alphaMode == 0 ? 255 : body[5];
      for (size_t i = 0; i < pixels; ++i) target[4 * i + 3] = a;
    }
  } else if (method == kCompressionGpu) {
    int kind = 0, w = 0, h = 0, blockBytes = 0;
    const uint8_t* blocks = nullptr;
    // Besides the block checks, the sides must give the announced decoded size, because squish
    // writes w x h x 4 bytes to target.
    if (!GetGpuBlocks(src, inSize, &kind, &w, &h, &blocks, &blockBytes) ||
        size_t(w) * size_t(h) * 4 != size_t(raw))
      return Fail(kCodecCorrupt);
    squish::DecompressImage(target, w, h, blocks, kind == 1 ? squish::kDxt1 : squish::kDxt5);
  } else {
    return Fail(kCodecCorrupt);
  }
  if (convert) {
    // The conversion packs the words into the first half of aside, and only that half is copied
    // out.
    ConvertTo5551(target, raw / 4);
    std::memcpy(out, target, size_t(outSize));
  }
  *size = outSize;
  return true;
}

void DataLibrary::ConvertTo5551(void* pixels, int pixelCount) {
  uint8_t* p = static_cast<uint8_t*>(pixels);
  auto channel = [](uint8_t c) {
    const float scaled = float(c) * 31.0f / 255.0f;
    // Scales 0..255 to 0..31 and rounds to nearest: 128 gives 15.56, which becomes 16.
    return uint16_t(double(scaled) + 0.5);
  };
  for (int i = 0; i < pixelCount; ++i) {
    const uint8_t* px = p + 4 * size_t(i);
    // Red takes the top five bits, then green, then blue, with alpha in bit 0, set from 128
    // upwards. Opaque red becomes 31 << 11 | 1 = 0xF801, stored as the bytes 01 F8.
    const uint16_t word = uint16_t((channel(px[0]) << 11) | (channel(px[1]) << 6) | (channel(px[2]) << 1) |
                                   (px[3] >> 7));
    // Words are written at half the offset, so no unread pixel is overwritten.
    p[2 * size_t(i)] = uint8_t(word);
    p[2 * size_t(i) + 1] = uint8_t(word >> 8);
  }
}

bool DataLibrary::ReadTileFile(const char16_t* path, void** data, int* size, int compressionType, bool) {
  if (!path || !data || !size) return Fail(kCodecBadArgument);
  // The limit of 256 MiB also keeps the file size within an int for the cast below.
  if (!orbicon::ReadWholeFile(orbicon::PathToUtf8(path), fileBytes_, size_t(1) << 28)) return Fail(kCodecIoError);
  const uint8_t* payload = fileBytes_.data();
  int payloadSize = int(fileBytes_.size());
  bool raw = compressionType == kCompressionRaw;
  if (compressionType == kCompressionLossless && version_ > 4) {
    if (payloadSize < 4) return Fail(kCodecCorrupt);
    // Equality with the remaining length is the raw test: a file of 4 + 262144 bytes whose lead is
    // 262144 holds raw samples, while a shorter payload is taken as coded.
    const int32_t lead = int32_t(Get32(payload));
    payload += 4;
    payloadSize -= 4;
    // A lead word equal to the payload length marks a raw payload, unless the
    // payload is a codec payload (its header and CRC hold) of that decoded
    // size: a compressed tile exactly as long as the raw one.
    if (lead == payloadSize && DecodedSizeOf(payload, payloadSize) != lead) raw = true;
  }
  // A feature tile (its own lead word, the payload length, and the magic) is
  // handed over as it is; the bytes of other tiles may spell the magic by
  // chance, and a feature payload stored again without its lead word may
  // hold it at offset 4.
  if (Tile::HoldsFeatures(dataSet_) && payloadSize >= 8 && Get32(payload) == uint32_t(payloadSize - 4) &&
      std::memcmp(payload + 4, "OVT1", 4) == 0) {
    // Drops the tile's own lead word so the result starts at the magic. A payload of 104 bytes
    // with 100 in its first word yields 100 bytes.
    payload += 4;
    payloadSize -= 4;
    raw = true;
  }
  // Mirrors the 4-byte rule of CompressTile, which stores such a tile without a header.
  if (payloadSize == 4) raw = true;
  // An empty file read as type 0 succeeds with size 0; under a coded type it has no header and
  // counts as corrupt.
  int needed = raw ? payloadSize : DecodedSizeOf(payload, payloadSize);
  if (needed < 0) return Fail(kCodecCorrupt);
  // Only coded tiles are halved here. A raw tile is copied at full size and converted in place, so
  // its target needs room for all the pixels.
  if (!raw && to5551_ && TextureSide(needed) > 0) needed /= 2;
  void* target = *data;
  if (!target || *size < needed) {
    // At least one byte is kept so that target is not null, which UncompressTile would refuse even
    // for an empty result.
    decoded_.resize(size_t(needed > 0 ? needed : 1));
    target = decoded_.data();
  }
  // Goes in as the stored length and comes out as the decoded one. The caller's *data and *size
  // are updated only when decoding succeeds.
  int n = payloadSize;
  if (raw) {
    if (n) std::memcpy(target, payload, size_t(n));
    if (to5551_ && TextureSide(n) > 0) {
      ConvertTo5551(target, n / 4);
      n /= 2;
    }
  } else if (!UncompressTile(payload, target, &n, needed, compressionType == kCompressionRaw ? kCompressionLossless
                                                                                              : compressionType)) {
    return false;
  }
  *data = target;
  *size = n;
  return true;
}

bool DataLibrary::WriteTileFile(const char16_t* path, const void* buffer, int size, int compressionType, bool) {
  if (!path || size < 0 || (size > 0 && !buffer)) return Fail(kCodecBadArgument);
  std::vector<uint8_t> out;
  // The same condition as in ReadTileFile. A file has to be read with a version on the same side
  // of 4 as when it was written, or the lead word is misread.
  const bool lead = compressionType == kCompressionLossless && version_ > 4;
  const int head = lead ? 4 : 0;
  if (compressionType == kCompressionRaw || size == 4) {
    out.resize(size_t(head + size));
    if (size) std::memcpy(out.data() + head, buffer, size_t(size));
  } else {
    // Sized for the worst case behind the space for the lead word, then cut to the encoded length.
    const int cap = MaxCompressedSize(size);
    out.resize(size_t(head + cap));
    int n = size;
    if (!CompressTile(buffer, out.data() + head, &n, cap, compressionType)) return false;
    out.resize(size_t(head + n));
  }
  // Holds the size before encoding, not the payload length. A uniform 4-byte tile becomes 8 bytes:
  // the number 4, then the pixel, which the reader recognises as raw.
  if (lead) Put32(out.data(), uint32_t(size));
  return WriteOutputFile(path, out.data(), int(out.size()));
}

bool DataLibrary::OpenOutputFile(const char16_t* path) { return WriteOutputFile(path, nullptr, 0); }

bool DataLibrary::WriteOutputFile(const char16_t* path, const void* bytes, int size) {
  if (!path || size < 0 || (size > 0 && !bytes)) return Fail(kCodecBadArgument);
  // A writer takes precedence and receives the UTF-16 path unchanged; nothing is written to disk
  // here in that case.
  if (writer_) return writer_->Write(path, bytes, size) ? true : Fail(kCodecIoError);
  return orbicon::WriteFileAtomically(orbicon::PathToUtf8(path), bytes, size_t(size)) ? true : Fail(kCodecIoError);
}

// ---------------------------------------------------------------- files

namespace orbicon {

std::string PathToUtf8(const char16_t* path) {
  std::string out;
  if (!path) return out;
  for (const char16_t* p = path; *p; ++p) {
    uint32_t c = *p;
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. Looking at p[1] stays inside the string, since at worst it is the terminator.
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(p[1]) - 0xDC00);
      ++p;
    }
    if (c == '\\') c = '/';
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // Each further byte carries six bits. U+00E9 becomes C3 A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes) {
  out.clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = true;
  uint8_t chunk[65536];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n) {
      // Counted while reading, so the limit needs no file size beforehand. A file of exactly
      // maxBytes passes; on failure out may hold the part already read.
      if (out.size() + n > maxBytes) {
        ok = false;
        break;
      }
      out.insert(out.end(), chunk, chunk + n);
    }
    // A short read means the end or an error, and ferror tells them apart. A file that is an exact
    // multiple of the chunk ends with a read of 0 bytes.
    if (n < sizeof chunk) {
      ok = !std::ferror(f);
      break;
    }
  }
  std::fclose(f);
  return ok;
}

bool WriteFileAtomically(const std::string& path, const void* bytes, size_t size) {
  static std::atomic<unsigned> counter{0};
  // Process, thread and counter keep concurrent writers of one path on separate temporary files.
  // Staying in the same folder lets rename replace the target in one step, so readers find the old
  // file or the new one.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" +
                          std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000) + "_" +
                          std::to_string(counter.fetch_add(1));
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || std::fwrite(bytes, 1, size, f) == size;
  // Buffered data may fail only at flush or close, so both results count. The calls stand left of
  // && so the file is closed even after an earlier failure.
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

std::u16string TilePath(const char16_t* dataPath, int face, int level, int row, int col) {
  char tail[80];
  // Face 2, level 5, row 10, column 255 gives /T2/L05/R0000000a/C000000ff. The text is plain
  // ASCII, so it can be widened one character at a time.
  std::snprintf(tail, sizeof tail, "/T%d/L%02d/R%08x/C%08x", face, level, unsigned(row), unsigned(col));
  std::u16string out = dataPath ? std::u16string(dataPath) : std::u16string();
  for (const char* p = tail; *p; ++p) out += char16_t(*p);
  return out;
}

// Creates parents first, since mkdir makes one level at a time. The folder dataPath itself must
// exist, and the name formats must match TilePath.
bool MakeTileFolders(const char16_t* dataPath, int face, int level, int row) {
  const std::string base = PathToUtf8(dataPath);
  char part[64];
  std::string path = base;
  std::snprintf(part, sizeof part, "/T%d", face);
  path += part;
  // An existing folder counts as success, so several writers can prepare the same row at once.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  std::snprintf(part, sizeof part, "/L%02d", level);
  path += part;
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  std::snprintf(part, sizeof part, "/R%08x", unsigned(row));
  path += part;
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return true;
}

}  // namespace orbicon
