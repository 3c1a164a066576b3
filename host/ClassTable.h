#pragma once
// The classes the host knows the component library by: names and class ids
// as they are registered, in registration order. A host does not read the
// library's internals, so it keeps its own table.
#include "platform/com/ComTypes.h"

namespace nimbrel::host {

struct KnownClass {
  const char* name;
  CLSID clsid;
  // Whether an instance can be made before any viewer window exists.
  bool creatableWithoutViewer;
};

inline constexpr KnownClass kKnownClasses[] = {
    {"Skyvane", MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B"), true},
    {"GlobeAdvancedOptions", MakeGuid("CAE0885C-7728-4ECA-A339-1B0024932C87"), true},
    {"SkyvaneEventsHelper", MakeGuid("A3304FDF-744A-4895-B675-2CF89A3A9978"), true},
    {"SceneCacheGenerator", MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410"), true},
    {"GlobeTileReader", MakeGuid("B2112C59-58B7-4F1B-9384-0FE381280C74"), true},
    {"SimpleSkyvane", MakeGuid("C41A00B4-15D4-4A07-BCFB-70CB961DD594"), true},
    {"GvContainer", MakeGuid("291BC6F9-E9B5-478F-A5F4-864EACEBF6CC"), true},
    {"GvArray", MakeGuid("E41DE3FE-10AE-44C5-9C8A-A50C2FE51974"), true},
    {"GvVertices", MakeGuid("C3D8F9B8-33B6-4A84-8A89-6579A0C3C6D7"), true},
    {"GvRubberband", MakeGuid("115C49AF-0CD2-42AA-BECE-9C0F61C9C54F"), true},
    {"GvRubberbandOutline", MakeGuid("ABCF0035-38A6-402F-A88A-49017793E11C"), true},
    {"GlobeDocument", MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326"), true},
};

}  // namespace nimbrel::host
