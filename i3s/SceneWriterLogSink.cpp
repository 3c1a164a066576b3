/*
 * Swaps and reads one atomic pointer, so threads need no lock; the manager itself is never deleted
 * here.
 */
#include "i3s/SceneWriterLogSink.h"

#include <atomic>

namespace nimbrel::i3s {

namespace {
std::atomic<ServerMsgMgr*> g_sink{nullptr};
}

ServerMsgMgr* SetSceneWriterLogSink(ServerMsgMgr* sink) { return g_sink.exchange(sink); }

ServerMsgMgr* SceneWriterLogSink() { return g_sink.load(); }

}  // namespace nimbrel::i3s
