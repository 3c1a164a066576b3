// ISimpleSkyvanePriv slot 4: a texture source file (raw texture file or
// JPEG) converted into the texture file the path names.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "textures/GCTexture.h"
#include "textures/RawTextureFile.h"
#include "textures/TextureMessages.h"

namespace {

std::string Lower(std::string text) {
  // Bytes of UTF-8 text can be negative as char, and tolower is undefined for negative values
  // other than EOF, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extension with its dot, or empty.
std::string ExtensionOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder, so "a.b/c" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// The whole file; false when it cannot be read or held.
bool ReadWhole(FILE* file, std::vector<uint8_t>* bytes) {
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file);
  if (size < 0 || size > 0x7FFFFFFF || std::fseek(file, 0, SEEK_SET) != 0) return false;
  try {
    bytes->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    ReportTextureMessage("SimpleSkyvane::ConvertToDDT: FAILED to allocate/extend pixel buffer[%d]!", int(size));
    return false;
  }
  // An empty file passes here with 0 of 0 bytes read; the parser then refuses it for its size.
  return std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
}

}  // namespace

// Chooses the source by what exists. A file at the path itself is read if it has a texture
// extension, or handed on if it is a .png or .lyr. With no such file, the texture extension is cut
// off and the rest opened, so a missing a.jpg.ddt is made from a.jpg. Failures found here answer
// S_FALSE, which FAILED() does not catch.
HRESULT SimpleSkyvane::ConvertToDDT(const WCHAR* path) {
  if (!path) return S_FALSE;
  const String text(path);
  if (text.Length() < 5) return S_FALSE;
  const std::string target = text.ToUtf8();
  const std::string ext = Lower(ExtensionOf(target));
  const bool textureExt = ext == ".ddt" || ext == ".dds" || ext == ".555" || ext == ".888";
  FILE* file = std::fopen(target.c_str(), "rb");
  if (file && !textureExt) {
    std::fclose(file);
    if (ext == ".png") return RasterizeSymbolFile(this, text);
    if (ext == ".lyr") return AnalyzeLayerFile(text);
    return S_FALSE;
  }
  if (!file) {
    if (!textureExt) return S_FALSE;
    const std::string source = target.substr(0, target.size() - ext.size());
    file = std::fopen(source.c_str(), "rb");
    if (!file) return S_FALSE;
  }
  std::vector<uint8_t> bytes;
  const bool read = ReadWhole(file, &bytes);
  std::fclose(file);
  if (!read) return S_FALSE;
  TextureSource source;
  // The first four bytes choose the parser; the source's extension has no say.
  const bool jpeg = bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && bytes[3] == 0xE0;
  if (jpeg ? !ParseJpegTextureSource(bytes.data(), bytes.size(), &source)
           : !ParseRawTextureFile(bytes.data(), bytes.size(), &source))
    return S_FALSE;
  // The record borrows its pixels from bytes, which has to stay alive and unresized until the save
  // returns. The pointer is taken back afterwards, before either object is destroyed.
  GCTexture record;
  record.width = static_cast<uint32_t>(source.width);
  record.height = static_cast<uint32_t>(source.height);
  record.channels = static_cast<uint32_t>(source.channels);
  record.byteSize = static_cast<uint32_t>(source.byteCount);
  record.compressionType = source.kind;
  record.key = source.key;
  record.pixels = const_cast<uint8_t*>(source.pixels);  // not owned
  record.filePath = text;
  const bool saved = SaveTextureDDS(this, &serverGLContext, &record, helperLinks[0].gpuCompression != 0);
  record.pixels = nullptr;
  return saved ? S_OK : S_FALSE;
}
