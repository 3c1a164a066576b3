/*
 * Follows a registered object's life through its handles: each test keeps a flag that the object
 * sets when it is destroyed, so closing a handle shows at once whether it was the last owner.
 */
#include <gtest/gtest.h>

#include "platform/windows/Handles.h"
#include "platform/windows/WinError.h"

namespace {

struct Probe : nimbrel::win::KernelObject {
  explicit Probe(bool* destroyed) : destroyed(destroyed) {}
  ~Probe() override { *destroyed = true; }
  bool* destroyed;
};

TEST(HandleTable, HandlesFitIn32BitsAndCloseOnce) {
  bool destroyed = false;
  HANDLE h = nimbrel::win::RegisterHandle(std::make_shared<Probe>(&destroyed));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_LE(reinterpret_cast<uintptr_t>(h), 0xFFFFFFFFu);
  EXPECT_NE(nimbrel::win::LookupHandleAs<Probe>(h), nullptr);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(nimbrel::win::LookupHandle(h), nullptr);
}

TEST(HandleTable, DuplicateKeepsObjectAlive) {
  bool destroyed = false;
  HANDLE h = nimbrel::win::RegisterHandle(std::make_shared<Probe>(&destroyed));
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(nullptr, h, nullptr, &copy, 0, FALSE, 0));
  EXPECT_NE(copy, h);
  // Both handles share one object, so this close leaves one owner and the flag stays false until
  // the copy goes too.
  CloseHandle(h);
  EXPECT_FALSE(destroyed);
  CloseHandle(copy);
  EXPECT_TRUE(destroyed);
}

}  // namespace
