#pragma once
// ImageIODataAccess: where the image readers and writers of this library
// take their bytes from and put them. The base answers nothing: every
// operation fails (GetSize writes 0), so a reader given a bare base reads
// nothing.
#include <cstdint>

namespace nimbrel::emissar {

class ImageIODataAccess {
 public:
  virtual ~ImageIODataAccess() = default;
  virtual bool Write(const void* data, uint32_t length) {
    (void)data, (void)length;
    return false;
  }
  virtual bool Read(void* buffer, uint32_t length) {
    (void)buffer, (void)length;
    return false;
  }
  virtual bool IsOpen() { return false; }
  virtual bool GetSize(uint32_t* size) {
    if (size != nullptr) *size = 0;
    return false;
  }
  virtual bool Seek(uint32_t position) {
    (void)position;
    return false;
  }
};

}  // namespace nimbrel::emissar
