#pragma once
// InMemoryIODataAccess: image bytes read from, or written into, a buffer
// the object does not own. A capacity of 0 means unbounded (the caller then
// guarantees every byte lies inside the buffer). Bounds are compared without
// overflow: a length beyond the room left fails whatever its size.
#include <cstdint>

#include "platform/emissar/ImageIODataAccess.h"

class InMemoryIODataAccess : public nimbrel::emissar::ImageIODataAccess {
 public:
  InMemoryIODataAccess(uint8_t* data, uint32_t capacity) : data_(data), capacity_(capacity) {}

  // False (nothing changed) when the bytes do not fit.
  bool Write(const void* data, uint32_t length) override;
  // A read past the end is shortened to what is left; false with a null
  // buffer or when nothing is left.
  bool Read(void* buffer, uint32_t length) override;
  bool IsOpen() override { return true; }
  // The bytes left to read: up to the write position, or to the capacity
  // when nothing was written; false with 0 when both are 0.
  bool GetSize(uint32_t* size) override;
  // Both positions, clamped to the capacity when there is one.
  bool Seek(uint32_t position) override;

  uint32_t ReadPosition() const { return readPosition_; }
  uint32_t WritePosition() const { return writePosition_; }

 private:
  uint8_t* data_;
  uint32_t capacity_;
  uint32_t readPosition_ = 0;
  uint32_t writePosition_ = 0;
};
