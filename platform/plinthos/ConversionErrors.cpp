/*
 * Keeps one process-wide tally of conversion failures and failed assertions, and prints a line to
 * stderr for each. All access to the tally goes through one mutex, which is released before
 * printing so that slow output does not hold up other threads.
 */
#include "platform/plinthos/ConversionErrors.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace {
// Built on first use, so a report made during static initialisation still finds a constructed
// mutex.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
nimbrel::plinthos::ConversionErrorRecord& Record() {
  static nimbrel::plinthos::ConversionErrorRecord record;
  return record;
}
}  // namespace

void LogCountConversionError(int64_t value) {
  {
    std::lock_guard guard(Lock());
    ++Record().countErrors;
    Record().lastCount = value;
  }
  std::fprintf(stderr, "plinthos: count %" PRId64 " does not fit 32 bits\n", value);
}

void LogOIDConversionError(int64_t id) {
  {
    std::lock_guard guard(Lock());
    ++Record().oidErrors;
    Record().lastOid = id;
  }
  std::fprintf(stderr, "plinthos: object id %" PRId64 " does not fit 32 bits\n", id);
}

namespace Detail {
void ext_assertDlg(const char* expression, const char* where) {
  {
    std::lock_guard guard(Lock());
    ++Record().assertions;
  }
  std::fprintf(stderr, "plinthos: assertion \"%s\" failed in %s\n", expression ? expression : "?", where ? where : "?");
}
}  // namespace Detail

namespace nimbrel::plinthos {
ConversionErrorRecord ConversionErrors() {
  // The result is copied before the guard unlocks, so its fields belong together.
  std::lock_guard guard(Lock());
  return Record();
}
void ResetConversionErrors() {
  std::lock_guard guard(Lock());
  Record() = {};
}
}  // namespace nimbrel::plinthos
