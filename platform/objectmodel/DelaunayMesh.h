#pragma once
// The incremental Delaunay triangulation under the proximity triangulation
// class (ProximityTriangulation.h): points are inserted one at a time into a
// frame of four corner nodes, located by a walk that starts from the
// triangle of the previous insertion (or from a nearer one of a few sampled
// nodes, so that insertions in no spatial order stay fast), and the Delaunay property is restored
// by edge flips. The orientation and in-circle tests are exact (a floating
// filter, then expansion arithmetic), so nearly collinear or cocircular
// points never break the mesh.
//
// Nodes are numbered from 1: nodes 1 to 4 are the frame corners (lower left,
// lower right, upper right, upper left), inserted points follow in their
// order. A point that lands exactly (in x and y) on an existing node is not
// inserted; the insertion answers that node's index.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel::om {

// Exact predicates: > 0, 0, < 0.
// Orient: c lies left of the directed line a -> b (a, b, c counter-clockwise).
int Orient2D(const double a[2], const double b[2], const double c[2]);
// In-circle: d lies inside the circle through a, b, c (given counter-clockwise).
int InCircle(const double a[2], const double b[2], const double c[2], const double d[2]);

class DelaunayMesh {
 public:
  struct Node {
    double x, y, z;
    int32_t tag;
  };
  // Corners counter-clockwise; n[k] is the triangle across the edge from
  // v[k] to v[k + 1] (-1: none, the frame's outside).
  struct Triangle {
    int32_t v[3];
    int32_t n[3];
  };
  enum class Insert { kNew, kExisting, kOutside, kInvalid };

  // Starts over with the frame of the box (x0 < x1, y0 < y1); false (and an
  // empty mesh) for an empty or non-finite box.
  bool Start(double x0, double y0, double x1, double y1);
  void Clear();
  bool Started() const { return !nodes_.empty(); }

  // Inserts a point; index receives the new node's index (kNew) or the
  // index of the node it coincides with (kExisting).
  Insert Add(double x, double y, double z, int32_t tag, int32_t* index);

  // Nodes by index (1-based, frame nodes first).
  int32_t NodeCount() const { return static_cast<int32_t>(nodes_.size()); }
  const Node& NodeAt(int32_t index) const { return nodes_[static_cast<size_t>(index - 1)]; }
  Node& NodeAt(int32_t index) { return nodes_[static_cast<size_t>(index - 1)]; }
  const std::vector<Triangle>& Triangles() const { return tris_; }
  void Frame(double* x0, double* y0, double* x1, double* y1) const {
    *x0 = frame_[0];
    *y0 = frame_[1];
    *x1 = frame_[2];
    *y1 = frame_[3];
  }
  // Checks every triangle's orientation, neighbour links and the empty
  // circle of every inner edge (for tests).
  bool Valid() const;

 private:
  const double* P(int32_t vertex) const { return &nodes_[static_cast<size_t>(vertex)].x; }
  int32_t Locate(const double p[2]);
  void Legalize(int32_t t, int k);
  void Relink(int32_t t, int32_t from, int32_t to);
  void Touch(int32_t t);
  int32_t StartTriangle(const double p[2]);

  std::vector<Node> nodes_;  // vertex v is node index v + 1
  std::vector<Triangle> tris_;
  std::vector<std::pair<int32_t, int>> stack_;
  double frame_[4] = {0, 0, 0, 0};
  int32_t last_ = 0;  // a triangle at the last insertion
  int32_t lastVertex_ = -1;
  std::vector<int32_t> vertexTri_;  // a triangle at each vertex
  uint32_t walkSeed_ = 1;
};

}  // namespace nimbrel::om
