#pragma once
// SkyvaneTess: the display's polygon tessellator over GLU. Its callbacks go
// back into the display's 3D drawing interface; the display owns one.
struct IDisplay3DPriv3;

class SkyvaneTess {
 public:
  SkyvaneTess();
  ~SkyvaneTess();
  SkyvaneTess(const SkyvaneTess&) = delete;
  SkyvaneTess& operator=(const SkyvaneTess&) = delete;

  // The tessellator can be used (always, once made).
  bool IsUsable() const { return true; }
  void BeginPolygon(bool textured, bool withNormals, IDisplay3DPriv3* display, bool recording);
  void EndPolygon();

 private:
  IDisplay3DPriv3* display_ = nullptr;
  bool open_ = false;
};
