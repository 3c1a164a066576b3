/*
 * Copies bytes in and out of one memory block through separate read and write positions, which
 * Seek sets to the same value.
 */
#include "datasources/raster/InMemoryIODataAccess.h"

#include <cstring>

bool InMemoryIODataAccess::Write(const void* data, uint32_t length) {
  // Subtracting avoids a 32-bit sum that could wrap. With capacity 10 and position 8, a write of 3
  // bytes is refused whole.
  if (capacity_ != 0 && (writePosition_ > capacity_ || length > capacity_ - writePosition_)) return false;
  if (length == 0) return true;
  if (data == nullptr || data_ == nullptr) return false;
  std::memcpy(data_ + writePosition_, data, length);
  writePosition_ += length;
  return true;
}

bool InMemoryIODataAccess::Read(void* buffer, uint32_t length) {
  if (buffer == nullptr) return false;
  if (capacity_ != 0 && (readPosition_ > capacity_ || length > capacity_ - readPosition_)) {
    if (readPosition_ >= capacity_) return false;
    // Reads are shortened instead: with capacity 10 and position 8, a request for 5 bytes copies 2
    // and still succeeds.
    length = capacity_ - readPosition_;
  }
  if (length == 0) return true;
  if (data_ == nullptr) return false;
  std::memcpy(buffer, data_ + readPosition_, length);
  readPosition_ += length;
  return true;
}

bool InMemoryIODataAccess::GetSize(uint32_t* size) {
  if (size == nullptr) return false;
  // From a fresh start, writing 6 bytes and reading 2 leaves a size of 4, whatever the capacity.
  const uint32_t end = writePosition_ != 0 ? writePosition_ : capacity_;
  if (end == 0) {
    *size = 0;
    return false;
  }
  *size = readPosition_ > end ? 0 : end - readPosition_;
  return true;
}

bool InMemoryIODataAccess::Seek(uint32_t position) {
  if (capacity_ != 0 && position > capacity_) position = capacity_;
  readPosition_ = writePosition_ = position;
  return true;
}
