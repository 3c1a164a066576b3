/*
 * Keeps one process-wide stack of table paths, each entry tagged with the thread that pushed it
 * and guarded by a single mutex. Pop and Top look for the calling thread's newest entry and fall
 * back to the newest of all. TablePathScope pairs a push with a pop.
 */
#include "datasources/TablePath.h"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

struct Entry {
  String path;
  std::thread::id thread;
};

std::mutex& StackMutex() {
  static std::mutex mutex;
  return mutex;
}

std::deque<Entry>& Stack() {
  static std::deque<Entry> stack;
  return stack;
}

}  // namespace

void TablePathStack::Push(String path) {
  std::lock_guard<std::mutex> guard(StackMutex());
  Stack().push_back(Entry{std::move(path), std::this_thread::get_id()});
}

void TablePathStack::Pop() {
  std::lock_guard<std::mutex> guard(StackMutex());
  auto& stack = Stack();
  if (stack.empty()) return;
  const auto self = std::this_thread::get_id();
  // Example: with A1, B1, A2 on the stack, a Pop by thread B removes B1 from the middle.
  for (auto it = stack.end(); it != stack.begin();) {
    --it;
    if (it->thread == self) {
      stack.erase(it);
      return;
    }
  }
  stack.pop_back();
}

String TablePathStack::Top() {
  std::lock_guard<std::mutex> guard(StackMutex());
  const auto& stack = Stack();
  const auto self = std::this_thread::get_id();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->thread == self) return it->path;
  }
  return stack.empty() ? String() : stack.back().path;
}

int TablePathStack::Size() {
  std::lock_guard<std::mutex> guard(StackMutex());
  return static_cast<int>(Stack().size());
}

void TablePathStack::Clear() {
  std::lock_guard<std::mutex> guard(StackMutex());
  Stack().clear();
}

TablePathScope::TablePathScope(const void* owner, String path) : owner_(owner) {
  if (owner_ != nullptr) TablePathStack::Push(std::move(path));
}

// Pops by the current thread, so a scope should end on the thread that opened it.
TablePathScope::~TablePathScope() {
  if (owner_ != nullptr) TablePathStack::Pop();
}
