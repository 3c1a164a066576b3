#pragma once
// One nesting limit for everything that loads objects and values from bytes
// (objects inside objects, VARIANTs inside VARIANTs and arrays): a stream
// nested deeper than anything the writers produce fails with
// STG_E_DOCFILECORRUPT instead of exhausting the thread's stack. The count is
// per thread and shared by every reader in the process.

inline constexpr int kMaxLoadDepth = 256;

// Counts one level for as long as it lives.
class LoadDepthGuard {
 public:
  LoadDepthGuard();
  ~LoadDepthGuard();
  LoadDepthGuard(const LoadDepthGuard&) = delete;
  LoadDepthGuard& operator=(const LoadDepthGuard&) = delete;
  // True when this level is beyond kMaxLoadDepth: the reader stops at once.
  bool TooDeep() const { return m_tooDeep; }

 private:
  bool m_tooDeep;
};
