/*
 * Turns a fatal libjpeg error into a jump back to the caller's setjmp and drops the library's
 * messages.
 */
#pragma once
// libjpeg error handling that jumps back instead of exiting, and is quiet.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace nimbrel::om {

struct JpegError {
  // Must stay the first member: OnJpegError casts the manager's address back to the whole
  // JpegError.
  jpeg_error_mgr manager;
  jmp_buf jump;
};

inline void OnJpegError(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
inline void QuietJpegWarning(j_common_ptr, int) {}
inline void QuietJpegMessage(j_common_ptr) {}

inline void InstallErrors(JpegError& error) {
  // Sets the default handlers, so the overrides must come after it.
  jpeg_std_error(&error.manager);
  error.manager.error_exit = OnJpegError;
  error.manager.emit_message = QuietJpegWarning;
  error.manager.output_message = QuietJpegMessage;
}

inline bool IsJpegStart(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

}  // namespace nimbrel::om
