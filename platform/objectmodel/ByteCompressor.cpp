/*
 * Wraps zlib's one-shot calls as a COM-style class that keeps no data between calls, so each
 * buffer is compressed or inflated whole. Callers normally size the output with CompressBound
 * before Compress; Decompress needs a capacity the caller already knows.
 */
#include "platform/objectmodel/ByteCompressor.h"

#include <zlib.h>

#include <mutex>

#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

class ByteCompressor final : public IByteCompressor {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT CompressBound(LONG length, LONG* bound) override {
    if (bound == nullptr) return E_POINTER;
    if (length < 0) return E_INVALIDARG;
    const uLong b = compressBound(static_cast<uLong>(length));
    // The bound exceeds the input length, so lengths close to the LONG maximum can have one that
    // no longer fits in a LONG.
    if (b > 0x7FFFFFFFul) return E_INVALIDARG;
    *bound = static_cast<LONG>(b);
    return S_OK;
  }
  HRESULT Compress(LONG length, const BYTE* input, BYTE* output, LONG* outLength) override {
    // Null input is allowed for length 0, but output is still required, since even empty data
    // compresses to a few bytes of header and checksum.
    if (outLength == nullptr || (length > 0 && input == nullptr) || output == nullptr) return E_POINTER;
    if (length < 0 || *outLength < 0) return E_INVALIDARG;
    uLongf out = static_cast<uLongf>(*outLength);
    if (compress2(output, &out, input, static_cast<uLong>(length), Z_DEFAULT_COMPRESSION) != Z_OK) return E_FAIL;
    *outLength = static_cast<LONG>(out);
    return S_OK;
  }
  HRESULT Decompress(LONG length, const BYTE* input, BYTE* output, LONG* outLength) override {
    if (outLength == nullptr || input == nullptr || (output == nullptr && *outLength > 0)) return E_POINTER;
    if (length < 0 || *outLength < 0) return E_INVALIDARG;
    uLongf out = static_cast<uLongf>(*outLength);
    BYTE spare = 0;
    // With a capacity of 0 the output may be null; spare then only lends zlib a valid address.
    if (uncompress(output != nullptr ? output : &spare, &out, input, static_cast<uLong>(length)) != Z_OK)
      return E_FAIL;
    *outLength = static_cast<LONG>(out);
    return S_OK;
  }

 private:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IByteCompressor::kIID) return static_cast<IByteCompressor*>(this);
    return nullptr;
  }
};

}  // namespace

void RegisterByteCompressorClass() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<ByteCompressor>(CLSID_ByteCompressor); });
}

}  // namespace nimbrel::om
