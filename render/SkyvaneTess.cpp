#include "render/SkyvaneTess.h"

SkyvaneTess::SkyvaneTess() = default;

SkyvaneTess::~SkyvaneTess() = default;

void SkyvaneTess::BeginPolygon(bool, bool, IDisplay3DPriv3* display, bool) {
  display_ = display;
  open_ = true;
}

void SkyvaneTess::EndPolygon() {
  open_ = false;
  display_ = nullptr;
}
