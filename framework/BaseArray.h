#pragma once
// BaseArray<T>: a growable array of plain values on the process heap with
// bounds-checked access. Connection points, the display's layer, view and
// viewer lists, vertex arrays and tile lists all keep their elements here, so
// the growth and shrink rules below are shared by all of them.
//
// Growth: a full array grows to max(floor(1.5 x (capacity + 1)), 64 / sizeof(T),
// capacity + 2) elements. Shrink: after a removal, an owned array whose count
// plus ShrinkMargin is below the capacity and whose count x 3 / 2 is below the
// capacity moves to a block of (count x sizeof(T) + ShrinkSlack) bytes rounded
// up to 64 bytes (count <= ShrinkMargin) or to 1024 bytes.
//
// Misuse of an empty array is reported with a thrown C string (a const char*,
// not an exception object), bad indexes with std::out_of_range; allocation
// failure while growing or shrinking gives false and leaves the array as it was.
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "platform/windows/SystemInfo.h"
#include "platform/windows/WinTypes.h"

namespace velmar {

// Tests set this to make the next n block allocations of BaseArray on the
// calling thread fail, so that the "allocation failed" paths can be reached.
inline thread_local int BaseArrayAllocationFailuresForTests = 0;

inline constexpr const char* kBaseArrayBoundsText = "value outside of BaseArray bounds";
inline constexpr const char* kReservedLessThanElementsText = "Reserved is less than elements";
inline constexpr const char* kRemoveOnEmptyText = "Cannot call Remove on empty BaseArray";

template <class T, int ShrinkMargin = 128, int ShrinkSlack = 8>
class BaseArray {
  static_assert(std::is_trivially_copyable_v<T>, "BaseArray moves its elements as bytes");

 public:
  static constexpr int kSmallestBlock = 64;

  BaseArray() : heap_(GetProcessHeap()) {
    data_ = Allocate(kSmallestBlock);
    if (!data_) throw std::bad_alloc();
    capacity_ = kSmallestBlock / int(sizeof(T));
  }

  ~BaseArray() {
    if (data_ && ownsMemory_) HeapFree(heap_, 0, data_);
  }

  BaseArray(const BaseArray&) = delete;
  BaseArray& operator=(const BaseArray&) = delete;

  // A private copy: the same count and capacity, the block copied whole.
  // Throws std::bad_alloc when the block cannot be had.
  void CopyFrom(const BaseArray& other) {
    T* block = nullptr;
    if (other.data_) {
      size_t bytes = size_t(other.capacity_ > 0 ? other.capacity_ : 1) * sizeof(T);
      block = Allocate(bytes);
      if (!block) throw std::bad_alloc();
      std::memcpy(static_cast<void*>(block), other.data_, size_t(other.capacity_) * sizeof(T));
    }
    FreeMemory();
    data_ = block;
    count_ = other.count_;
    capacity_ = block ? other.capacity_ : 0;
  }

  // Lends the array a block it must neither grow nor free.
  void Attach(T* block, int capacity, int count) {
    FreeMemory();
    data_ = block;
    capacity_ = capacity;
    count_ = count;
    ownsMemory_ = false;
  }

  // Drops the block. The capacity goes to 0 with it, so that the next Add
  // allocates a fresh block instead of writing through a null one.
  void FreeMemory() {
    if (data_ && ownsMemory_) HeapFree(heap_, 0, data_);
    data_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    ownsMemory_ = true;
  }

  bool Add(const T& value) {
    if (count_ < 0) throw std::out_of_range(kBaseArrayBoundsText);
    if (count_ > 0) {
      if (capacity_ > count_) {
        if (!data_) return false;
        data_[count_++] = value;
        return true;
      }
      return GrowAndInsert(value, count_);
    }
    return StoreFirst(value);
  }

  // index < 0 appends.
  bool InsertAt(const T& value, int index) {
    if (index < 0) index = count_;
    if (index > count_) throw std::out_of_range(kBaseArrayBoundsText);
    if (count_ == 0) return Add(value);
    if (capacity_ > count_) {
      if (!data_) return false;
      std::memmove(static_cast<void*>(data_ + index + 1), data_ + index, size_t(count_ - index) * sizeof(T));
      data_[index] = value;
      ++count_;
      return true;
    }
    return GrowAndInsert(value, index);
  }

  // index < 0 removes the last element.
  bool RemoveAt(int index) {
    if (count_ <= 0 || !data_) throw kRemoveOnEmptyText;
    if (index < 0) index = count_ - 1;
    if (index >= count_) throw std::out_of_range(kBaseArrayBoundsText);
    --count_;
    std::memmove(static_cast<void*>(data_ + index), data_ + index + 1, size_t(count_ - index) * sizeof(T));
    if (ownsMemory_ && count_ + ShrinkMargin < capacity_ && count_ * 3 / 2 < capacity_) {
      size_t bytes = size_t(count_) * sizeof(T) + ShrinkSlack;
      size_t unit = count_ <= ShrinkMargin ? 64 : 1024;
      bytes = (bytes + unit - 1) / unit * unit;
      T* block = Allocate(bytes);
      if (!block) return false;
      std::memcpy(static_cast<void*>(block), data_, size_t(count_) * sizeof(T));
      HeapFree(heap_, 0, data_);
      data_ = block;
      capacity_ = int(bytes / sizeof(T));
    }
    return true;
  }

  T& operator[](int index) {
    if (index < 0 || index >= count_) throw std::out_of_range(kBaseArrayBoundsText);
    return data_[index];
  }
  const T& operator[](int index) const {
    if (index < 0 || index >= count_) throw std::out_of_range(kBaseArrayBoundsText);
    return data_[index];
  }

  int GetCount() const { return count_; }
  int GetCapacity() const { return capacity_; }
  T* GetData() const { return data_; }
  bool OwnsMemory() const { return ownsMemory_; }

 private:
  T* Allocate(size_t bytes) {
    if (BaseArrayAllocationFailuresForTests > 0) {
      --BaseArrayAllocationFailuresForTests;
      return nullptr;
    }
    return static_cast<T*>(HeapAlloc(heap_, 0, bytes));
  }

  bool StoreFirst(const T& value) {
    if (capacity_ < 1 || !data_) {
      if (!ownsMemory_) throw kReservedLessThanElementsText;
      if (data_) HeapFree(heap_, 0, data_);
      data_ = Allocate(kSmallestBlock);
      if (!data_) {
        capacity_ = 0;
        return false;
      }
      capacity_ = kSmallestBlock / int(sizeof(T));
    }
    data_[0] = value;
    count_ = 1;
    return true;
  }

  bool GrowAndInsert(const T& value, int index) {
    if (!ownsMemory_) return false;
    using Wide = long long;
    constexpr Wide kElement = Wide(sizeof(T));
    Wide newCapacity = (3 * (Wide(capacity_) + 1)) / 2;
    if (newCapacity < kSmallestBlock / kElement) newCapacity = kSmallestBlock / kElement;
    if (newCapacity < Wide(capacity_) + 2) newCapacity = Wide(capacity_) + 2;
    if (newCapacity * kElement > 0x7FFFFFFFLL) newCapacity = Wide(capacity_) + 2;
    T* block = Allocate(size_t(newCapacity) * sizeof(T));
    if (!block) return false;
    if (data_) {
      std::memcpy(static_cast<void*>(block), data_, size_t(index) * sizeof(T));
      std::memcpy(static_cast<void*>(block + index + 1), data_ + index, size_t(count_ - index) * sizeof(T));
      HeapFree(heap_, 0, data_);
    }
    block[index] = value;
    data_ = block;
    capacity_ = int(newCapacity);
    ++count_;
    return true;
  }

  HANDLE heap_;
  T* data_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
  bool ownsMemory_ = true;
};

}  // namespace velmar
