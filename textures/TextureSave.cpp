// The display's texture conversion: raw or JPEG pixels of a texture record
// into the texture file its path names.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "display/SimpleSkyvane.h"
#include "framework/GlExtensions.h"
#include "framework/SettingsKey.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/opengl/GL.h"
#include "textures/Dxt1Mipmaps.h"
#include "textures/GCTexture.h"
#include "textures/MipmapFit.h"
#include "textures/TextureFile.h"
#include "textures/TextureLevelTable.h"
#include "textures/TextureMessages.h"
#include "tilecache/PixelHelpers.h"

namespace {

constexpr char16_t kMipmapOutputValue[] = u"MLT Cooker: enable mipmap texture output";

IImageCodec* NewImageCodec() {
  IImageCodec* codec = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                                reinterpret_cast<void**>(&codec))))
    return nullptr;
  return codec;
}


bool MipmapOutputOn() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS) return false;
  DWORD value = 0;
  const bool on = velmar::ReadRegistryDword(key, kMipmapOutputValue, &value) && value != 0;
  RegCloseKey(key);
  return on;
}

// Keeps the dot: art/Brick.DDT gives .ddt. A dot in a folder name does not count, so my.art/brick
// gives an empty string.
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  // tolower takes the value of an unsigned char; a negative char, as in UTF-8 names, would be
  // undefined.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The extended form straight from a level table (levels smallest first).
int64_t WriteLevelTable(const std::string& path, bool cooking, const TextureLevelTable& table, uint32_t key) {
  const uint32_t fourcc = texfile::FourCCOfFormat(table.internalFormat);
  // Refused before the file is opened, so an empty or inconsistent table leaves an existing file
  // alone.
  if (fourcc == 0 || !table.LevelsFit()) return 0;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  uint8_t header[texfile::kExtendedHeaderBytes];
  // Channel field 4 makes a "DXT1" file with the "DDT " magic read back as the format with alpha.
  texfile::FillExtendedHeader(header, table.width, table.height, fourcc, 4, table.lastLevel, key);
  const uint32_t magic = cooking ? texfile::kMagicDds : texfile::kMagicDdt;
  bool ok = std::fwrite(&magic, 4, 1, file) == 1 && std::fwrite(header, sizeof header, 1, file) == 1;
  int64_t written = 0;
  for (int level = table.lastLevel; ok && level >= 0; --level) {
    const size_t size = static_cast<size_t>(table.levelSize[level]);
    ok = std::fwrite(table.data + table.levelOffset[level], 1, size, file) == size;
    written += table.levelSize[level];
  }
  // Buffered bytes may fail to reach the disk as late as here, and the partial file is then
  // removed as after a short write.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::remove(path.c_str());
    return 0;
  }
  return written;
}

// One JPEG per level into <folder>/<base>_mipmaps/<base>_<n>.jpg.
void WriteDebugMipmaps(SimpleSkyvane* display, const GCTexture* record, const uint8_t* source, int fittedWidth,
                       int fittedHeight, int levels) {
  // Works in the same buffers as WriteDDS, so the primary one must end up holding the raw source
  // again for the standard form. The fitted sides and the level count come from the caller, so the
  // pictures match the levels meant for the texture file.
  TextureWorkBuffers& buffers = display->textureWork;
  const int width = static_cast<int>(record->width), height = static_cast<int>(record->height);
  const int channels = static_cast<int>(record->channels);
  const int64_t sourceBytes = int64_t(width) * height * channels;
  // Room for the source as RGBA and for the fitted level, whichever side is longer.
  const int64_t rgbaBytes = int64_t(std::max(width, fittedWidth)) * std::max(height, fittedHeight) * 4;
  IImageCodec* codec = NewImageCodec();
  if (!codec) return;
  const auto reserve = [&](int index, int64_t bytes) {
    if (buffers.Reserve(index, bytes)) return true;
    ReportTextureMessage("SimpleSkyvane::WriteDDS: FAILED to allocate/extend pixel buffer[%d]!", static_cast<int>(bytes));
    return false;
  };
  // The source moves aside: the levels are made in the primary buffer.
  if (!reserve(TextureWorkBuffers::kSource, sourceBytes) || !reserve(TextureWorkBuffers::kSecondary, rgbaBytes)) {
    codec->Release();
    return;
  }
  uint8_t* kept = buffers.data[TextureWorkBuffers::kSource];
  // source may be the primary buffer itself, so the copy has to be made before that buffer is
  // reserved again and overwritten.
  std::memmove(kept, source, static_cast<size_t>(sourceBytes));
  if (!reserve(TextureWorkBuffers::kPrimary, rgbaBytes)) {
    codec->Release();
    return;
  }
  uint8_t* primary = buffers.data[TextureWorkBuffers::kPrimary];
  uint8_t* secondary = buffers.data[TextureWorkBuffers::kSecondary];
  const std::string path = record->filePath.ToUtf8();
  const size_t slash = path.find_last_of('/');
  const std::string folderOf = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The name ends at its first dot: wall.big.dds gives the folder wall_mipmaps and pictures
  // wall_0.jpg, wall_1.jpg and so on.
  const std::string base = name.substr(0, name.find('.'));
  const std::string folder = folderOf + base + "_mipmaps";
  // A folder already there makes mkdir fail, which is ignored; a folder that could not be made
  // shows up when the pictures are opened.
  mkdir(folder.c_str(), 0777);
  int w = fittedWidth, h = fittedHeight;
  for (int level = 0; level < levels; ++level) {
    if (level == 0) {
      if (channels < 4)
        ExpandToRGBA(kept, width, height, channels, secondary);
      else
        std::memcpy(secondary, kept, static_cast<size_t>(sourceBytes));
      if (width != w || height != h)
        ResampleImage(width, height, w, h, secondary, primary);
      else
        std::memcpy(primary, secondary, size_t(w) * h * 4);
    } else {
      // The halving reads the previous level from the secondary buffer, so w and h must still be
      // its sides here. They shrink afterwards and stop at 1: 5 x 1 becomes 2 x 1.
      HalveImage(w, h, secondary, primary);
      w = std::max(1, w / 2);
      h = std::max(1, h / 2);
    }
    std::memcpy(secondary, primary, size_t(w) * h * 4);
    LONG bytes = 0;
    BYTE* jpeg = nullptr;
    // A level that cannot be encoded is left out and the loop goes on. The codec's output is task
    // memory that has to be freed here.
    if (SUCCEEDED(codec->Encode(kImageEncodingJpeg, w, h, 4, primary, &bytes, &jpeg))) {
      const std::string file = folder + "/" + base + "_" + std::to_string(level) + ".jpg";
      FILE* out = std::fopen(file.c_str(), "wb+");
      if (out) {
        std::fwrite(jpeg, 1, static_cast<size_t>(bytes), out);
        std::fclose(out);
      } else {
        ReportTextureMessage("SimpleSkyvane::WriteDDS: ERROR: CANNOT OPEN: %s!", path.c_str());
      }
      CoTaskMemFree(jpeg);
    }
  }
  // The source goes back where the write expects it.
  std::memcpy(primary, kept, static_cast<size_t>(sourceBytes));
  codec->Release();
}

}  // namespace

// Turns the record's pixels, raw or JPEG, into the file its path names. JPEG data are decoded into
// the primary buffer first. With useGpu the levels come back as a table written by
// WriteLevelTable; otherwise a texture is made and WriteDDS does the writing. The result tells
// whether the writer counted any level bytes.
bool SimpleSkyvane::SaveTextureDDS(SimpleSkyvane* display, ServerGLContext* context, GCTexture* record, bool useGpu) {
  if (!display || !record) return false;
  const int channels = static_cast<int>(record->channels);
  const int width = static_cast<int>(record->width), height = static_cast<int>(record->height);
  if (channels < 1 || channels > 4 || width <= 0 || height <= 0 || !record->pixels) return false;
  static const GLenum kPixelFormats[4] = {GL_LUMINANCE, GL_LUMINANCE_ALPHA, GL_RGB, GL_RGBA};
  const GLenum pixelFormat = kPixelFormats[channels - 1];
  // The limit is 134217727 pixels: 8192 x 8192 passes, 16384 x 8192 is one too many. The decode
  // buffer below takes up to 16 bytes per pixel, which then stays within 31 bits.
  if (int64_t(width) * height > 0x7FFFFFFF / 16) return false;  // the RGBA work size stays in 32 bits
  const int64_t rawBytes = int64_t(width) * height * channels;
  const uint8_t* bytes = record->pixels;
  const bool jpeg =
      record->byteSize >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && bytes[3] == 0xE0;
  TextureWorkBuffers& buffers = display->textureWork;
  const uint8_t* source = bytes;
  bool sourceInPrimary = false;
  // Data shorter than the raw size are taken as JPEG whatever their first bytes, so raw pixels are
  // used directly only when the record holds enough of them: 256 x 256 x 3 needs 196608 bytes.
  if (jpeg || rawBytes > int64_t(record->byteSize)) {
    const int64_t need = rawBytes * 4;
    if (!buffers.Reserve(TextureWorkBuffers::kPrimary, need)) {
      ReportTextureMessage("SimpleSkyvane::SaveTextureDDS: FAILED to allocate/extend pixel buffer[%d]!",
                           static_cast<int>(need));
      return false;
    }
    if (record->compressionType < 1) record->compressionType = 3;
    IImageCodec* codec = NewImageCodec();
    const HRESULT hr = codec ? codec->Decode(kImageEncodingJpeg, width, height, channels,
                                             static_cast<LONG>(record->byteSize), bytes,
                                             buffers.data[TextureWorkBuffers::kPrimary])
                             : E_FAIL;
    if (codec) codec->Release();
    if (FAILED(hr)) return false;
    source = buffers.data[TextureWorkBuffers::kPrimary];
    sourceInPrimary = true;
  }

  ServerGLContext& gl = context ? *context : display->serverGLContext;
  if (!gl.EnsureCurrent()) return false;
  LoadGlExtensions();
  const bool cooking = AnswersCookingHost(display->GetControllingUnknown());
  const std::string path = record->filePath.ToUtf8();

  if (useGpu) {
    CheckGpuDxtEncoder();
    Dxt1TextureState state;
    TextureLevelTable table;
    CompressDxt1Mipmaps(&state, source, pixelFormat, width, height, &table);
    // The texture left in state is this method's to delete; the table frees its own data block on
    // return.
    if (state.texture) {
      GLuint name = state.texture;
      glDeleteTextures(1, &name);
    }
    return WriteLevelTable(path, cooking, table, record->key) > 0;
  }

  GLuint texture = 0;
  glGenTextures(1, &texture);
  // Stays bound through the write: in the extended form WriteDDS reads sizes, format and levels
  // from the bound texture.
  glBindTexture(GL_TEXTURE_2D, texture);
  const std::string ext = LowerExtension(path);
  uint32_t internalFormat = texfile::kRgba8;
  if (ext == ".dds" || ext == ".ddt")
    internalFormat = channels == 4 ? texfile::kDxt5 : texfile::kDxt1Rgb;
  else if (ext == ".555")
    internalFormat = texfile::kRgb5A1;
  // Rows have no padding: five RGB pixels take 15 bytes, and the default alignment of 4 would step
  // 16 bytes per row.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  float written = 0;
  if (ext == ".555" || ext == ".888") {
    gluBuild2DMipmaps(GL_TEXTURE_2D, static_cast<GLint>(internalFormat), width, height, pixelFormat, GL_UNSIGNED_BYTE,
                      source);
    // Without a target the extended form takes sides and format from the texture just built.
    written = WriteDDS(display, record, nullptr);
  } else {
    int fittedWidth = 0, fittedHeight = 0;
    FitMipmapBuilderSize(width, height, internalFormat, &fittedWidth, &fittedHeight);
    const int levels = MipLevelCount(fittedWidth, fittedHeight);
    // WriteDDS reads entries 1 to 3, so the header carries the fitted sides, not the record's.
    const int target[5] = {levels, fittedWidth, fittedHeight, static_cast<int>(internalFormat),
                           static_cast<int>(pixelFormat)};
    const bool standard = display->standardDdsOutput != 0;
    // The extended forms read their levels back from the texture; the
    // standard form makes them from the primary buffer, so raw pixels go
    // there first.
    if (!standard) {
      gluBuild2DMipmaps(GL_TEXTURE_2D, static_cast<GLint>(internalFormat), width, height, pixelFormat,
                        GL_UNSIGNED_BYTE, source);
    } else if (!sourceInPrimary) {
      if (!buffers.Reserve(TextureWorkBuffers::kPrimary, int64_t(width) * height * 4)) {
        ReportTextureMessage("SimpleSkyvane::SaveTextureDDS: FAILED to allocate/extend pixel buffer[%d]!",
                             static_cast<int>(int64_t(width) * height * 4));
        glDeleteTextures(1, &texture);
        return false;
      }
      // The copy keeps the record's channel count; WriteDDS expands it to RGBA itself.
      std::memcpy(buffers.data[TextureWorkBuffers::kPrimary], source, static_cast<size_t>(rawBytes));
      source = buffers.data[TextureWorkBuffers::kPrimary];
      sourceInPrimary = true;
    }
    if (cooking && MipmapOutputOn()) {
      WriteDebugMipmaps(display, record, source, fittedWidth, fittedHeight, levels);
      if (sourceInPrimary) source = buffers.data[TextureWorkBuffers::kPrimary];
    }
    written = WriteDDS(display, record, target);
  }
  glDeleteTextures(1, &texture);
  return written > 0;
}
