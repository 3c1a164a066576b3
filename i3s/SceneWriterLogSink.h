#pragma once
// The log sink of the scene writers: one per process. Every scene writer of
// the process logs through the message manager set here (null: no log).
// A job that sets it for its run puts the previous one back when it ends,
// so no writer keeps a finished job's manager.
class ServerMsgMgr;

namespace nimbrel::i3s {

// Sets the sink and answers the one it replaces.
ServerMsgMgr* SetSceneWriterLogSink(ServerMsgMgr* sink);
ServerMsgMgr* SceneWriterLogSink();

}  // namespace nimbrel::i3s
