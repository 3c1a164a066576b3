/*
 * Checks a reselect job's source and argument and passes the caller's ids on by pointer, so they
 * must stay alive until the job has run.
 */
#include "display/GLThreadReselect.h"

#include "datasources/ZyrDataSource.h"
#include "display/GLThread.h"

void ReselectSourceOnGLThread(vozDataSource* source, void* argument) {
  auto* tileSource = dynamic_cast<ZyrDataSource*>(source);
  const auto* selection = static_cast<const GLThreadSelection*>(argument);
  if (tileSource == nullptr || selection == nullptr) return;
  tileSource->ReapplySelection(selection->count, selection->ids);
}

void InstallGLThreadReselectHandler() { SetGLThreadReselectHandler(ReselectSourceOnGLThread); }
