/*
 * Keeps a per-thread count of live guards to limit load nesting.
 */
#include "platform/plinthos/LoadDepth.h"

namespace {
thread_local int t_depth = 0;
}  // namespace

LoadDepthGuard::LoadDepthGuard() : m_tooDeep(++t_depth > kMaxLoadDepth) {}
LoadDepthGuard::~LoadDepthGuard() { --t_depth; }
