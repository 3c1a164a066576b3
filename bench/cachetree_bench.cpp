// Drawing tree costs on llvmpipe: (1) Save and Load of a 1,000,000-vertex
// tree in MB/s beside memcpy of the same bytes, and (2) Draw of 100,000
// triangles in 100 primitives beside a bare glInterleavedArrays +
// glDrawArrays loop over the same arrays, in ms per frame.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/opengl/GL.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/windows/Window.h"
#include "render/cachetree/GCacheTree.h"

namespace {

// Time averages a call over many runs for both halves of main. The first half fills one tree,
// saves it once untimed to get a fixed copy of its bytes, then times Save, Load and memcpy over
// that length. The second half needs a window with a current OpenGL context before it can draw.
// There BuildTriangles fills a second tree, and the tree's own Draw and the bare loop read the
// same nodes of it, so they differ only in how the drawing is issued.
constexpr int kWidth = 800, kHeight = 600;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The clock is read once around the whole loop, not per call, so the result is a mean; repeats
// must be above zero because it is the divisor.
template <typename F>
double Time(int repeats, F f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) f();
  return Seconds(std::chrono::steady_clock::now() - start) / repeats;
}

void BuildTriangles(GCacheTree& t, int primitives, int trianglesEach) {
  const int root = t.AddGroupNode();
  t.flags |= kGCacheUnlitFlag;
  for (int p = 0; p < primitives; ++p) {
    // Going back to the root starts each colour and primitive pair from the same node, wherever
    // the previous pair left current.
    t.current = root;
    // The casts do not wrap for the 100 primitives used here: p = 99 gives red 198 and green 156.
    t.AddColorNode(uint8_t(p * 2), uint8_t(255 - p), 128, 255);
    t.BeginPrimitive(kGCacheV3F);
    t.AddDrawRange(4);
    for (int i = 0; i < trianglesEach; ++i) {
      // Triangle 250 lands in column 50 and row 2, at x = 400, y = 16. The shift of 0.01 per
      // primitive keeps the overlapping primitives from coinciding exactly.
      const double x = (i % 100) * 8.0, y = (i / 100 % 75) * 8.0 + p * 0.01;
      const double v[3][3] = {{x, y, 0}, {x + 7, y, 0}, {x, y + 7, 0}};
      for (const auto& vertex : v) t.AddVertex(kGCacheV3F, vertex);
    }
  }
}

}  // namespace

int main() {
  // ---- (1) persistence ----
  GCacheTree big;
  big.AddGroupNode();
  big.BeginPrimitive(kGCacheV3F);
  big.AddDrawRange(4);
  // 999,999 vertices make 333,333 whole triangles; the single vertex in a range of its own below
  // brings the tree to 1,000,000.
  for (int i = 0; i < 999999; ++i) {
    const double v[3] = {double(i % 360), double(i % 170) - 85.0, double(i % 1000)};
    big.AddVertex(kGCacheV3F, v);
  }
  big.AddDrawRange(0);
  const double one[3] = {0, 0, 0};
  big.AddVertex(kGCacheV3F, one);
  uint32_t length = 0;
  const uint8_t* saved = big.Save(6371000.0, &length);
  // Load and memcpy read this copy, so the timed Save calls cannot change their input.
  const std::vector<uint8_t> bytes(saved, saved + length);
  std::vector<uint8_t> copy(length);
  const double mb = length / 1048576.0;
  const double save = Time(10, [&] { big.Save(6371000.0, &length); });
  GCacheTree loaded;
  const double load = Time(10, [&] { loaded.Load(bytes.data(), int(bytes.size()), false); });
  const double memcpyTime = Time(10, [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    // The empty statement tells the compiler that the copied bytes are used; without it the memcpy
    // into a buffer that is not read again could be removed.
    asm volatile("" : : "r"(copy.data()) : "memory");
  });
  std::printf("tree bytes: %.1f MB\n", mb);
  std::printf("Save: %.0f MB/s, Load: %.0f MB/s, memcpy: %.0f MB/s\n", mb / save, mb / load, mb / memcpyTime);
  // Both rates divide the same size, so their ratio is the inverse ratio of the times; below 1
  // means slower than memcpy.
  std::printf("ratio Save/memcpy: %.3f, Load/memcpy: %.3f\n", memcpyTime / save, memcpyTime / load);

  // ---- (2) drawing ----
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = u"TreeBench";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, u"TreeBench", u"bench", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  HDC dc = GetDC(window);
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.cColorBits = 24;
  pfd.cDepthBits = 24;
  // The window needs its pixel format before wglCreateContext can make a context for it.
  SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), nullptr);
  HGLRC context = wglCreateContext(dc);
  if (!context || !wglMakeCurrent(dc, context)) {
    std::printf("no OpenGL context\n");
    return 1;
  }
  glViewport(0, 0, kWidth, kHeight);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, kWidth, 0, kHeight, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();

  GCacheTree tree;
  BuildTriangles(tree, 100, 1000);
  std::vector<const GCachePrimitive*> primitives;
  std::vector<const GCacheColor*> colours;
  // Empty slots give null and are skipped. The bare loop pairs colours and primitives by position,
  // which relies on BuildTriangles adding one colour for each primitive in the same order.
  for (int i = 0; i < tree.NodeCapacity(); ++i) {
    const GCacheNode* n = tree.Node(i);
    if (n && n->kind == kGCachePrimitive) primitives.push_back(static_cast<const GCachePrimitive*>(n));
    if (n && n->kind == kGCacheColor) colours.push_back(static_cast<const GCacheColor*>(n));
  }
  vozDrawCachePars pars;
  std::memset(&pars, 0, sizeof pars);
  pars.normalPass = 1;
  pars.opaquePass = 1;
  pars.opacity = 255;
  pars.textureSlot = 3;
  for (double& c : pars.color) c = 1.0;
  auto frame = [](auto draw) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    draw();
    // Waiting here puts the rendering itself into the measured time, not just the queuing of
    // commands.
    glFinish();
  };
  auto drawTree = [&] { tree.Draw(&pars); };
  auto drawBare = [&] {
    for (size_t p = 0; p < primitives.size(); ++p) {
      const uint8_t* c = colours[p]->rgba;
      glColor4ub(c[0], c[1], c[2], c[3]);
      glInterleavedArrays(primitives[p]->format, 0, primitives[p]->vertices);
      // Range 0 is enough, as BuildTriangles gives each primitive a single range.
      const GCacheRange r = GCacheTree::GetRange(primitives[p]->ranges, 0);
      glDrawArrays(r.mode, r.first, r.count);
    }
  };
  for (int i = 0; i < 5; ++i) {  // warm up both
    frame(drawTree);
    frame(drawBare);
  }
  double treeTime = 0, bareTime = 0;
  for (int round = 0; round < 5; ++round) {  // interleaved, so that both see the same machine
    // Each call returns the mean of 10 frames, so dividing the sum by the 5 rounds averages 50
    // frames for each method.
    treeTime += Time(10, [&] { frame(drawTree); });
    bareTime += Time(10, [&] { frame(drawBare); });
  }
  treeTime /= 5;
  bareTime /= 5;
  std::printf("Draw of 100,000 triangles in 100 primitives: tree %.2f ms, bare loop %.2f ms per frame\n",
              treeTime * 1e3, bareTime * 1e3);
  std::printf("ratio tree/bare: %.3f\n", treeTime / bareTime);
  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(context);
  ReleaseDC(window, dc);
  DestroyWindow(window);
  return 0;
}
