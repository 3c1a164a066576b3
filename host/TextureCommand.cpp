// nimbrel texture: converts an image into a texture file beside it, the way
// the helper process does, through the display's private interface.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "display/ISimpleSkyvanePriv.h"
#include "host/ComponentLibrary.h"
#include "host/HostDisplay.h"
#include "host/ScopedSetting.h"
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"

namespace nimbrel::host {
namespace {

// Converts one image through the display object's ConvertToDDT and reports what came out.
// TextureCommand checks that the image opens, loads the component library, registers the object
// model classes, creates the display and hands it the name of the file to write, not that of the
// image. Describe then reads the written file back, so exit status 0 also means that a whole
// header was found in it.
constexpr CLSID kSimpleSkyvaneClass = MakeGuid("C41A00B4-15D4-4A07-BCFB-70CB961DD594");
constexpr char16_t kGpuValue[] = u"Skyvane: Use GPU-level DXT compression";


int TextureUsage() {
  std::fprintf(stderr,
               "usage: nimbrel texture [--gpu] [--as ddt|555|888] IMAGE\n"
               "            convert IMAGE (a JPEG or a raw texture file) into the texture\n"
               "            file IMAGE.<form> beside it (default form ddt)\n");
  return 2;
}

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters: 00
// 02 00 00 gives 512.
uint32_t Le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// "FILE: MAGIC FOURCC W x H, N levels, B bytes" from the written file.
bool Describe(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char header[140];
  // A file shorter than 140 bytes is refused, which keeps the offsets read below inside the filled
  // part of header.
  const bool whole = std::fread(header, 1, sizeof header, file) == sizeof header;
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fclose(file);
  if (!whole) return false;
  const std::string magic(reinterpret_cast<const char*>(header), 4);
  const std::string fourcc(reinterpret_cast<const char*>(header + 92), 4);
  // Width is read at 16 and height at 12, the reverse of the printed order. The field at 28 is one
  // less than the levels printed: 9 there prints 10 levels.
  std::printf("%s: %s %s %u x %u, %u levels, %ld bytes\n", path.c_str(), magic.c_str(), fourcc.c_str(),
              Le32(header + 16), Le32(header + 12), Le32(header + 28) + 1, size);
  return true;
}

}  // namespace

// Exit status: 0 when the texture file was written, 1 when the image cannot
// be converted, 2 on bad arguments.
int TextureCommand(int argc, char** argv) {
  bool gpu = false;
  std::string form = "ddt";
  std::string image;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--gpu") {
      gpu = true;
    } else if (arg == "--as" && i + 1 < argc) {
      form = argv[++i];
      if (form != "ddt" && form != "555" && form != "888") return TextureUsage();
    } else if (!arg.empty() && arg[0] != '-' && image.empty()) {
      image = arg;
    } else {
      return TextureUsage();
    }
  }
  if (image.empty()) return TextureUsage();
  // Opened only to report a missing or unreadable image with the system's own message before the
  // component library is loaded.
  FILE* probe = std::fopen(image.c_str(), "rb");
  if (!probe) {
    std::fprintf(stderr, "nimbrel texture: %s: %s\n", image.c_str(), std::strerror(errno));
    return 1;
  }
  std::fclose(probe);

  const DllGetClassObjectFn getClassObject = LoadComponentLibrary();
  if (!getClassObject) return 1;
  nimbrel::om::RegisterObjectModelClasses();
  // Constructed before the display is created and alive until the function returns, so it spans
  // the whole conversion.
  ScopedSettingsDword setting(kGpuValue, 1, gpu);
  ISimpleSkyvanePriv* display =
      CreateLibraryObject<ISimpleSkyvanePriv>(getClassObject, kSimpleSkyvaneClass, "texture");
  if (display == nullptr) return 1;
  // photo.jpg with form 555 gives photo.jpg.555; the form reaches the conversion only through this
  // name.
  const std::string output = image + "." + form;
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(output);
  std::error_code ignored;
  std::filesystem::remove(output, ignored);  // the conversion reads the image, not an old output
  const HRESULT hr = display->ConvertToDDT(wide.c_str());
  display->Release();
  // Compared with S_OK, not tested with FAILED, so a success code such as S_FALSE also counts as
  // not converted.
  if (hr != S_OK) {
    std::fprintf(stderr, "nimbrel texture: %s: not a readable JPEG or raw texture file (0x%08X)\n", image.c_str(),
                 unsigned(hr));
    return 1;
  }
  return Describe(output) ? 0 : 1;
}

}  // namespace nimbrel::host
