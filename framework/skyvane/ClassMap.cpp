// The server's class map: the 12 creatable classes in registration order,
// all Apartment-threaded, without categories or error lookup classes.
#include "framework/ClassMap.h"

#include "display/SimpleSkyvane.h"
#include "display/Skyvane.h"
#include "framework/ClassFactory.h"
#include "framework/GlobeAdvancedOptions.h"
#include "framework/SkyvaneEventsHelper.h"
#include "jobs/CacheGenerator.h"
#include "layers/GlobeDocument.h"
#include "layers/GlobeTileReader.h"
#include "overlays/GvArray.h"
#include "overlays/GvContainer.h"
#include "overlays/GvRubberband.h"
#include "overlays/GvRubberbandOutline.h"
#include "overlays/GvVertices.h"

namespace velmar {
namespace {

// Builds a record around a new factory, which the map releases in its destructor. The class id is
// stored by address, so it must outlive the map.
template <class T>
ClassMapEntry ClassRecord(const CLSID& clsid, const WCHAR* name) {
  return ClassMapEntry{&clsid, name, new ClassFactory<T>(), {}, 0, nullptr, kThreadingApartment, 0};
}

// Differs from ClassRecord in the factory type and in the fifth field, which is 1 instead of 0.
template <class T>
ClassMapEntry SingletonRecord(const CLSID& clsid, const WCHAR* name) {
  return ClassMapEntry{&clsid, name, new SingletonClassFactory<T>(), {}, 1, nullptr, kThreadingApartment, 0};
}

// Records own their factories from static initialisation to process exit.
struct ServerClassMap {
  // Twelve classes and an empty record at the end, needed because GetClassMap returns a pointer
  // without a count. A new class goes before the empty record and raises the size.
  ClassMapEntry entries[13] = {
      ClassRecord<Skyvane>(CLSID_Skyvane, u"Skyvane"),
      ClassRecord<GlobeAdvancedOptions>(CLSID_GlobeAdvancedOptions, u"GlobeAdvancedOptions"),
      ClassRecord<SkyvaneEventsHelper>(CLSID_SkyvaneEventsHelper, u"SkyvaneEventsHelper"),
      ClassRecord<CacheGenerator>(CLSID_CacheGenerator, u"SceneCacheGenerator"),
      ClassRecord<GlobeTileReader>(CLSID_GlobeTileReader, u"GlobeTileReader"),
      ClassRecord<SimpleSkyvane>(CLSID_SimpleSkyvane, u"SimpleSkyvane"),
      ClassRecord<GvContainer>(CLSID_GvContainer, u"GvContainer"),
      ClassRecord<GvArray>(CLSID_GvArray, u"GvArray"),
      ClassRecord<GvVertices>(CLSID_GvVertices, u"GvVertices"),
      ClassRecord<GvRubberband>(CLSID_GvRubberband, u"GvRubberband"),
      ClassRecord<GvRubberbandOutline>(CLSID_GvRubberbandOutline, u"GvRubberbandOutline"),
      SingletonRecord<GlobeDocument>(CLSID_GlobeDocument, u"GlobeDocument"),
      ClassMapEntry{},
  };
  // Must stay declared after entries: members are initialised in that order, and the index is
  // built from the filled records.
  ClassMapIndex index{entries};

  // The empty last record has no factory and is skipped. Each record is cleared after its release,
  // so no pointer to a released factory stays behind.
  ~ServerClassMap() {
    for (ClassMapEntry& entry : entries) {
      if (entry.factory) entry.factory->Release();
      entry = ClassMapEntry{};
    }
  }
};

// Built during static initialisation, so static initialisers in other source files cannot count on
// it being ready.
ServerClassMap classMap;

}  // namespace

// Gives access to the map's own records, not a copy, so changes made through the pointer affect
// every user.
ClassMapEntry* GetClassMap() { return classMap.entries; }
ClassMapIndex& GetClassMapIndex() { return classMap.index; }

}  // namespace velmar
