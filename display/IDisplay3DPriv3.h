#pragma once
#include "display/DisplayTypes.h"

// The display's private 3D drawing interface. The family divides its slots among the three interfaces
// in a way no caller relies on, so IDisplay3DPriv carries all of them.
struct IDisplay3DPriv : IUnknown {
  NIMBREL_IID("A9BF9CD7-2BD4-4265-9053-1254053739BE")
  virtual HRESULT Priv3DReserved3() = 0;  // 3 (not implemented)
  virtual HRESULT put_OptionFlagA(VARIANT_BOOL on) = 0;  // 4
  virtual HRESULT get_OptionFlagA(VARIANT_BOOL* on) = 0;  // 5
  virtual HRESULT put_OptionFlagB(VARIANT_BOOL on) = 0;  // 6
  virtual HRESULT get_OptionFlagB(VARIANT_BOOL* on) = 0;  // 7
  virtual HRESULT Priv3DReserved8() = 0;  // 8 (not implemented)
  // 9: the normal packed in an M value into a 3D vector (valid: whether it
  // held one; may be null). The full display answers it.
  virtual HRESULT UnpackNormal(double packed, IUnknown* vector, VARIANT_BOOL* valid) = 0;
  virtual HRESULT Priv3DReserved10() = 0;  // 10 (not implemented)
  // 11: the texture coordinates packed in an M value (the full display).
  virtual HRESULT UnpackTextureCoordinates(double packed, double* s, double* t, void* reserved) = 0;
  virtual HRESULT CheckTessellator(LONG value) = 0;  // 12
  // 13 / 14: a triangle strip or fan of the vertices first .. end - 1 of the
  // arrays (xy: x, y pairs; z: heights; m: packed normals or texture
  // coordinates, or null) into the drawing tree (the full display).
  virtual HRESULT AddTriangleStrip(LONG first, LONG end, double* xy, double* z, double* m) = 0;
  virtual HRESULT AddTriangleFan(LONG first, LONG end, double* xy, double* z, double* m) = 0;
  virtual HRESULT Priv3DReserved15() = 0;  // 15 (not implemented)
  virtual HRESULT Priv3DReserved16() = 0;  // 16 (not implemented)
  virtual HRESULT Priv3DReserved17() = 0;  // 17 (not implemented)
  virtual HRESULT Priv3DReserved18() = 0;  // 18 (not implemented)
  virtual HRESULT Priv3DReserved19() = 0;  // 19 (not implemented)
  virtual HRESULT Priv3DReserved20() = 0;  // 20 (not implemented)
  virtual HRESULT Priv3DReserved21() = 0;  // 21 (not implemented)
  virtual HRESULT Priv3DReserved22() = 0;  // 22 (not implemented)
  virtual HRESULT Priv3DReserved23() = 0;  // 23 (not implemented)
  virtual HRESULT Priv3DReserved24() = 0;  // 24 (not implemented)
  virtual HRESULT Priv3DReserved25() = 0;  // 25 (not implemented)
  virtual HRESULT Priv3DReserved26() = 0;  // 26 (not implemented)
  virtual HRESULT Priv3DReserved27() = 0;  // 27 (not implemented)
  virtual HRESULT Priv3DReserved28() = 0;  // 28 (not implemented)
  virtual HRESULT Priv3DReserved29() = 0;  // 29 (not implemented)
  virtual HRESULT Priv3DReserved30() = 0;  // 30 (not implemented)
  virtual HRESULT Priv3DReserved31() = 0;  // 31 (not implemented)
  virtual HRESULT CopyImageToBuffer(const void* pixels, LONG width, LONG height, LONG unused, void** out) = 0;  // 32
  // 33: the view geometry (required), the view object and its value.
  virtual HRESULT putref_ViewObject(IGeometry* geometry, IUnknown* object, SHORT value) = 0;  // 33
  virtual HRESULT Priv3DReserved34() = 0;  // 34 (not implemented)
  virtual HRESULT Priv3DReserved35() = 0;  // 35 (not implemented)
  virtual HRESULT get_ConstantZ(double* z) = 0;  // 36
  virtual HRESULT put_ConstantZ(double z) = 0;  // 37
  virtual HRESULT get_ZOffset(double* offset) = 0;  // 38
  virtual HRESULT put_ZOffset(double offset) = 0;  // 39
  virtual HRESULT get_ZFactor(double* factor) = 0;  // 40
  virtual HRESULT put_ZFactor(double factor) = 0;  // 41
  virtual HRESULT Priv3DReserved42() = 0;  // 42 (not implemented)
  virtual HRESULT Priv3DReserved43() = 0;  // 43 (not implemented)
  virtual HRESULT Priv3DReserved44() = 0;  // 44 (not implemented)
  virtual HRESULT put_IsSelecting(VARIANT_BOOL on) = 0;  // 45
  virtual HRESULT get_IsSelecting(VARIANT_BOOL* on) = 0;  // 46
  virtual HRESULT Priv3DReserved47() = 0;  // 47 (not implemented)
  virtual HRESULT Priv3DReserved48() = 0;  // 48 (not implemented)
  virtual HRESULT Priv3DReserved49() = 0;  // 49 (not implemented)
  virtual HRESULT DrawMultiPatch(IGeometry* multipatch) = 0;  // 50
  virtual HRESULT Priv3DReserved51() = 0;  // 51 (not implemented)
  virtual HRESULT Priv3DReserved52() = 0;  // 52 (not implemented)
  virtual HRESULT Priv3DReserved53() = 0;  // 53 (not implemented)
  virtual HRESULT get_DrawFlags(LONG* flags) = 0;  // 54
  virtual HRESULT put_DrawFlags(LONG flags) = 0;  // 55
  virtual HRESULT Priv3DReserved56() = 0;  // 56 (not implemented)
  virtual HRESULT Priv3DReserved57() = 0;  // 57 (not implemented)
  virtual HRESULT ResetViewState() = 0;  // 58
  virtual HRESULT Priv3DReserved59() = 0;  // 59 (not implemented)
  virtual HRESULT Priv3DReserved60() = 0;  // 60 (not implemented)
  virtual HRESULT Priv3DReserved61() = 0;  // 61 (not implemented)
  virtual HRESULT Priv3DReserved62() = 0;  // 62 (not implemented)
  virtual HRESULT Priv3DReserved63() = 0;  // 63 (not implemented)
  virtual HRESULT Priv3DReserved64() = 0;  // 64 (not implemented)
  virtual HRESULT BeginTriangles() = 0;  // 65
  virtual HRESULT EndPrimitive() = 0;  // 66
  virtual HRESULT SetPickNames(LONGLONG name) = 0;  // 67
  virtual HRESULT Priv3DReserved68() = 0;  // 68 (not implemented)
  // 69: the normal of the next primitive or tessellated polygon from a ring
  // of count vertices (z: one height per vertex, or null).
  virtual HRESULT SetPolygonNormal(LONG count, WKSPoint* ring, double* z) = 0;
  virtual HRESULT BeginLineStrip() = 0;  // 70
  virtual HRESULT EndLineStrip() = 0;  // 71
  virtual HRESULT BeginTriangleStrip() = 0;  // 72
  virtual HRESULT EndTriangleStripPrimitive() = 0;  // 73
  virtual HRESULT BeginTriangleFan() = 0;  // 74
  virtual HRESULT EndTriangleFanPrimitive() = 0;  // 75
  virtual HRESULT Priv3DReserved76() = 0;  // 76 (not implemented)
  virtual HRESULT Priv3DReserved77() = 0;  // 77 (not implemented)
  virtual HRESULT BeginPrimitive(LONG count, VARIANT_BOOL texture, VARIANT_BOOL normals) = 0;  // 78
  virtual HRESULT AddVertices79(double* position) = 0;  // 79
  virtual HRESULT AddVertices80(double* position, double* texture) = 0;  // 80
  virtual HRESULT AddVertices81(double* position, double* normal) = 0;  // 81
  virtual HRESULT AddVertices82(double* position, double* texture, double* normal) = 0;  // 82
  virtual HRESULT TessBeginPolygon(LONG contourType, VARIANT_BOOL texture, VARIANT_BOOL normals) = 0;  // 83
  virtual HRESULT TessNextContour(LONG contourType) = 0;  // 84
  virtual HRESULT TessEndPolygon() = 0;  // 85
  virtual HRESULT TessVertex(WKSPointZ* point) = 0;  // 86
  virtual HRESULT TessVertexWithData(double* position, double* texture) = 0;  // 87
  virtual HRESULT TessVertexWithData2(double* position, double* normal) = 0;  // 88
  virtual HRESULT TessVertexWithData3(double* position, double* texture, double* normal) = 0;  // 89
  virtual HRESULT SetColor90(double r, double g, double b) = 0;  // 90
  virtual HRESULT SetColor91(double r, double g, double b, double a) = 0;  // 91
  virtual HRESULT SetAlpha(double a) = 0;  // 92
  virtual HRESULT ResetColor() = 0;  // 93
  virtual HRESULT ResetAlpha() = 0;  // 94
  virtual HRESULT SetLineWidth(LONG width) = 0;  // 95
  virtual HRESULT DefineTextureTable(LONG width, LONG height, LONG channels, LONG byteCount, LONG compressionType,
                                     const BYTE* pixels, LONG* number) = 0;  // 96
  virtual HRESULT SetTexture(LONG index) = 0;  // 97
  virtual HRESULT Priv3DReserved98() = 0;  // 98 (not implemented)
  virtual HRESULT Priv3DReserved99() = 0;  // 99 (not implemented)
  virtual HRESULT Priv3DReserved100() = 0;  // 100 (not implemented)
  virtual HRESULT Priv3DReserved101() = 0;  // 101 (not implemented)
  virtual HRESULT ClearDepthOffset() = 0;  // 102
  virtual HRESULT SetDepthOffset(LONG level) = 0;  // 103
  virtual HRESULT SetDepthOffsetEight() = 0;  // 104
  virtual HRESULT Priv3DReserved105() = 0;  // 105 (not implemented)
  virtual HRESULT EnableBackFaceCulling() = 0;  // 106
  virtual HRESULT Priv3DReserved107() = 0;  // 107 (not implemented)
  virtual HRESULT Priv3DReserved108() = 0;  // 108 (not implemented)
  virtual HRESULT Priv3DReserved109() = 0;  // 109 (not implemented)
  virtual HRESULT Priv3DReserved110() = 0;  // 110 (not implemented)
  // 111: facet normals for a strip (kind 0) or fan (kind 1) from its first
  // three points (xy: x, y of each; z: their heights; m not read).
  virtual HRESULT BeginFacetNormals(double* xy, double* z, double* m, LONG kind) = 0;
  // 112: a ring's normal into out; S_FALSE (1) when the ring turns one way
  // throughout, S_OK (0) otherwise.
  virtual HRESULT ComputePolygonNormal(LONG count, WKSPoint* ring, double* z, double* m, WKSPointZ* out) = 0;
  virtual HRESULT Priv3DReserved113() = 0;  // 113 (not implemented)
  // 114: the normal of the next vertex of the strip or fan (m not read).
  virtual HRESULT NextFacetNormal(double x, double y, double z, double m, WKSPointZ* out) = 0;
  virtual HRESULT EndFacetNormals() = 0;  // 115
  virtual HRESULT Priv3DReserved116() = 0;  // 116 (not implemented)
  virtual HRESULT Priv3DReserved117() = 0;  // 117 (not implemented)
  virtual HRESULT put_StoredDouble(double value) = 0;  // 118
  virtual HRESULT get_StoredDouble(double* value) = 0;  // 119
  virtual HRESULT put_StoredLong(LONG value) = 0;  // 120
  virtual HRESULT get_StoredLong(LONG* value) = 0;  // 121
  virtual HRESULT SetPolygonNormal2(LONG count, WKSPoint* ring, double* z) = 0;  // 122: as 69
  virtual HRESULT put_StoredLong2(LONG value) = 0;  // 123
  virtual HRESULT get_StoredLong2(LONG* value) = 0;  // 124
  virtual HRESULT SetNameList(IUnknown* source, IUnknown* labels) = 0;  // 125
  virtual HRESULT ClearNameList() = 0;  // 126
  virtual HRESULT RemoveNameFromList(IUnknown* item) = 0;  // 127
  virtual HRESULT put_StoredShort(SHORT value) = 0;  // 128
  virtual HRESULT get_StoredShort(SHORT* value) = 0;  // 129
  virtual HRESULT Priv3DReserved130() = 0;  // 130 (not implemented)
  virtual HRESULT Priv3DReserved131() = 0;  // 131 (not implemented)
  virtual HRESULT DrawPolylines(IUnknown* geometries, VARIANT_BOOL onTop) = 0;  // 132
  virtual HRESULT SetGLColor(double r, double g, double b, double a) = 0;  // 133
  virtual HRESULT SetGLLineWidth(float width) = 0;  // 134
  virtual HRESULT Priv3DReserved135() = 0;  // 135 (not implemented)
  virtual HRESULT DrawGLPoint(IUnknown* point, VARIANT_BOOL onTop) = 0;  // 136
  virtual HRESULT SetGLPointSize(float size) = 0;  // 137
  virtual HRESULT Priv3DReserved138() = 0;  // 138 (not implemented)
};
struct IDisplay3DPriv2 : IDisplay3DPriv {
  NIMBREL_IID("E846FC43-DCE5-4D29-8E8B-F48D946519DB")
};
struct IDisplay3DPriv3 : IDisplay3DPriv2 {
  NIMBREL_IID("B6165DDD-808E-11D4-80F3-00C04FA0ADF8")
};
