// The engine's memory callbacks: sharing the memory budget out among the
// data kinds after their usage, and the out-of-memory flag.
#include <cmath>
#include <cstdint>
#include <limits>

#include "display/EngineCallbacks.h"
#include "display/MemoryQuotas.h"
#include "display/Skyvane.h"
#include "platform/arborell/MLTHandler.h"
#include "render/SceneDraw.h"

namespace {

// A quota from a share: never undefined for NaN or an infinity.
int SaturateToInt(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  // Casting a double beyond the int range is undefined, so the clamp has to come before the cast.
  if (value >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return int(value);
}

}  // namespace

bool PlanMemoryQuotas(int total, const std::array<int, 7>& budgets, const std::array<float, 7>& usages,
                      MemoryQuotaPlan* plan) {
  if (plan == nullptr) return false;
  if (total < kMinimumTotalMemory) total = kMinimumTotalMemory;
  double sum = 0.0;
  for (int kind : kMemoryKindOrder) sum += double(usages[kind]);
  // Written as a negated test so that a NaN sum fails here too, before anything is divided by it
  // or written to the plan.
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;

  std::array<bool, 7> fixed{};
  double remaining = total;
  for (int kind : kMemoryKindOrder) {
    // The sum shrinks with each kind fixed at the minimum but the total does not, so later kinds
    // are measured against fewer rivals and the visiting order matters. With total 360 and usages
    // 1, 50 and 49 for kinds 0, 1 and 5, kind 0 gets 3.6 and is fixed; kind 1 then gets 50 / 99 *
    // 360 = 181.8.
    const double share = sum > 0.0 ? double(usages[kind]) / sum * total : 0.0;
    if (share < kMinimumKindQuota) {
      fixed[kind] = true;
      plan->quotas[kind] = kMinimumKindQuota;
      sum -= double(usages[kind]);
      remaining -= kMinimumKindQuota;
    }
  }
  plan->changed = false;
  long long running = 0;
  for (int kind : kMemoryKindOrder) {
    // Continuing that example, five fixed kinds leave 310, so kinds 1 and 5 get 156 and 153 after
    // truncation.
    if (!fixed[kind]) plan->quotas[kind] = sum > 0.0 ? SaturateToInt(double(usages[kind]) / sum * remaining) : 0;
    if (plan->quotas[kind] != budgets[kind]) plan->changed = true;
    running += plan->quotas[kind];
  }
  // Truncation leaves the quotas short of the total, 359 of 360 in the example; kind 0 takes the
  // difference, even when it was fixed at the minimum, and ends at 11.
  if (running < total) {
    const long long raised = plan->quotas[0] + (total - running);
    plan->quotas[0] = raised > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(raised);
    if (plan->quotas[0] != budgets[0]) plan->changed = true;
  }
  return true;
}

bool RebalanceMemoryQuotasCallback(void* display) {
  auto* d = static_cast<Skyvane*>(display);
  if (d == nullptr) return false;
  IUnknown* object = nullptr;
  if (FAILED(d->get_AdvancedOptions(&object)) || object == nullptr) return false;
  IGlobeAdvancedOptions3* options = nullptr;
  const HRESULT hr = object->QueryInterface(__uuidof(IGlobeAdvancedOptions3), reinterpret_cast<void**>(&options));
  // The queried interface holds its own reference, so the first one can go before the result is
  // checked.
  object->Release();
  if (FAILED(hr) || options == nullptr) return false;

  LONG total = 0;
  options->GetMaxMemoryUsage(&total);
  std::array<int, 7> budgets{};
  std::array<float, 7> usages{};
  for (int kind : kMemoryKindOrder) {
    LONG budget = 0;
    float usage = 0.0f;
    options->GetMemoryUsage(kind, &budget, &usage);
    budgets[kind] = int(budget);
    usages[kind] = usage;
  }
  MemoryQuotaPlan plan;
  if (PlanMemoryQuotas(int(total), budgets, usages, &plan)) {
    for (int kind : kMemoryKindOrder) options->SetMemoryBudget(kind, plan.quotas[kind]);
    // Kind 0 took the remainder last.
    options->SetMemoryBudget(0, plan.quotas[0]);
    // The options are put back on the display only when some quota differs from its budget.
    if (plan.changed) d->putref_AdvancedOptions(options);
  }
  options->Release();
  return true;
}

void OutOfMemoryCallback(int) {
  OutOfMemoryFlag() = 1;
  MLT::OutOfMemoryFlag().store(1);
}
