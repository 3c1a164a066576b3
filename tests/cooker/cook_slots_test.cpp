/*
 * Calls the tree's interface methods directly and checks their return codes and the state they
 * leave in the display, the handler and the cooker context. Tree() and H() work on the same
 * display, so what is set through one shows through the other, and state carries over between
 * calls within a test. Cases that need a fresh start therefore reset a field or create an object
 * of their own. The wireframe test also needs a real OpenGL context and reads its result back from
 * the pixels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/opengl/GL.h"
#include "platform/windows/Window.h"
#include "tests/cooker/CookFixture.h"

namespace {

using cook_test::CookFixture;

TEST_F(CookFixture, ProgressPositionTable) {
  struct Case {
    // The rows fit a maximum of at least 2 and a position kept between 0 and maximum + itemCount -
    // 1. For 5 of 1 with no items the maximum becomes 2 and the position 2 + 0 - 1 = 1; for 20 of
    // 10 with 3 items the position becomes 10 + 3 - 1 = 12.
    LONG position, maximum, itemCount;
    LONG storedPosition, storedMaximum;
  } cases[] = {{5, 1, 0, 1, 2}, {-3, 10, 0, 0, 10}, {4, 10, 0, 4, 10}, {12, 10, 3, 12, 10}, {20, 10, 3, 12, 10}};
  for (const Case& c : cases) {
    display->progressItemCount = c.itemCount;
    EXPECT_EQ(Tree()->SetProgressPosition(c.position, c.maximum), S_OK);
    EXPECT_EQ(display->progressPosition, c.storedPosition) << c.position << " of " << c.maximum;
    EXPECT_EQ(display->progressMaximum, c.storedMaximum);
  }
  // A new run shows from idle.
  display->progressState = 101;
  Tree()->SetProgressPosition(10, 10);
  EXPECT_EQ(display->progressState, 101) << "position not below the maximum";
  Tree()->SetProgressPosition(3, 10);
  EXPECT_EQ(display->progressState, -1);
}

TEST_F(CookFixture, ProgressReachesTheTrackerAndItsStopSetsTheCancelByte) {
  ITrackCancel* tracker = nullptr;
  IStepProgressor* step = nullptr;
  ASSERT_EQ(nimbrel::om::CreateCancelTracker(&tracker), S_OK);
  ASSERT_EQ(nimbrel::om::CreateStepProgressor(&step), S_OK);
  // The handler is given only the tracker, so the messages and positions reach step through this
  // link.
  tracker->putref_Progressor(step);
  H()->SetCancelTracker(tracker);
  display->messagePrefix = u"Buildings: ";
  BSTR text = SysAllocString(u"Scanning features");
  Tree()->SetProgressMessage(text, 0);
  SysFreeString(text);
  BSTR message = nullptr;
  step->get_Message(&message);
  EXPECT_EQ(std::u16string(message), u"Buildings: Scanning features");
  SysFreeString(message);
  // Starting at -1 shows that the getters really wrote the 0, 40 and 7 expected below.
  LONG maximum = -1, position = -1;
  step->get_MaxRange(&maximum);
  EXPECT_EQ(maximum, 0);
  Tree()->SetProgressPosition(7, 40);
  step->get_MaxRange(&maximum);
  step->get_Position(&position);
  EXPECT_EQ(maximum, 40);
  EXPECT_EQ(position, 7);
  EXPECT_FALSE(H()->GetCancelHolder()->IsCancelled());
  tracker->Cancel();
  // The stop is looked for in the holder after one more progress call, which gives the tree an
  // occasion to ask the tracker.
  Tree()->SetProgressPosition(8, 40);
  EXPECT_TRUE(H()->GetCancelHolder()->IsCancelled());
  // Cancellation travels through the holder only.
  VARIANT_BOOL cancelled = -1;
  EXPECT_EQ(Tree()->get_Cancelled(&cancelled), S_FALSE);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(Tree()->get_Cancelled(nullptr), S_FALSE);
  // Detached first, so that the handler no longer uses the tracker when the test gives up its own
  // references.
  H()->SetCancelTracker(nullptr);
  step->Release();
  tracker->Release();
}

TEST_F(CookFixture, ProcessCommandTokens) {
  struct Case {
    const char16_t* command;
    // With -1 the command needs no keyword and is taken whole as the path, so "x~y" keeps its
    // tilde.
    SHORT inProcess;
    bool converts;
    // The tokens after the keyword, joined without a separator: "a~uploadfile~C:~x~y.png" drops
    // "a" and the keyword and joins "C:", "x" and "y.png" to "C:xy.png". Empty tokens vanish, the
    // keyword matches in any case, and a keyword with nothing behind it still converts, with an
    // empty path.
    const char16_t* path;
  } cases[] = {
      {u"a~uploadfile~C:~x~y.png", 0, true, u"C:xy.png"},
      {u"~~UploadFile~~~dir~~file.dds~", 0, true, u"dirfile.dds"},
      {u"uploadfile", 0, true, u""},
      {u"plain command", 0, false, nullptr},
      {u"x~y", -1, true, u"x~y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command, c.command + std::char_traits<char16_t>::length(c.command)));
    // Each row needs a new object, because a conversion leaves the printing flag set and "plain
    // command" would then convert as well.
    SimpleSkyvane* d = new SimpleSkyvane();
    BSTR command = SysAllocString(c.command);
    const HRESULT hr = static_cast<IMultiLODTree*>(d)->ProcessCommand(command, c.inProcess);
    SysFreeString(command);
    if (c.converts) {
      EXPECT_EQ(d->convertCount, 1);
      EXPECT_EQ(d->lastConvertedPath.Str(), c.path);
      EXPECT_EQ(d->printingExportingFlag, -1);
    } else {
      EXPECT_EQ(hr, S_FALSE) << "no keyword, no flags, no helper";
      EXPECT_EQ(d->convertCount, 0);
      EXPECT_EQ(d->printingExportingFlag, 0);
    }
    // Gives up the reference that came with new. Under COM aggregation the non-delegating unknown
    // governs the object's own lifetime.
    d->GetNonDelegatingUnknown()->Release();
  }
  // After one conversion in this process the flag stays set, so later
  // commands convert here too.
  BSTR first = SysAllocString(u"uploadfile~a.png");
  Tree()->ProcessCommand(first, 0);
  SysFreeString(first);
  BSTR second = SysAllocString(u"b.png");
  Tree()->ProcessCommand(second, 0);
  SysFreeString(second);
  EXPECT_EQ(display->convertCount, 2);
  EXPECT_EQ(display->lastConvertedPath.Str(), u"b.png");
}

TEST_F(CookFixture, NullArgumentsAreRefused) {
  EXPECT_EQ(Tree()->WrapLayerDrawObject(nullptr), E_POINTER);
  EXPECT_EQ(Tree()->ResetLayerDrawObject(nullptr), E_POINTER);
  EXPECT_EQ(Tree()->ResetNodeCount(nullptr), E_POINTER);
  EXPECT_EQ(Tree()->ShowLayer(nullptr), E_POINTER);
  EXPECT_EQ(Tree()->HideLayer(nullptr), E_POINTER);
  EXPECT_EQ(Tree()->OutputFeatureNode(nullptr, nullptr, 0), E_POINTER);
  EXPECT_EQ(Tree()->BuildMLT(nullptr), E_POINTER);
  EXPECT_EQ(Tree()->GetNullObject(nullptr), E_POINTER);
  EXPECT_EQ(Tree()->AttachLODNode(nullptr), E_INVALIDARG);
  // The four bytes exist and match the length, so the refusal has to come from the id; the next
  // call tries a negative length instead.
  EXPECT_EQ(Tree()->SetLODNodeMeshData(42, 4, reinterpret_cast<const uint8_t*>("abcd")), E_INVALIDARG);
  EXPECT_EQ(Tree()->SetLODNodeMeshData(0, -1, nullptr), E_INVALIDARG);
  // A non-null start value shows that the call itself writes the null. It points to no object and
  // must not be used or released.
  IUnknown* object = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(Tree()->GetNullObject(&object), S_OK);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(H()->SkipNodes(0), 1);
}

TEST_F(CookFixture, CountLeafNode) {
  int64_t count = 0;
  display->wkid = 3857;
  EXPECT_EQ(Tree()->CountLeafNode(2.0f, &count), S_OK);
  EXPECT_EQ(count, 1);
  // A negative value takes one leaf away again, so the count goes from 1 back to 0.
  EXPECT_EQ(Tree()->CountLeafNode(-1.0f, &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(H()->GetCookerContext()->leafCount, 0);
  // The signed values add up: 2.0 + (-1.0) = 1.0.
  EXPECT_DOUBLE_EQ(H()->GetCookerContext()->runningSum, 1.0);
  display->wkid = 4326;
  // Under 4326 the value is multiplied by the globe radius before it is added, and the earlier 1.0
  // stays in the sum.
  Tree()->CountLeafNode(0.5f, &count);
  EXPECT_DOUBLE_EQ(H()->GetCookerContext()->runningSum, 1.0 + 0.5 * display->globeRadius);
}

TEST_F(CookFixture, ShowAndHideSetTheLayersOwnVisibility) {
  IFeatureLayer* layer = nullptr;
  PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_ALL, __uuidof(IFeatureLayer), reinterpret_cast<void**>(&layer));
  ASSERT_NE(layer, nullptr);
  layer->put_Visible(VARIANT_FALSE);
  // ShowLayer returns 1 when it had to make the layer visible and 0 when it already was. HideLayer
  // returns 0 below even though it does change the layer, so its result does not report a change.
  EXPECT_EQ(Tree()->ShowLayer(layer), 1);
  VARIANT_BOOL visible = 0;
  layer->get_Visible(&visible);
  EXPECT_NE(visible, 0);
  EXPECT_EQ(Tree()->ShowLayer(layer), 0);
  EXPECT_EQ(Tree()->HideLayer(layer), 0);
  layer->get_Visible(&visible);
  EXPECT_EQ(visible, 0);
  layer->Release();
}

// A window of 64 x 64 pixels with its own GL context, current while alive.
struct GLWindow {
  HWND window = nullptr;
  HDC dc = nullptr;
  HGLRC rc = nullptr;
  // Each step needs the one before it, and a failure on the way leaves rc null, which is what the
  // test asserts on. The pixel format has to be set on the device context before wglCreateContext
  // can succeed.
  GLWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"CookWireframeTest";
    RegisterClassW(&wc);
    window = CreateWindowExW(0, u"CookWireframeTest", u"wireframe", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr,
                             nullptr, nullptr);
    dc = window != nullptr ? GetDC(window) : nullptr;
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    const int format = dc != nullptr ? ChoosePixelFormat(dc, &pfd) : 0;
    if (format != 0 && SetPixelFormat(dc, format, &pfd)) rc = wglCreateContext(dc);
    if (rc != nullptr) wglMakeCurrent(dc, rc);
  }
  // The context is made non-current before it is deleted, and the window goes last because the
  // context was created on its device context.
  ~GLWindow() {
    wglMakeCurrent(nullptr, nullptr);
    if (rc != nullptr) wglDeleteContext(rc);
    if (window != nullptr) DestroyWindow(window);
  }
};

TEST_F(CookFixture, WireframeFrameShowsCyanEdgesAndAnEmptyInside) {
  GLWindow gl;
  ASSERT_NE(gl.rc, nullptr) << "no OpenGL context";
  glViewport(0, 0, 64, 64);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // One unit is one pixel with the origin at the bottom left, the same corner glReadPixels counts
  // from.
  glOrtho(0, 64, 0, 64, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  // Both are switched on so that the test can tell whether the wireframe draws plain cyan in spite
  // of them and puts them back afterwards.
  glEnable(GL_LIGHTING);
  glEnable(GL_TEXTURE_2D);
  // The triangle takes the current colour.
  auto drawTriangle = [] {
    glBegin(GL_TRIANGLES);
    // The corners lie on pixel centres: 4.5 is the middle of pixel 4. The long edge follows x + y
    // = 63, which passes through the centre of pixel (31, 31), and the centroid is at (4.5 + 58.5
    // + 4.5) / 3 = 22.5, inside pixel 22.
    glVertex2f(4.5f, 4.5f);
    glVertex2f(58.5f, 4.5f);
    glVertex2f(4.5f, 58.5f);
    glEnd();
  };
  auto pixel = [](int x, int y) {
    std::vector<uint8_t> rgba(4);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return rgba;
  };
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Any colour but cyan would do; cyan edges then show that BeginWireframe sets its own.
  glColor4ub(200, 40, 10, 255);
  ASSERT_EQ(Tree()->BeginWireframe(3.0f, 3.0f), S_OK);
  drawTriangle();
  ASSERT_EQ(Tree()->EndWireframe(), S_OK);
  glFinish();
  const std::vector<uint8_t> cyan{0, 255, 255, 255}, clear{0, 0, 0, 255};
  EXPECT_EQ(pixel(30, 4), cyan) << "bottom edge";
  EXPECT_EQ(pixel(4, 30), cyan) << "left edge";
  EXPECT_EQ(pixel(31, 31), cyan) << "long edge";
  EXPECT_EQ(pixel(22, 22), clear) << "centroid";
  EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
  EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
  // GL returns two values for this query, the front and the back mode, so the array needs room for
  // both.
  GLint modes[2] = {0, 0};
  glGetIntegerv(GL_POLYGON_MODE, modes);
  EXPECT_EQ(modes[0], GL_FILL);
  // Drawn after the wireframe, the triangle is filled in its own colour.
  glDisable(GL_LIGHTING);
  glDisable(GL_TEXTURE_2D);
  glClear(GL_COLOR_BUFFER_BIT);
  GLfloat colour[4] = {0, 0, 0, 0};
  glGetFloatv(GL_CURRENT_COLOR, colour);
  EXPECT_FLOAT_EQ(colour[0], 0.0f) << "the wireframe colour stays current (not an attribute the wireframe saves)";
  // Needed again because the wireframe's cyan is still current and would fill the triangle.
  glColor4ub(200, 40, 10, 255);
  drawTriangle();
  glFinish();
  EXPECT_EQ(pixel(22, 22), (std::vector<uint8_t>{200, 40, 10, 255}));
}

}  // namespace
