#pragma once
// GvContainer: the scene graph a host builds and the display draws in every
// frame ("/BeforeDraw" before the engine's scene, "/AfterDraw" after it).
// A tree of groups and geodes named by absolute slash paths; a geode holds a
// list of drawables, drawn in the order they were added, and siblings are
// drawn in the order they were created.
//
// The container keeps its owner (the display that initialised it) without a
// reference: the owner outlives it. Until Init every other operation
// answers E_UNEXPECTED and changes nothing. A later Init keeps the tree and
// only takes the new owner, so the drawables survive a second viewer.
// All operations share one parsed-path record: one caller at a time.
#include "framework/Unknown.h"
#include "overlays/GvInterfaces.h"
#include "overlays/GvNodes.h"

inline constexpr CLSID CLSID_GvContainer = MakeGuid("291BC6F9-E9B5-478F-A5F4-864EACEBF6CC");

class GvContainer : public velmar::Unknown, public IGvContainer {
 public:
  explicit GvContainer(IUnknown* outer = nullptr);
  ~GvContainer() override;

  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // IGvContainer
  HRESULT Init(IUnknown* owner) override;
  HRESULT Draw(BSTR path, IUnknown* context) override;
  HRESULT Add(BSTR path, IUnknown* drawable) override;
  HRESULT put_Visible(BSTR path, VARIANT_BOOL visible) override;
  HRESULT get_Visible(BSTR path, VARIANT_BOOL* visible) override;
  HRESULT Remove(BSTR path) override;
  HRESULT Exists(BSTR path, VARIANT_BOOL* exists) override;
  // Longitude and latitude in degrees and the third value as the camera's
  // conversion takes it, through the owner's main viewer and its camera.
  HRESULT ToScenePoint(double x, double y, double z, double* sx, double* sy, double* sz) override;
  HRESULT get_Extent(BSTR path, IEnvelope** extent) override;

 private:
  // The group reached by taking the first n components as groups.
  HRESULT FindGroup(int32_t n, scene_graph::GvGroup** group);
  // The group holding the parsed path's last component, and that name.
  HRESULT FindParent(scene_graph::GvGroup** parent, const char16_t** last);
  // The node the parsed path names (the root for "/").
  HRESULT ResolveNode(BSTR path, scene_graph::GvNode** node);
  // The same, S_FALSE for a node that is not there; bad syntax is an error.
  HRESULT FindExisting(BSTR path, scene_graph::GvNode** node);

  IUnknown* owner = nullptr;
  scene_graph::GvPath path;
  scene_graph::GvGroup* root = nullptr;
};
