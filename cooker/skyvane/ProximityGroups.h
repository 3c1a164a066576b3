#pragma once
// What the leaf clustering and the index levels share: one proximity
// triangulation per material over the nodes' plan points, node tags, the
// edges by length and the rule that makes a group of two to four nodes
// along an edge.
#include <cstdint>
#include <vector>

#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ProximityTriangulation.h"

class SimpleSkyvane;

namespace MltCooker {

// A free leaf in a triangulation is tagged id + kFreeTag; one taken into a
// group id + kTakenTag negated (kTakenTag - id, i.e. -16777218 - id).
constexpr int64_t kFreeTag = 16777217;
constexpr int64_t kTakenTagBase = -16777218;
constexpr double kMetresPerDegree = 111319.49079327357;

struct Triangulation {
  nimbrel::om::Ref<ITriangulationNodeCount> count;
  nimbrel::om::Ref<ITriangulationEdit> edit;
  nimbrel::om::Ref<ITriangulationRead> read;
  LONG lastIndex = 4;
  bool Exists() const { return static_cast<bool>(edit); }
  LONG Nodes() const;
  void Release() { *this = Triangulation(); }
};

bool IsGeographicWkid(LONG wkid);

// The cooker bounds in x and y times s, expanded by 10 and then by 20 %.
IEnvelope* CreateScaledEnvelope(IEnvelope** out, double s, MLT::MLT_Handler* handler);
// (Re)creates the material's triangulation over the envelope (not taken).
bool CreateNodeTriangulation(IEnvelope* envelope, int material, std::vector<Triangulation>* tables,
                             MLT::MLT_CookerContext* ctx);
// True when the node is now represented in the triangulation (a node of its
// own, or a member of a co-location chain when chain is set).
bool InsertNodeIntoTriangulation(SimpleSkyvane* display, WKSPointZ point, MLT::SphereNode* node, LONG* lastIndex,
                                 int* colocated, LONG* newIndex, double planRadius, ITriangulationEdit* edit,
                                 bool chain);

// The node's plan point (x s, y s) with the plan radius as z.
WKSPointZ PlanPoint(SimpleSkyvane* display, const MLT::SphereNode* node, double s);
// The texture's two dimensions from the texture code when the node has
// texture data, else 0 x 0.
void TextureSize(SimpleSkyvane* display, MLT::SphereNode* node, int* width, int* height);
// Bit 2 of the state byte for a merged node the atlas may take.
void MarkAtlasCandidate(MLT::MLT_Handler* h, MLT::SphereNode* node);
// Grows the co-location chain to cover id (zeros), false without memory.
bool CoverChain(MLT::MLT_CookerContext* ctx, int64_t id);

// Edges of a triangulation by plan length (equal lengths in enumeration
// order), over its extent expanded by 100.
struct EdgeEntry {
  nimbrel::om::Ref<ITriangulationEdge> edge;
  double length;
};
std::vector<EdgeEntry> EdgesByLength(ITriangulationRead* read);

// A group along an edge: nodes A (from), B (to), C (the left triangle's
// third corner) and E (the right triangle's), those kept in that order.
struct GroupMember {
  LONG index = 0;
  int64_t leaf = 0;
  WKSPointZ point{};
};
enum class GroupRule {
  kLeaves,     // pass p of the leaf clustering (distance d, A must stay)
  kIndex,      // passes 4 to 2 of the index levels
  kAnyDistance  // pass 1 of the index levels: whatever remains
};
// The group the edge forms in pass p, or false.
bool EdgeGroup(SimpleSkyvane* display, ITriangulationEdge* edge, int p, double d, int baseCount, GroupRule rule,
               std::vector<GroupMember>* kept);
// Re-tags the members as taken and lists their leaf ids (stopping at a
// repeat).
void TakeGroup(ITriangulationEdit* edit, const std::vector<GroupMember>& kept, std::vector<int64_t>* ids);
// Pass C: every free leaf of the triangulation without regions gets one
// region over its whole mesh and an empty region key.
void WriteDefaultRegions(SimpleSkyvane* display, const Triangulation& t, int baseCount);
// Free leaves (tag above 16777216) of a triangulation: their node ids in
// triangulation order, after re-tagging each with retag(tag) when given.
std::vector<int64_t> FreeLeaves(const Triangulation& t, int baseCount, bool retag);

// The sphere around k child spheres (centre box, half-extent length) into
// node; geographic centres go through unit vectors and back.
void EncloseSpheres(SimpleSkyvane* display, MLT::SphereNode* const* children, size_t k, MLT::SphereNode* node);
// The progress text (and item count 0).
void ShowProgressText(SimpleSkyvane* display, const char16_t* text);

// The level of the root's first child after the index levels (read by the
// interior node builds).
int32_t& RootLevel();

}  // namespace MltCooker
