/*
 * Wraps the compiler's atomic builtins so that threads can update shared numbers and pointers in
 * one indivisible step without a lock. The functions keep no state of their own, and the LONG,
 * LONG64 and pointer forms work alike.
 */
#pragma once
// Interlocked operations: sequentially consistent, full barriers, as on Windows.
// Increment, Decrement and Add return the new value; Exchange, ExchangeAdd and
// CompareExchange return the old one.
#include "platform/windows/WinTypes.h"

using LONG64 = int64_t;

inline LONG InterlockedIncrement(LONG volatile* addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
// Two threads that decrement from 2 get 1 and 0, so just one of them sees zero.
inline LONG InterlockedDecrement(LONG volatile* addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(LONG volatile* addend, LONG value) {
  return __atomic_add_fetch(addend, value, __ATOMIC_SEQ_CST);
}
// The false argument asks for the strong form, which never fails spuriously, so a result equal to
// the comparand means the swap happened. With comparand 5 and exchange 9, a stored 5 becomes 9 and
// 5 is returned; a stored 7 stays and 7 is returned.
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;  // on failure the builtin stored the value it found
}
// Returns the bits from before the change, as InterlockedAnd does: or-ing 1 into 4 stores 5 and
// returns 4.
inline LONG InterlockedOr(LONG volatile* destination, LONG value) {
  return __atomic_fetch_or(destination, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* destination, LONG value) {
  return __atomic_fetch_and(destination, value, __ATOMIC_SEQ_CST);
}

inline LONG64 InterlockedIncrement64(LONG64 volatile* addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* target, LONG64 value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* addend, LONG64 value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAdd64(LONG64 volatile* addend, LONG64 value) {
  return __atomic_add_fetch(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* destination, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Compares addresses only, so a pointer that was changed and then changed back still matches.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// Orders the plain loads and stores around it, even an earlier store against a later load.
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
