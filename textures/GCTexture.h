#pragma once
// The record of one texture of a drawing tree: an entry of a data set's
// texture table (shared by every tree whose texture nodes carry its number)
// or a texture owned by a single texture node. It holds the pixel bytes until
// the table is written, the texture file's path, and per detail slot (0 the
// finest) the OpenGL texture, the decoded image waiting for upload and the
// flags of the loading protocol.
//
// Texture memory is reported to the engine in megabytes through
// vozMemory::UpdateTextureUsage(megabytes, flag). The flag says what the
// megabytes are: true for textures uploaded to OpenGL by the drawing trees,
// false for decoded images waiting for their upload (the engine keeps the two
// as its vector and raster texture accounts).
#include <cstdint>

#include "platform/plinthos/String.h"
#include "textures/TextureLevelTable.h"

class vozMemory;

struct GCTexture {
  static constexpr int kSlots = 3;
  static constexpr uint8_t kDefined = 0x80;  // slot flag: a GL name or a decoded image is there
  static constexpr uint8_t kPending = 0x40;  // slot flag: a definition or reload is pending
  static constexpr bool kUploadedUsage = true;
  static constexpr bool kDecodedUsage = false;

  uint32_t glNames[kSlots] = {};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;  // 1 to 4
  uint32_t byteSize = 0;  // of the pixel data
  uint32_t key = 0;       // checksum of the pixel bytes
  // 2 raw pixels, 3 an encoded image (below 1 counts as 3), 4 the level data
  // of a texture file.
  int32_t compressionType = 1;
  uint8_t* pixels = nullptr;  // malloc when owned
  String filePath;
  TextureLevelTable* slotImages[kSlots] = {};  // owned
  int32_t tableIndex = -1;
  uint32_t slotMemory[kSlots] = {};  // bytes of graphics memory per slot
  int32_t useCount = 0;              // loaded trees referring to a table record
  uint32_t lastFrame = 0;
  int32_t priority = 0;
  // The highest (coarsest) slot allowed, then per slot 0, 1, 2 the number of
  // top mip levels it leaves out.
  uint8_t levelSettings[4] = {0, 0, 2, 5};
  uint8_t requestedSlot = 7;
  uint8_t fileExists = 0;
  uint8_t ownsPixels = 0;
  uint8_t slotFlags[kSlots] = {};

  GCTexture() = default;
  GCTexture(const GCTexture&) = delete;
  GCTexture& operator=(const GCTexture&) = delete;

  // A new record with this one's values and its own copies of the pixels and
  // the decoded images; no GL names, memory or protocol state (a texture
  // node of a copied tree loads its own). Null when memory runs out.
  GCTexture* Copy() const;

  // Raises the use count of a table record (a negative count becomes 1).
  void AddUse() { useCount = useCount < 0 ? 1 : useCount + 1; }

  // Frees the record's pixel buffer, decoded images and OpenGL textures
  // (GL objects only while a context is current), subtracting their memory
  // from the engine's texture usage when a memory object is given. The caller
  // deletes the record itself.
  static void Release(GCTexture* texture, vozMemory* memory = nullptr);
};
