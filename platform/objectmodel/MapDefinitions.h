#pragma once
// What the object model knows of maps beyond single spatial references:
// datum transformations by code (PROJ coordinate operations), spatial
// references and transformations given as JSON, the process-wide default
// transformation set of the spatial reference environment, and the reader of
// map service definition packages (".msd", a ZIP archive).
//
// JSON forms read by the converters:
//   spatial reference  {"wkid": N, "latestWkid": N, "vcsWkid": N,
//                       "latestVcsWkid": N, "wkt": "..."}: "wkid" (at least 1;
//                       "latestWkid" replaces a "wkid" PROJ does not know),
//                       else "wkt"; "vcsWkid" (else "latestVcsWkid") attaches
//                       a vertical system. {"latestWkid": N} alone converts
//                       to nothing: the callers' fallbacks read it.
//   transformation     {"wkid": N} or {"latestWkid": N}: a coordinate
//                       operation of PROJ's database; it is vertical when its
//                       source system is vertical, else geographic.
//
// The package's document "CIMPATH=layers/layers.json" is the archive entry
// "layers/layers.json" (at most kMaxPackageDocumentBytes), a JSON object:
//   {"spatialReference": {...as above...},
//    "geographicTransformations": [{"wkid": N}, ...],
//    "verticalTransformations": [{"wkid": N}, ...]}
// Elements that are not transformations are left out of the lists.
#include <cstddef>
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"

struct IDatumTransformation : IUnknown {
  NIMBREL_IID("6F1D2B7A-3C41-4E0B-9A5E-2B8C7D1E4F60")
  virtual HRESULT get_FactoryCode(LONG* code) = 0;          // 3
  virtual HRESULT get_IsGeographic(VARIANT_BOOL* on) = 0;    // 4: false for a vertical one
  virtual HRESULT get_Name(BSTR* name) = 0;                  // 5
};

// A list of transformations with the direction each is used in (0 forward,
// 1 reverse). The default set of the environment has a vertical part.
struct ITransformationSet : IUnknown {
  NIMBREL_IID("6F1D2B7A-3C41-4E0B-9A5E-2B8C7D1E4F61")
  virtual HRESULT Add(IDatumTransformation* transformation, LONG direction) = 0;  // 3 (E_POINTER for null)
  virtual HRESULT get_Count(LONG* count) = 0;                                     // 4
  virtual HRESULT get_Item(LONG index, IDatumTransformation** transformation, LONG* direction) = 0;  // 5
  // 6: the vertical part (S_FALSE and null for a set that has none).
  virtual HRESULT get_VerticalPart(ITransformationSet** part) = 0;
};

// The layer definitions document of a package.
struct ILayerDefinitions : IUnknown {
  NIMBREL_IID("6F1D2B7A-3C41-4E0B-9A5E-2B8C7D1E4F62")
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;  // 3 (S_FALSE and null when none)
  virtual HRESULT get_GeographicTransformationCount(LONG* count) = 0;  // 4
  virtual HRESULT get_GeographicTransformation(LONG index, IDatumTransformation** t) = 0;  // 5
  virtual HRESULT get_VerticalTransformationCount(LONG* count) = 0;  // 6
  virtual HRESULT get_VerticalTransformation(LONG index, IDatumTransformation** t) = 0;  // 7
};

struct IMapPackage : IUnknown {
  NIMBREL_IID("6F1D2B7A-3C41-4E0B-9A5E-2B8C7D1E4F63")
  // 3: the document of that name; "CIMPATH=layers/layers.json" answers
  // ILayerDefinitions. E_FAIL when the package lacks it or it does not read.
  virtual HRESULT GetDocument(BSTR name, IUnknown** document) = 0;
};

namespace nimbrel::om {

inline constexpr size_t kMaxPackageDocumentBytes = size_t{16} << 20;

// A transformation by code; E_INVALIDARG when PROJ has no such operation.
// forceGeographic makes it geographic whatever PROJ says of it.
HRESULT CreateDatumTransformation(LONG code, bool forceGeographic, IDatumTransformation** out);
// The converters: S_FALSE and null when the JSON gives nothing.
HRESULT SpatialReferenceFromJson(IJSONObject* json, ISpatialReference** out);
HRESULT TransformationFromJson(IJSONObject* json, bool forceGeographic, IDatumTransformation** out);
// The environment's default transformation set (one per process).
HRESULT GetDefaultTransformationSet(ITransformationSet** out);
// Empties the default set and its vertical part (for tests).
void ClearDefaultTransformations();
// Opens a package for reading; E_FAIL when it is not a ZIP archive.
HRESULT OpenMapPackage(const char16_t* path, IMapPackage** out);

// Typed member reads of a JSON object. S_OK when the member is there with
// that type, S_FALSE when it is missing, E_INVALIDARG when it has another
// type (an integer read takes whole numbers that fit 32 bits).
HRESULT JsonMemberObject(IJSONObject* json, const char16_t* name, IJSONObject** out);
HRESULT JsonMemberInt(IJSONObject* json, const char16_t* name, LONG* out);
HRESULT JsonMemberArray(IJSONObject* json, const char16_t* name, IJSONArray** out);
// A text member as UTF-8 (empty when missing or not a text).
std::string JsonMemberUtf8(IJSONObject* json, const char16_t* name);

}  // namespace nimbrel::om
