#pragma once
// The cube projections by which the sources read their data, and the
// geographic system beside them, as well-known text. The texts are exact:
// the projection engine recognises the cube projections by them.
//
//   "World_Cube"  the whole face layout (projected system 54051)
//   "cube901"     reads for the northern polar face
//   "cube902"     reads for the southern polar face
//   GCS_WGS_1984  the geographic system (4326)
//
// Each comes as UTF-8 text and as UTF-16 text for the COM calls.

#define NIMBREL_CUBE_WKT(name, option)                                                                     \
  "PROJCS[\"" name "\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"     \
  "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Cube\"],"  \
  "PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",0.0]," \
  "PARAMETER[\"Option\"," option "],UNIT[\"Meter\",1.0]]"

#define NIMBREL_WORLD_CUBE_WKT NIMBREL_CUBE_WKT("World_Cube", "1.0")
#define NIMBREL_CUBE901_WKT NIMBREL_CUBE_WKT("cube901", "901.0")
#define NIMBREL_CUBE902_WKT NIMBREL_CUBE_WKT("cube902", "902.0")
#define NIMBREL_GCS_WGS84_WKT                                                                              \
  "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"          \
  "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.017453292519943295]]"

inline constexpr const char* kWorldCubeWkt = NIMBREL_WORLD_CUBE_WKT;
inline constexpr const char* kCube901Wkt = NIMBREL_CUBE901_WKT;
inline constexpr const char* kCube902Wkt = NIMBREL_CUBE902_WKT;
inline constexpr const char* kGcsWgs84Wkt = NIMBREL_GCS_WGS84_WKT;

inline constexpr const char16_t* kWorldCubeWktW = u"" NIMBREL_WORLD_CUBE_WKT;
inline constexpr const char16_t* kCube901WktW = u"" NIMBREL_CUBE901_WKT;
inline constexpr const char16_t* kCube902WktW = u"" NIMBREL_CUBE902_WKT;
inline constexpr const char16_t* kGcsWgs84WktW = u"" NIMBREL_GCS_WGS84_WKT;

// Factory codes of the whole-layout cube projection and of the geographic system.
inline constexpr int kWorldCubeCode = 54051;
inline constexpr int kGcsWgs84Code = 4326;

// Metres per cube-frame unit in the planes of the cube projections (the
// WGS 84 semi-major axis 6378137 m x pi / 180).
inline constexpr double kCubeMetresPerUnit = 111319.49079327357;
