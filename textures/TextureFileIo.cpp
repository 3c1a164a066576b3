// The display's texture file operations: writing a texture file from the
// bound OpenGL texture or from the work buffers, and reading one into a
// texture record's slot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "display/SimpleSkyvane.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/iconara/DXTC.h"
#include "platform/objectmodel/ZipArchive.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/TextureLimits.h"
#include "platform/windows/Files.h"
#include "platform/windows/Utf.h"
#include "render/SceneDraw.h"
#include "textures/GCTexture.h"
#include "textures/TextureFile.h"
#include "textures/TextureLevelTable.h"
#include "textures/TextureMessages.h"
#include "tilecache/PixelHelpers.h"

namespace {

// 2 MiB, the smallest size the zero test looks at. A DXT5 level of 2048 x 1024 takes 2048 * 1024 =
// 2097152 bytes and is tested; a small black level stays below the limit and is written as it is.
constexpr int64_t kZeroTestBytes = 0x200000;

bool AllZero(const uint8_t* bytes, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

using GetCompressedTexImageFn = void(APIENTRY*)(GLenum, GLint, void*);

GetCompressedTexImageFn CompressedImageReader() {
  // The lookup runs once, on the first call, and its result is kept, null included.
  // wglGetProcAddress needs a current context, so that first call must come after one is made
  // current.
  static GetCompressedTexImageFn reader =
      reinterpret_cast<GetCompressedTexImageFn>(wglGetProcAddress("glGetCompressedTexImageARB"));
  return reader;
}

bool IsDxt(uint32_t fourcc) {
  return fourcc == texfile::FourCC("DXT1") || fourcc == texfile::FourCC("DXT3") || fourcc == texfile::FourCC("DXT5");
}

// Puts the finished file into an archive beside it: a/b.ddt gives a/b.ddt.zip. A failure here does
// not change what WriteDDS returns.
void PackForTransfer(const std::string& path) {
  const std::string archive = path + ".zip";
  const size_t slash = archive.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : archive.substr(0, slash + 1);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  IZipArchive* zip = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_ZipArchive, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZipArchive),
                                reinterpret_cast<void**>(&zip))) ||
      !zip)
    return;
  BSTR archiveName = SysAllocString(nimbrel::win::Utf8ToUtf16(archive).c_str());
  BSTR fileName = SysAllocString(nimbrel::win::Utf8ToUtf16(path).c_str());
  if (SUCCEEDED(zip->Create(archiveName))) {
    zip->AddFile(fileName);
    zip->Close();
  }
  SysFreeString(archiveName);
  SysFreeString(fileName);
  zip->Release();
}

// One write in progress: the open file and how it ends.
struct FileWriter {
  std::string path;
  FILE* file = nullptr;
  bool Open() {
    file = std::fopen(path.c_str(), "wb+");
    if (!file) ReportTextureMessage("SimpleSkyvane::WriteDDS: ERROR: CANNOT OPEN: %s!", path.c_str());
    return file != nullptr;
  }
  bool Put(const void* bytes, int64_t count) {
    return std::fwrite(bytes, 1, static_cast<size_t>(count), file) == static_cast<size_t>(count);
  }
  // Closes and removes the file: nothing half written stays for a reader.
  void Discard() {
    std::fclose(file);
    file = nullptr;
    std::remove(path.c_str());
  }
  // fclose writes out what is still buffered, so a full disk may show up here and not in Put. The
  // file stays on disk; the caller removes it on failure.
  bool Close() {
    const bool ok = std::fclose(file) == 0;
    file = nullptr;
    return ok;
  }
};

bool Reserve(TextureWorkBuffers& buffers, int index, int64_t bytes) {
  if (buffers.Reserve(index, bytes)) return true;
  ReportTextureMessage("SimpleSkyvane::WriteDDS: FAILED to allocate/extend pixel buffer[%d]!", static_cast<int>(bytes));
  return false;
}

}  // namespace

// The extended form reads its levels back from the texture bound to GL_TEXTURE_2D, smallest first;
// the standard form makes them from the record's raw pixels in the primary work buffer, largest
// first. The result counts level bytes, without magic and header. A target gives width, height and
// format in entries 1 to 3; its other entries are not read here.
float SimpleSkyvane::WriteDDS(SimpleSkyvane* display, GCTexture* record, const int* target) {
  if (!display || !record) return 0;
  const bool cooking = AnswersCookingHost(display->GetControllingUnknown());
  const bool standard = display->standardDdsOutput != 0;
  GLint boundCompressed = 0;
  if (!standard) glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_ARB, &boundCompressed);

  int width = static_cast<int>(record->width);
  int height = static_cast<int>(record->height);
  int maxSize = MaxTextureSize();
  if (cooking && maxSize < 4096) maxSize = 4096;
  if (!standard) {
    GLint boundWidth = 0, boundHeight = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &boundWidth);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &boundHeight);
    if (target) {
      width = target[1];
      height = target[2];
    } else if (boundWidth != 0 && boundHeight != 0) {
      width = boundWidth;
      height = boundHeight;
    }
  } else if (target) {
    width = target[1];
    height = target[2];
  }
  if (width <= 0 || height <= 0) return 0;

  int levels = 0;  // halvings (extended) or levels (standard)
  // 1024 x 256 gives 10 halvings in the extended form, used as the last level's index, and 11
  // levels in the standard one, used as a count. Both mean sides from 1024 down to 1. The size
  // limit shortens the chain but leaves width and height alone.
  for (int v = std::min(std::max(width, height), maxSize > 0 ? maxSize : std::max(width, height));
       standard ? v > 0 : v > 1; v /= 2)
    ++levels;
  if (!standard && levels > texfile::kMaxLevels - 1) levels = texfile::kMaxLevels - 1;
  if (standard && levels > texfile::kMaxLevels) levels = texfile::kMaxLevels;

  GLint format = 0;
  if (!standard) glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  if (target && target[3] != format) format = target[3];
  const uint32_t fourcc = texfile::FourCCOfFormat(static_cast<uint32_t>(format));
  if (fourcc == 0) return 0;
  // Block data come only from a compressed texture (an uncompressed one
  // means the driver did not compress it); "RGBA" and "5551" levels are
  // read back as pixels whatever the compression setting. The standard form
  // holds DXT1 or DXT5 blocks only.
  if (!standard && IsDxt(fourcc) && boundCompressed != 1) return 0;
  if (standard && fourcc != texfile::FourCC("DXT1") && fourcc != texfile::FourCC("DXT5")) return 0;
  // With sides of at most 65536 the work size below is at most 65536 * 65536 * 4 = 2^34 bytes,
  // which its 64-bit arithmetic holds.
  if (standard && (record->channels < 1 || record->channels > 4 || record->width == 0 || record->height == 0 ||
                   record->width > 65536 || record->height > 65536 || width > 65536 || height > 65536))
    return 0;
  const bool readBlocks = !standard && IsDxt(fourcc);
  if (readBlocks && !CompressedImageReader()) return 0;

  FileWriter out{record->filePath.ToUtf8()};
  if (!out.Open()) return 0;
  TextureWorkBuffers& buffers = display->textureWork;
  int64_t written = 0;
  // -1 means no failure. A missing level may report size 0, which must count as one, hence the
  // test for >= 0 after the loops.
  int64_t failedBytes = -1;  // the level that read back as all zero
  if (!standard) {
    uint8_t header[texfile::kExtendedHeaderBytes];
    texfile::FillExtendedHeader(header, width, height, fourcc, texfile::ChannelFieldOfFormat(static_cast<uint32_t>(format)),
                                levels, record->key);
    const uint32_t magic = cooking ? texfile::kMagicDds : texfile::kMagicDdt;
    if (!out.Put(&magic, 4) || !out.Put(header, sizeof header)) {
      out.Discard();
      return 0;
    }
    // levels is the index of the smallest level, so levels = 10 writes 11 levels, 10 down to 0, in
    // the order the extended form stores them.
    for (int level = levels; level >= 0; --level) {
      GLint levelWidth = 0, levelHeight = 0, compressedSize = 0;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &levelWidth);
      glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &levelHeight);
      int64_t size = 0;
      if (readBlocks) {
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE_ARB, &compressedSize);
        size = compressedSize;
      } else {
        size = int64_t(levelWidth) * levelHeight * 4;
      }
      // A level the texture does not have cannot be saved.
      if (size <= 0 || (readBlocks && size != texfile::LevelBytes(fourcc, levelWidth, levelHeight))) {
        failedBytes = size;
        break;
      }
      if (!Reserve(buffers, TextureWorkBuffers::kPrimary, size)) {
        out.Discard();
        return 0;
      }
      uint8_t* pixels = buffers.data[TextureWorkBuffers::kPrimary];
      if (readBlocks) {
        CompressedImageReader()(GL_TEXTURE_2D, level, pixels);
      } else {
        // Packs rows without padding. With an alignment of 8 left set, a level one pixel wide
        // would have its 4-byte rows 8 bytes apart and outgrow the reserved size.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        if (fourcc == texfile::FourCC("5551")) {
          // The pixel count is taken before size is halved: a 4 x 4 level is read as 64 bytes,
          // packed as 16 values and written as 32 bytes.
          texfile::PackRgba5551(pixels, size / 4);
          size /= 2;
        }
      }
      if (size >= kZeroTestBytes && AllZero(pixels, size)) {
        failedBytes = size;
        break;
      }
      if (!out.Put(pixels, size)) {
        out.Discard();
        return 0;
      }
      written += size;
    }
  } else {
    uint8_t header[texfile::kStandardHeaderBytes];
    texfile::FillStandardHeader(header, width, height, fourcc, levels);
    const uint32_t magic = texfile::kMagicDds;
    if (!out.Put(&magic, 4) || !out.Put(header, sizeof header)) {
      out.Discard();
      return 0;
    }
    const bool dxt1 = fourcc == texfile::FourCC("DXT1");
    const int recordWidth = static_cast<int>(record->width), recordHeight = static_cast<int>(record->height);
    int levelWidth = width, levelHeight = height;
    for (int level = 0; level < levels; ++level) {
      const int previousWidth = levelWidth, previousHeight = levelHeight;
      if (level > 0) {
        levelWidth = std::max(1, levelWidth / 2);
        levelHeight = std::max(1, levelHeight / 2);
      }
      // Room for both the record's image and the level, whichever side is longer: a 300 x 200
      // record fitted to 256 x 256 needs 300 * 256 * 4 = 307200 bytes.
      const int64_t work = int64_t(std::max(levelWidth, recordWidth)) * std::max(levelHeight, recordHeight) * 4;
      if (!Reserve(buffers, TextureWorkBuffers::kPrimary, work) ||
          !Reserve(buffers, TextureWorkBuffers::kSecondary, work) ||
          !Reserve(buffers, TextureWorkBuffers::kOutput, work + work / 5)) {
        buffers.Free(TextureWorkBuffers::kOutput);
        out.Discard();
        return 0;
      }
      uint8_t* primary = buffers.data[TextureWorkBuffers::kPrimary];
      uint8_t* secondary = buffers.data[TextureWorkBuffers::kSecondary];
      uint8_t* output = buffers.data[TextureWorkBuffers::kOutput];
      const int64_t levelBytes = int64_t(levelWidth) * levelHeight * 4;
      // Level 0 expects the record's pixels in the primary buffer, packed at their own channel
      // count. They go to the secondary buffer as RGBA, then come back to the primary one
      // resampled or copied, because the encoder and the zero test read from there.
      if (level == 0) {
        const int64_t sourceBytes = int64_t(recordWidth) * recordHeight * 4;
        if (record->channels < 4)
          ExpandToRGBA(primary, recordWidth, recordHeight, static_cast<int>(record->channels), secondary);
        else
          std::memcpy(secondary, primary, static_cast<size_t>(sourceBytes));
        if (recordWidth != levelWidth || recordHeight != levelHeight)
          ResampleImage(recordWidth, recordHeight, levelWidth, levelHeight, secondary, primary);
        else
          std::memcpy(primary, secondary, static_cast<size_t>(levelBytes));
      } else {
        HalveImage(previousWidth, previousHeight, secondary, primary);
      }
      const int64_t compressed = ImageByteSize(dxt1 ? 11 : 13, levelWidth, levelHeight);
      if (dxt1)
        DXTC::CompressImageDXT1SSE2(primary, output, levelWidth, levelHeight);
      else
        DXTC::CompressImageDXT5SSE2(primary, output, levelWidth, levelHeight, 0);
      // Looks at the RGBA input, not at the blocks. A break here skips the write and still reaches
      // the Free below.
      if (work >= kZeroTestBytes && AllZero(primary, work)) {
        failedBytes = work;
        break;
      }
      if (!out.Put(output, compressed)) {
        buffers.Free(TextureWorkBuffers::kOutput);
        out.Discard();
        return 0;
      }
      written += compressed;
      std::memcpy(secondary, primary, static_cast<size_t>(levelBytes));
    }
    buffers.Free(TextureWorkBuffers::kOutput);
  }
  if (failedBytes >= 0) {
    out.Discard();
    ReportTextureMessage("SimpleSkyvane::WriteDDS: FAILED to create mipmaps[%d/%d] for %s!", levels,
                         static_cast<int>(failedBytes), out.path.c_str());
    return static_cast<float>(written);
  }
  if (!out.Close()) {
    std::remove(out.path.c_str());
    return 0;
  }
  if (!out.path.empty() && display->packForTransfer) PackForTransfer(out.path);
  return static_cast<float>(written);
}

// Reads the record's file into one slot and returns the bytes read, 0 on failure. The key, sizes
// and image change only on a good read; the flags also change when the file cannot be opened or is
// bad.
float SimpleSkyvane::ReadDDS(SimpleSkyvane* display, GCTexture* record, int slot) {
  (void)display;
  if (!record) return 0;
  // Entry 0 holds the highest slot number and the entry at 1 + slot the count of top levels to
  // leave out. With entry 0 at 0, a request for slot 5 becomes slot 0 and reads entry 1.
  int highest = record->levelSettings[0];
  if (highest > GCTexture::kSlots - 1) highest = GCTexture::kSlots - 1;
  if (slot < 0) slot = 0;
  if (slot > highest) slot = highest;
  const int skip = record->levelSettings[1 + slot];
  // Sets the same flags as a good read but puts no new image in the slot, which then no longer
  // counts as pending.
  const auto markUnreadable = [&] {
    record->slotFlags[slot] = static_cast<uint8_t>((record->slotFlags[slot] | GCTexture::kDefined) & ~GCTexture::kPending);
  };
  const std::string path = nimbrel::win::ToSystemPath(record->filePath.View());
  FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!file) {
    markUnreadable();
    ReportTextureMessage("SimpleSkyvane::ReadDDS: ERROR: CANNOT OPEN: %s!", path.c_str());
    return 0;
  }
  TextureLevelTable* table = nullptr;
  texfile::FileLevels info;
  const texfile::ReadResult result = texfile::ReadExtendedFile(file, skip, MaxTextureSize(), &table, &info);
  std::fclose(file);
  switch (result) {
    case texfile::ReadResult::kRead:
      break;
    case texfile::ReadResult::kBadFile:
      markUnreadable();  // not tried again
      return 0;
    // The slot's flags stay as they were, so a pending slot remains pending after a shortage of
    // memory.
    case texfile::ReadResult::kNoMemory:
      OutOfMemoryFlag() = 1;
      return 0;
    default:
      return 0;
  }
  record->key = info.key;
  // These are the sides of the file's level 0, not of the first level held: with skip 2 a
  // 1024-wide file gives a record width of 1024 and a table width of 256.
  record->width = static_cast<uint32_t>(info.width);
  record->height = static_cast<uint32_t>(info.height);
  record->channels = static_cast<uint32_t>(info.channels);
  // The record owns its slot's table: the old one goes, with its data block, before the new one
  // takes its place.
  delete record->slotImages[slot];
  record->slotImages[slot] = table;
  record->slotFlags[slot] = static_cast<uint8_t>((record->slotFlags[slot] | GCTexture::kDefined) & ~GCTexture::kPending);
  record->compressionType = 4;
  record->slotMemory[slot] = static_cast<uint32_t>(info.total);
  return static_cast<float>(info.total);
}
