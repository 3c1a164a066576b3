#pragma once
// The stack of "Tables" folders of the data sets being prepared: the table
// readers and writers of the disk cache take their folder from its top.
//
// Process-wide, as the engine's threads and the texture workers read it, but
// each entry remembers the thread that pushed it: Pop removes the calling
// thread's last entry and Top prefers it, so that nested pairs pushed by
// different threads at the same time never pop or read each other's folder.
// A thread without entries of its own sees the last entry of any thread.
#include "platform/plinthos/String.h"

class TablePathStack {
 public:
  static void Push(String path);
  // Removes the calling thread's last entry (the last entry of all when it
  // has none); nothing on an empty stack.
  static void Pop();
  // The current folder; "" on an empty stack.
  static String Top();
  static int Size();
  static void Clear();
};

// While it lives and the owner is non-null, the path stands on the stack.
class TablePathScope {
 public:
  TablePathScope(const void* owner, String path);
  ~TablePathScope();
  TablePathScope(const TablePathScope&) = delete;
  TablePathScope& operator=(const TablePathScope&) = delete;

 private:
  const void* owner_;
};
