/*
 * Makes deep copies of texture records and frees what a record holds. Copy duplicates the pixels
 * and, through CopyLevels, the decoded images, and uses Release to undo a half-made copy. Release
 * frees buffers, images and GL textures, reports the memory given back through Account, and clears
 * the fields so that a second call frees and reports nothing more.
 */
#include "textures/GCTexture.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "platform/orbicon/Manager.h"

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// Takes a positive byte count and lowers the usage by it: 2097152 bytes are reported as -2
// megabytes.
void Account(vozMemory* memory, double bytes, bool uploaded) {
  if (memory && bytes > 0) memory->UpdateTextureUsage(-bytes / kBytesPerMegabyte, uploaded);
}

// The level offsets are relative to data, so they stay valid in the copy. Null means memory ran
// out.
TextureLevelTable* CopyLevels(const TextureLevelTable& from) {
  auto* to = new (std::nothrow) TextureLevelTable;
  if (!to) return nullptr;
  to->width = from.width;
  to->height = from.height;
  to->channels = from.channels;
  to->internalFormat = from.internalFormat;
  to->lastLevel = from.lastLevel;
  std::memcpy(to->levelWidth, from.levelWidth, sizeof to->levelWidth);
  std::memcpy(to->levelHeight, from.levelHeight, sizeof to->levelHeight);
  std::memcpy(to->levelSize, from.levelSize, sizeof to->levelSize);
  std::memcpy(to->levelOffset, from.levelOffset, sizeof to->levelOffset);
  if (from.data && from.dataBytes > 0) {
    to->data = static_cast<uint8_t*>(std::malloc(size_t(from.dataBytes)));
    if (!to->data) {
      delete to;
      return nullptr;
    }
    std::memcpy(to->data, from.data, size_t(from.dataBytes));
    to->dataBytes = from.dataBytes;
  }
  return to;
}

}  // namespace

GCTexture* GCTexture::Copy() const {
  auto* copy = new (std::nothrow) GCTexture;
  if (!copy) return nullptr;
  copy->width = width;
  copy->height = height;
  copy->channels = channels;
  copy->byteSize = byteSize;
  copy->key = key;
  copy->compressionType = compressionType;
  copy->filePath = filePath;
  copy->tableIndex = tableIndex;
  std::memcpy(copy->levelSettings, levelSettings, sizeof levelSettings);
  copy->requestedSlot = requestedSlot;
  copy->fileExists = fileExists;
  // The copy owns its pixels even when the source record does not own the ones it points to.
  if (pixels && byteSize > 0) {
    copy->pixels = static_cast<uint8_t*>(std::malloc(byteSize));
    if (!copy->pixels) {
      delete copy;
      return nullptr;
    }
    std::memcpy(copy->pixels, pixels, byteSize);
    copy->ownsPixels = 1;
  }
  for (int s = 0; s < kSlots; ++s) {
    if (!slotImages[s]) continue;
    copy->slotImages[s] = CopyLevels(*slotImages[s]);
    if (!copy->slotImages[s]) {
      // The struct declares no destructor, so delete alone would leak the pixels and the images
      // copied so far. No memory object is passed, because Copy reported no usage for them.
      Release(copy);
      delete copy;
      return nullptr;
    }
    copy->slotFlags[s] = kDefined;  // a decoded image waits for its upload
  }
  return copy;
}

void GCTexture::Release(GCTexture* texture, vozMemory* memory) {
  if (!texture) return;
  // GL objects can be deleted only with a context current. Without one the names are just cleared,
  // while the accounting goes on.
  const bool haveContext = wglGetCurrentContext() != nullptr;
  if (texture->ownsPixels) {
    std::free(texture->pixels);
    texture->pixels = nullptr;
    texture->ownsPixels = 0;
  }
  for (int s = 0; s < kSlots; ++s) {
    if (TextureLevelTable* image = texture->slotImages[s]) {
      // Reported before the delete, since the size is read from the image itself.
      Account(memory, double(image->ByteSize()), kDecodedUsage);
      delete image;
      texture->slotImages[s] = nullptr;
    }
  }
  // Every slot's texture goes, whoever counted it: a record is released only
  // when no tree draws it any more.
  for (int s = 0; s < kSlots; ++s) {
    if (texture->glNames[s] == 0) continue;
    if (haveContext && glIsTexture(texture->glNames[s])) glDeleteTextures(1, &texture->glNames[s]);
    if (texture->slotFlags[s] & kDefined) Account(memory, double(texture->slotMemory[s]), kUploadedUsage);
    texture->glNames[s] = 0;
    texture->slotMemory[s] = 0;
    texture->slotFlags[s] = 0;
  }
}
