#pragma once
// The class records the library must serve, in class map order, written
// down here independently of the library's and the host's own tables so
// that a wrong id in either of them shows as a failure.
#include "platform/com/ComTypes.h"

namespace expected {

struct ClassRecord {
  const char* name;
  CLSID clsid;
};

inline constexpr ClassRecord kClassMap[] = {
    {"Skyvane", MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B")},
    {"GlobeAdvancedOptions", MakeGuid("CAE0885C-7728-4ECA-A339-1B0024932C87")},
    {"SkyvaneEventsHelper", MakeGuid("A3304FDF-744A-4895-B675-2CF89A3A9978")},
    {"SceneCacheGenerator", MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410")},
    {"GlobeTileReader", MakeGuid("B2112C59-58B7-4F1B-9384-0FE381280C74")},
    {"SimpleSkyvane", MakeGuid("C41A00B4-15D4-4A07-BCFB-70CB961DD594")},
    {"GvContainer", MakeGuid("291BC6F9-E9B5-478F-A5F4-864EACEBF6CC")},
    {"GvArray", MakeGuid("E41DE3FE-10AE-44C5-9C8A-A50C2FE51974")},
    {"GvVertices", MakeGuid("C3D8F9B8-33B6-4A84-8A89-6579A0C3C6D7")},
    {"GvRubberband", MakeGuid("115C49AF-0CD2-42AA-BECE-9C0F61C9C54F")},
    {"GvRubberbandOutline", MakeGuid("ABCF0035-38A6-402F-A88A-49017793E11C")},
    {"GlobeDocument", MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326")},
};

}  // namespace expected
