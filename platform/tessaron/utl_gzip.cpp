#include "platform/tessaron/utl_gzip.h"

#include <libdeflate.h>

namespace i3slib::utl {
namespace {

constexpr int kLevel = 6;

// A compressor holds its match finder's tables (some hundred kB): made once
// per thread, not per entry.
struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
  ~Compressor() {
    if (c) libdeflate_free_compressor(c);
  }
};

}  // namespace

bool gzip_compress(const void* data, size_t size, std::vector<uint8_t>* out) {
  if (out == nullptr || (data == nullptr && size > 0)) return false;
  thread_local Compressor compressor;
  if (compressor.c == nullptr) return false;
  static const uint8_t kEmpty = 0;
  if (data == nullptr) data = &kEmpty;
  out->resize(libdeflate_gzip_compress_bound(compressor.c, size));
  const size_t n = libdeflate_gzip_compress(compressor.c, data, size, out->data(), out->size());
  // The bound always holds the member; 0 would mean it did not.
  if (n == 0) return out->clear(), false;
  out->resize(n);
  return true;
}

}  // namespace i3slib::utl
