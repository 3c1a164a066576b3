/*
 * Registers the document classes by calling the registration function of each of five groups in
 * turn, so that one call covers them all.
 */
#include "platform/objectmodel/DocumentParts.h"

#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/CookingHost.h"
#include "platform/objectmodel/DefaultSymbols.h"
#include "platform/objectmodel/DocumentInfo.h"
#include "platform/objectmodel/GlobeAnimation.h"

namespace nimbrel::om {

void RegisterDocumentPartClasses() {
  RegisterCameraClasses();
  RegisterDefaultSymbolClasses();
  RegisterAnimationClasses();
  RegisterDocumentInfoClasses();
  RegisterCookingHostClasses();
}

}  // namespace nimbrel::om
