#pragma once
// Registration of the classes globe documents are made of: the document
// camera, the default symbols, the animation, the document information and
// the cooking host's display.
namespace nimbrel::om {

void RegisterDocumentPartClasses();

}  // namespace nimbrel::om
