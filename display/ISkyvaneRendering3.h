/*
 * Sets and reads the globe's lighting, terrain scale, stars, halo and grid through put and get
 * pairs in slots 3 to 29. The first interface holds the whole set; the second and third derive
 * from it and add only an id, so the three share one table layout. The globe radius alone has a
 * getter without a setter.
 */
#pragma once
#include "display/DisplayTypes.h"

struct ISkyvaneRendering : IUnknown {
  NIMBREL_IID("83976305-34DC-4121-BB64-1DC1D15ADDF1")
  virtual HRESULT put_SceneModeFlag(VARIANT_BOOL on) = 0;  // 3
  virtual HRESULT get_SceneModeFlag(VARIANT_BOOL* on) = 0;  // 4
  // The getter comes first in this pair, the reverse of the others: slot 5 reads and slot 6
  // writes.
  virtual HRESULT get_RenderOption(ULONG* option) = 0;  // 5
  virtual HRESULT put_RenderOption(ULONG option) = 0;  // 6
  virtual HRESULT put_AmbientColor(float r, float g, float b) = 0;  // 7
  virtual HRESULT get_AmbientColor(float* r, float* g, float* b) = 0;  // 8
  virtual HRESULT put_LightRange(float nearRange, float farRange) = 0;  // 9
  virtual HRESULT get_LightRange(float* nearRange, float* farRange) = 0;  // 10
  // Latitude comes first, while SurfaceHeight of ISkyvane3 takes longitude first; both are
  // doubles, so a swap compiles unnoticed.
  virtual HRESULT put_SunPosition(double latitude, double longitude) = 0;  // 11
  virtual HRESULT get_SunPosition(double* latitude, double* longitude) = 0;  // 12
  virtual HRESULT put_LightColor(float r, float g, float b) = 0;  // 13
  virtual HRESULT get_LightColor(float* r, float* g, float* b) = 0;  // 14
  virtual HRESULT put_LightMode(ULONG mode) = 0;  // 15
  virtual HRESULT get_LightMode(ULONG* mode) = 0;  // 16
  virtual HRESULT put_LightIntensity(float intensity) = 0;  // 17
  virtual HRESULT get_LightIntensity(float* intensity) = 0;  // 18
  virtual HRESULT put_TerrainScale(double scale) = 0;  // 19
  virtual HRESULT get_TerrainScale(double* scale) = 0;  // 20
  virtual HRESULT put_TerrainScaleEx(double scale) = 0;  // 21
  virtual HRESULT get_TerrainScaleEx(double* scale) = 0;  // 22
  virtual HRESULT get_GlobeRadius(double* radius) = 0;  // 23
  virtual HRESULT put_ShowStars(VARIANT_BOOL on) = 0;  // 24
  virtual HRESULT get_ShowStars(VARIANT_BOOL* on) = 0;  // 25
  virtual HRESULT put_ShowHalo(VARIANT_BOOL on) = 0;  // 26
  virtual HRESULT get_ShowHalo(VARIANT_BOOL* on) = 0;  // 27
  virtual HRESULT put_GridMode(ULONG mode) = 0;  // 28
  virtual HRESULT get_GridMode(ULONG* mode) = 0;  // 29
};
struct ISkyvaneRendering2 : ISkyvaneRendering {
  NIMBREL_IID("95E8D742-C053-4571-B647-D7416F58B23D")
};
struct ISkyvaneRendering3 : ISkyvaneRendering2 {
  NIMBREL_IID("3872D32C-01D6-4108-8E09-114F95276B9B")
};
