#pragma once
// Reports of values that did not fit where the caller had to put them, and of
// failed internal assertions. Each report writes one line to stderr and is
// counted; nothing throws, nothing stops, no dialog is shown.
#include <cstdint>

// A 64-bit count that does not fit 32 bits.
void LogCountConversionError(int64_t value);
// A 64-bit object id that does not fit 32 bits.
void LogOIDConversionError(int64_t id);

namespace Detail {
// An internal inconsistency: logs the expression and where it failed, returns.
void ext_assertDlg(const char* expression, const char* where);
}  // namespace Detail

namespace nimbrel::plinthos {

// What has been reported since the process started (or the last reset).
struct ConversionErrorRecord {
  uint64_t countErrors = 0;
  int64_t lastCount = 0;
  uint64_t oidErrors = 0;
  int64_t lastOid = 0;
  uint64_t assertions = 0;
};
ConversionErrorRecord ConversionErrors();
void ResetConversionErrors();

}  // namespace nimbrel::plinthos
