/*
 * Keeps the process-wide log threshold in an atomic that threads share without locking.
 */
#include "platform/plinthos/ServerLogger.h"

#include <atomic>

namespace {
std::atomic<int> level{ServerLogger::kDefaultLevel};
}

// Types below 1 fail at every level.
bool ServerLogger::WillLog(int type) { return type >= 1 && type <= level.load(std::memory_order_relaxed); }
void ServerLogger::SetLevel(int newLevel) { level.store(newLevel, std::memory_order_relaxed); }
int ServerLogger::Level() { return level.load(std::memory_order_relaxed); }
