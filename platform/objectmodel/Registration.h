#pragma once
// One start-up call for the object model: registers every class of it that
// callers create by class id with PlinCreateInstance. Static libraries lose
// self-registering static objects at link time, so the component library
// calls this when it is loaded, and tests call it in their set-up. Safe to
// call any number of times from any thread.

namespace nimbrel::om {

void RegisterObjectModelClasses();

}  // namespace nimbrel::om
