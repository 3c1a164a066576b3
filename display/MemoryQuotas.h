#pragma once
// The redistribution of the engine's memory budget among its seven data
// kinds after their current usage (RebalanceMemoryQuotasCallback in
// EngineCallbacks.h).
#include <array>

struct MemoryQuotaPlan {
  std::array<int, 7> quotas{};  // per kind
  bool changed = false;         // some quota differs from its budget
};

// The kinds in the order they are visited.
inline constexpr std::array<int, 7> kMemoryKindOrder = {0, 1, 5, 4, 2, 3, 6};
// The smallest total shared out, and the quota of a kind whose share would
// be smaller.
inline constexpr int kMinimumTotalMemory = 360;
inline constexpr int kMinimumKindQuota = 10;

// total: the maximum memory usage in MB (raised to the minimum); budgets and
// usages per kind. False when nothing is loaded (the usages sum to 0 or are
// not numbers): the quotas then stay as they are.
bool PlanMemoryQuotas(int total, const std::array<int, 7>& budgets, const std::array<float, 7>& usages,
                      MemoryQuotaPlan* plan);
