/*
 * Decodes DXT5 texture blocks for callers that create the codec by its class id. Arguments are
 * checked in full before the decoder runs, so a refused call writes no pixels.
 */
#include "platform/objectmodel/TextureCodec.h"

#include <mutex>

#include "platform/iconara/DXTC.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

class TextureCodec final : public ITextureCodec {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT DecodeTexture(ULONG format, ULONG target, ULONG type, LONG components, LONG width, LONG height,
                        LONG byteCount, const BYTE* blocks, BYTE* pixels) override {
    if (blocks == nullptr || pixels == nullptr) return E_POINTER;
    if (format != kTextureFormatDxt5 || target != kTextureTarget2D || type != kTextureUnsignedByte ||
        components != 4 || width <= 0 || height <= 0 || width > 65536 || height > 65536)
      return E_INVALIDARG;
    // 16 bytes for every 4 x 4 block, partial blocks at the edges included.
    const long long need = ((static_cast<long long>(width) + 3) / 4) * ((static_cast<long long>(height) + 3) / 4) * 16;
    // A 5 x 4 texture has 2 x 1 blocks and needs exactly 32 bytes. The sum is made in 64 bits
    // because 65536 x 65536 needs 4294967296 bytes, more than a LONG holds, so that size is
    // refused here.
    if (byteCount != need) return E_INVALIDARG;
    DXTC::DecompressImageDXT5(blocks, pixels, width, height);
    return S_OK;
  }

 private:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(ITextureCodec)) return static_cast<ITextureCodec*>(this);
    return nullptr;
  }
};

}  // namespace

void RegisterTextureCodecClass() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<TextureCodec>(CLSID_TextureCodec); });
}

}  // namespace nimbrel::om
