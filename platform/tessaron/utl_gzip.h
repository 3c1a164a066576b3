#pragma once
// Whole-buffer gzip of a scene layer's resources (the ".gz" entries of a
// package or folder): one gzip member at the default level (6), no name,
// modification time 0, so that the same content gives the same bytes. Each
// thread keeps its own compressor, so writer threads compress at once.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace i3slib::utl {

// Replaces *out with the gzip member of size bytes at data (data may be
// null when size is 0). False when no compressor could be made.
bool gzip_compress(const void* data, size_t size, std::vector<uint8_t>* out);

}  // namespace i3slib::utl
