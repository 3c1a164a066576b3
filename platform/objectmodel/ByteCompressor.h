#pragma once
// The object model's byte compressor: zlib streams, made by class id. The
// symbol table files store their drawing trees through it.
#include "platform/com/ComTypes.h"

// Ours: the class and the interface.
inline constexpr CLSID CLSID_ByteCompressor = MakeGuid("6D1F3A52-0B7E-4C21-9A8D-3E5F7B1C2D40");

struct IByteCompressor : IUnknown {
  NIMBREL_IID("6D1F3A53-0B7E-4C21-9A8D-3E5F7B1C2D40")
  // 3: the largest compressed size of length input bytes (E_INVALIDARG for
  // a negative length).
  virtual HRESULT CompressBound(LONG length, LONG* bound) = 0;
  // 4: compresses length bytes into output; *outLength is the capacity on
  // entry and the compressed length on return. E_FAIL when it does not fit.
  virtual HRESULT Compress(LONG length, const BYTE* input, BYTE* output, LONG* outLength) = 0;
  // 5: inflates length stored bytes into output of *outLength bytes; on
  // return the inflated length. E_FAIL for damaged data or data that does not
  // fit.
  virtual HRESULT Decompress(LONG length, const BYTE* input, BYTE* output, LONG* outLength) = 0;
};

namespace nimbrel::om {

void RegisterByteCompressorClass();

}  // namespace nimbrel::om
