/*
 * Turns the text of a WMS capabilities document into a flat list of named layers.
 * ParseWmsCapabilities parses the text, finds the Capability element and starts Walk at the Layer
 * elements directly under it. Walk lists a layer before the layers inside it and hands each child
 * a copy of its own record, so a box passes down until ReadBox finds a valid one to replace it.
 * The XML tree is freed before returning, which is why names are copied into strings.
 */
#include "platform/objectmodel/WmsCapabilities.h"

#include <cpl_error.h>
#include <cpl_minixml.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace nimbrel::om {
namespace {

bool Number(const CPLXMLNode* node, const char* path, double* v) {
  const char* text = CPLGetXMLValue(node, path, nullptr);
  if (text == nullptr) return false;
  char* end = nullptr;
  *v = std::strtod(text, &end);
  // strtod leaves end at text when it could read no number; "nan" and "inf" do parse, so they are
  // refused by isfinite.
  return end != text && std::isfinite(*v);
}

bool ReadBox(const CPLXMLNode* layer, WmsLayerInfo* info) {
  const CPLXMLNode* box = CPLGetXMLNode(layer, "EX_GeographicBoundingBox");
  if (box == nullptr) return false;
  double w = 0, e = 0, s = 0, n = 0;
  if (!Number(box, "westBoundLongitude", &w) || !Number(box, "eastBoundLongitude", &e) ||
      !Number(box, "southBoundLatitude", &s) || !Number(box, "northBoundLatitude", &n))
    return false;
  // Equal edges fail as well, so a box from 10 to 10 is dropped. Returning before info is touched
  // leaves the inherited box in place.
  if (w < -180 || e > 180 || s < -90 || n > 90 || !(e > w) || !(n > s)) return false;
  info->hasBox = true;
  info->west = w, info->east = e, info->south = s, info->north = n;
  return true;
}

// Layers nest; a box is inherited. Depth is bounded against hostile input.
void Walk(const CPLXMLNode* layer, const WmsLayerInfo& inherited, int depth, WmsCapabilities* out) {
  if (depth > 64) return;
  WmsLayerInfo here = inherited;
  here.name.clear();
  ReadBox(layer, &here);
  const char* name = CPLGetXMLValue(layer, "Name", nullptr);
  if (name != nullptr && *name != '\0') {
    here.name = name;
    out->layers.push_back(here);
  }
  for (const CPLXMLNode* child = layer->psChild; child != nullptr; child = child->psNext)
    if (child->eType == CXT_Element && std::string(child->pszValue) == "Layer") Walk(child, here, depth + 1, out);
}

}  // namespace

bool ParseWmsCapabilities(std::string_view xml, WmsCapabilities* out) {
  *out = WmsCapabilities{};
  const std::string text(xml);
  CPLPushErrorHandler(CPLQuietErrorHandler);  // a broken document is an answer, not a message
  CPLXMLNode* root = CPLParseXMLString(text.c_str());
  CPLPopErrorHandler();
  if (root == nullptr) return false;
  CPLStripXMLNamespace(root, nullptr, TRUE);
  // The "=" makes the search cover the siblings of root too, needed when an XML declaration is the
  // first node.
  const CPLXMLNode* top = CPLSearchXMLNode(root, "=WMS_Capabilities");
  const CPLXMLNode* capability = top != nullptr ? CPLGetXMLNode(top, "Capability") : nullptr;
  if (capability != nullptr) {
    for (const CPLXMLNode* child = capability->psChild; child != nullptr; child = child->psNext)
      if (child->eType == CXT_Element && std::string(child->pszValue) == "Layer") Walk(child, WmsLayerInfo{}, 0, out);
  }
  CPLDestroyXMLNode(root);
  return !out->layers.empty();
}

}  // namespace nimbrel::om
