/*
 * Declares the display's main interface as three macros of pure virtual methods and expands them
 * in order into IViewers3D. ISkyvane, ISkyvane2 and ISkyvane3 derive from it in a chain and add
 * only their own interface ids, so a pointer to any of the four reaches the same slots 3 to 62.
 * The deprecated family expands the same macros with extra slots between them, so an edit to a
 * macro changes both families at once.
 */
#pragma once
#include "display/DisplayTypes.h"

// Forward declarations suffice because the slots use these types only through pointers.
struct IHitSet;         // platform/objectmodel/PickObjects.h
struct IEnumLayer;      // platform/objectmodel/Layer.h
struct ICancelTracker;  // platform/objectmodel/ProgressObjects.h

// The operations in slot order (numbers as ISkyvane3 counts them), in three
// runs that ISkyvane3Dep declares again around its three extra slots: one
// list, so that the two vtables cannot drift apart.
#define NIMBREL_ISKYVANE3_SLOTS_3_TO_27 \
  virtual HRESULT get_Scene(IUnknown** scene) = 0; /* 3 */                             \
  virtual HRESULT putref_Scene(IUnknown* scene) = 0; /* 4 */                           \
  virtual HRESULT AddViewer(ISceneViewer* viewer) = 0; /* 5 */                         \
  virtual HRESULT RemoveViewer(ISceneViewer* viewer) = 0; /* 6 */                      \
  virtual HRESULT FindViewer(BSTR caption, ISceneViewer** viewer) = 0; /* 7 */         \
  virtual HRESULT get_Viewers(IUnknown** viewers) = 0; /* 8 */                         \
  virtual HRESULT putref_MainViewer(ISceneViewer* viewer) = 0; /* 9 */                 \
  virtual HRESULT get_MainViewer(ISceneViewer** viewer) = 0; /* 10 */                  \
  virtual HRESULT RefreshViewers() = 0; /* 11 */                                       \
  virtual HRESULT get_IsNavigating(VARIANT_BOOL* navigating) = 0; /* 12 */             \
  virtual HRESULT put_IsNavigating(VARIANT_BOOL navigating) = 0; /* 13 */              \
  virtual HRESULT put_ViewersFrozen(VARIANT_BOOL frozen) = 0; /* 14 */                 \
  virtual HRESULT get_ViewersFrozen(VARIANT_BOOL* frozen) = 0; /* 15 */                \
  virtual HRESULT put_SceneColorFactors(float r, float g, float b) = 0; /* 16 */       \
  virtual HRESULT get_SceneColorFactors(float* r, float* g, float* b) = 0; /* 17 */    \
  virtual HRESULT putref_CameraViewer(ISceneViewer* viewer) = 0; /* 18 */              \
  virtual HRESULT get_CameraViewer(ISceneViewer** viewer) = 0; /* 19 */                \
  virtual HRESULT Redraw(IUnknown* camera) = 0; /* 20: draws a frame of that camera */ \
  virtual HRESULT get_Globe(IUnknown** globe) = 0; /* 21 */                            \
  virtual HRESULT putref_Globe(IUnknown* globe) = 0; /* 22 */                          \
  virtual HRESULT put_FetchEnabled(VARIANT_BOOL enabled) = 0; /* 23 */                 \
  virtual HRESULT put_LayerCombinesMembers(ILayer* layer, VARIANT_BOOL on) = 0; /* 24 */                             \
  virtual HRESULT ScreenToGlobe(double x, double y, LONG viewIndex, IPoint** point) = 0; /* 25 */                                        \
  virtual HRESULT SurfaceHeight(double longitude, double latitude, VARIANT_BOOL fine, double* height) = 0; /* 26 */                                        \
  virtual HRESULT get_CanRedraw(VARIANT_BOOL* canRedraw) = 0; /* 27 */

// The second run begins where the deprecated family inserts its first extra slot, so the numbers
// noted here hold for ISkyvane3 only. With get_ImageBuffer at 28 in ISkyvaneDep,
// put_SelectionColor moves from 28 to 29 and put_FetchPauseState from 53 to 54. The slot notes
// must stay block comments: the backslashes join the lines before comments are removed, so a line
// comment would swallow the rest of the macro.
#define NIMBREL_ISKYVANE3_SLOTS_28_TO_53 \
  virtual HRESULT put_SelectionColor(IColor* color) = 0; /* 28 */            \
  virtual HRESULT get_SelectionColor(IColor** color) = 0; /* 29 */           \
  virtual HRESULT putref_AdvancedOptions(IUnknown* options) = 0; /* 30 */    \
  virtual HRESULT get_AdvancedOptions(IUnknown** options) = 0; /* 31 */      \
  virtual HRESULT put_PrintingExporting(VARIANT_BOOL on) = 0; /* 32 */       \
  virtual HRESULT get_PrintingExporting(VARIANT_BOOL* on) = 0; /* 33 */      \
  virtual HRESULT GetCacheFolderUsage(BSTR folder, VARIANT_BOOL recompute, double* usageMB) = 0; /* 34 */ \
  virtual HRESULT get_ShowCredits(VARIANT_BOOL* show) = 0; /* 35 */          \
  virtual HRESULT put_ShowCredits(VARIANT_BOOL show) = 0; /* 36 */           \
  virtual HRESULT SkyvaneReserved37() = 0; /* 37 (not implemented) */        \
  virtual HRESULT put_CullFactors(double factor) = 0; /* 38 */                            \
  virtual HRESULT ApplyCullFactors() = 0; /* 39 */                           \
  virtual HRESULT LocateEx(ISceneViewer* viewer, LONG x, LONG y, VARIANT_BOOL globeCoordinates, VARIANT_BOOL addGlobeHit, IPoint** point, IUnknown** owner, IUnknown** object) = 0; /* 40 */ \
  virtual HRESULT Locate(ISceneViewer* viewer, LONG x, LONG y, VARIANT_BOOL computePoints, VARIANT_BOOL globeCoordinates, VARIANT_BOOL addGlobeHit, VARIANT_BOOL recordsOnly, IHitSet** hits) = 0; /* 41 */ \
  virtual HRESULT LocateMultipleDefault(ISceneViewer* viewer, LONG x, LONG y, IEnumLayer* layers, VARIANT_BOOL computePoints, VARIANT_BOOL globeCoordinates, VARIANT_BOOL addGlobeHits, VARIANT_BOOL featuresOnly, VARIANT_BOOL nearestOnly, IHitSet** hits, ICancelTracker* tracker) = 0; /* 42 */ \
  virtual HRESULT LocateLayer(ISceneViewer* viewer, LONG x, LONG y, IUnknown** owner, IUnknown** object) = 0; /* 43 */ \
  virtual HRESULT get_IsReady(VARIANT_BOOL* ready) = 0; /* 44 */             \
  virtual HRESULT InitGLState() = 0; /* 45 */                                \
  virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0; /* 46 */            \
  virtual HRESULT get_Visible(VARIANT_BOOL* visible) = 0; /* 47 */           \
  virtual HRESULT SuspendTileLoading() = 0; /* 48 */                         \
  virtual HRESULT ResumeTileLoading() = 0; /* 49 */                          \
  virtual HRESULT get_FetchPause(VARIANT_BOOL* pause) = 0; /* 50 */          \
  virtual HRESULT put_FetchPause(VARIANT_BOOL pause) = 0; /* 51 */           \
  virtual HRESULT get_FetchPauseState(VARIANT_BOOL* suspended) = 0; /* 52 */ \
  virtual HRESULT put_FetchPauseState(VARIANT_BOOL suspended) = 0; /* 53 */

// The third run follows two more inserted slots, so the deprecated numbers are three higher:
// LocateMultiple is 54 here and 57 there, put_SuspendFetchWhenNavigating 62 and 65. A method
// appended at the end of this macro leaves the existing numbers alone in both families, while one
// added to an earlier macro shifts all that follow it. Either way the new method is pure virtual,
// so a class that implements the interface stays abstract until it supplies it.
#define NIMBREL_ISKYVANE3_SLOTS_54_TO_62 \
  virtual HRESULT LocateMultiple(ISceneViewer* viewer, LONG x, LONG y, LONG toleranceFactor, IEnumLayer* layers, VARIANT_BOOL computePoints, VARIANT_BOOL globeCoordinates, VARIANT_BOOL addGlobeHits, VARIANT_BOOL featuresOnly, VARIANT_BOOL nearestOnly, IHitSet** hits, ICancelTracker* tracker) = 0; /* 54 */ \
  virtual HRESULT LocateSurface(ISceneViewer* viewer, LONG x, LONG y, LONG mode, VARIANT_BOOL globeCoordinates, IPoint* point) = 0; /* 55 */ \
  virtual HRESULT get_DraftMode(VARIANT_BOOL* on) = 0; /* 56 */                  \
  virtual HRESULT put_DraftMode(VARIANT_BOOL on) = 0; /* 57 */                   \
  virtual HRESULT get_DrawLock(VARIANT_BOOL* held) = 0; /* 58 */                 \
  virtual HRESULT put_DrawLock(VARIANT_BOOL hold) = 0; /* 59 */                  \
  virtual HRESULT LocateFeature(ISceneViewer* viewer, LONG x, LONG y, IUnknown** container, LONG* index) = 0; /* 60 */ \
  virtual HRESULT get_SuspendFetchWhenNavigating(VARIANT_BOOL* on) = 0; /* 61 */ \
  virtual HRESULT put_SuspendFetchWhenNavigating(VARIANT_BOOL on) = 0; /* 62 */

// The display's main interface: viewers, globe, fetching, drawing state. The family divides its slots
// among its four interfaces in a way no caller relies on, so the first carries all of them.
struct IViewers3D : IUnknown {
  // Carries 60 operations, 25, 26 and 9 from the three macros; with the three of IUnknown the
  // table has 63 entries, indexed 0 to 62. The order of the expansions fixes the numbers, so the
  // macros cannot be swapped or regrouped.
  NIMBREL_IID("4D8CA7D2-0AAA-4502-ADC7-0388051C5F5C")
  NIMBREL_ISKYVANE3_SLOTS_3_TO_27
  NIMBREL_ISKYVANE3_SLOTS_28_TO_53
  NIMBREL_ISKYVANE3_SLOTS_54_TO_62
};
struct ISkyvane : IViewers3D {
  // Adds an id but no slot, so an object that implements ISkyvane3 can answer the ids of all four
  // interfaces with the same pointer.
  NIMBREL_IID("FCC11BB5-174C-4ECF-B47C-E8C62E1D70C5")
};
struct ISkyvane2 : ISkyvane {
  // A method declared here would take slot 63, right after the last one of IViewers3D, and would
  // not be reachable through an ISkyvane pointer.
  NIMBREL_IID("D05E08D4-24D2-4B48-8FFF-927DA293363F")
};
struct ISkyvane3 : ISkyvane2 {
  // A class that derives from this and from ISkyvane3Dep fills both tables with one override per
  // shared name, as the signatures are identical. It then has two separate IUnknown bases, so a
  // conversion to IUnknown must name the path, for example through ISkyvane3, and QueryInterface
  // must return the same one each time IUnknown is asked for.
  NIMBREL_IID("A08BD3FA-8D60-42A3-BD2A-50B013E3F6DA")
};
