// The display's side of the drawing trees: the operations they call with the
// display of their draw state, and the texture file suffix.
#include <mutex>

#include "display/SimpleSkyvane.h"
#include "framework/ExportedClasses.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Manager.h"
#include "render/Redraw.h"
#include "render/SceneDraw.h"
#include "render/cachetree/CacheTreeDisplay.h"
#include "textures/TextureDefinition.h"
#include "tilecache/TableCallbacks.h"

namespace {

// Drawing trees know their display only as a void pointer; the table filled here leads their calls
// back to it, with AsDisplay restoring the type where a display is needed. The table is registered
// once for the process and so holds nothing of a particular display. The texture suffix is worked
// out on first demand and then kept in the display.
SimpleSkyvane* AsDisplay(void* d) { return static_cast<SimpleSkyvane*>(d); }

}  // namespace

void SimpleSkyvane::GetTextureFormatSuffix(SimpleSkyvane* display, String* suffix) {
  if (!display || !suffix) return;
  if (!display->textureExtensionKnown) {
    // The GL version is asked for below, so a context must be current; one that the thread already
    // has is left in place.
    if (!wglGetCurrentContext()) display->serverGLContext.EnsureCurrent();
    IGraphicsSettings* option = nullptr;
    VARIANT_BOOL compressed = 0;
    if (SUCCEEDED(PlinCreateInstance(CLSID_GraphicsSettings, nullptr, CLSCTX_INPROC_SERVER,
                                     __uuidof(IGraphicsSettings), reinterpret_cast<void**>(&option))) &&
        option) {
      option->get_CompressedTextures(&compressed);
      option->Release();
    }
    // After its Release the pointer is only tested, as a sign that the settings object existed.
    // With compression off, GL 1.2 gives ".555" and an older or unknown version ".888"; with
    // compression on, textureExtension keeps the value it already had.
    if (!option || compressed == 0) {
      const GlConfigurationHelper* gl = GlConfigurationHelper::Instance();
      display->textureExtension = String(gl && gl->IsVersionGreaterOrEqualTo("1.2") ? u".555" : u".888");
    }
    // Set whichever way the choice went, so a later change of the compression setting does not
    // reach this display.
    display->textureExtensionKnown = true;
  }
  *suffix = display->textureExtension;
}

void SimpleSkyvane::RegisterTreeDisplayOps() {
  static std::once_flag once;
  std::call_once(once, [] {
    CacheTreeDisplayOps ops;
    ops.setColor = [](void* d, double r, double g, double b, double a) { AsDisplay(d)->SetGLColor(r, g, b, a); };
    ops.setLineWidth = [](void* d, float width) { AsDisplay(d)->SetGLLineWidth(width); };
    // The free list works as a stack: the query returned last is handed out first. When it is
    // empty the answer is false and the id is not written.
    ops.takeFreeQuery = [](void* d, uint32_t* id) {
      std::vector<uint32_t>& list = AsDisplay(d)->freeQueries;
      if (list.empty()) return false;
      *id = list.back();
      list.pop_back();
      return true;
    };
    ops.returnQuery = [](void* d, uint32_t id) { AsDisplay(d)->freeQueries.push_back(id); };
    ops.frameCounter = [](void*) { return ProcessFrameCounter(); };
    ops.setRefreshPending = [](void* d) { AsDisplay(d)->redrawPending = 1; };
    ops.textureSuffix = [](void* d) {
      String suffix;
      GetTextureFormatSuffix(AsDisplay(d), &suffix);
      return suffix;
    };
    // A display without an engine manager answers null, which the caller has to expect.
    ops.engineMemory = [](void* d) -> vozMemory* {
      vozManager* manager = AsDisplay(d)->engineManager;
      return manager ? manager->GetMemory() : nullptr;
    };
    ops.lowMemory = [] { OutOfMemoryFlag() = 1; };
    ops.queueTextureDefinition = ::QueueTextureDefinition;
    ops.defineTexture = ::DefineTexture;
    ops.layerTexture = LayerTextureOf;
    SetCacheTreeDisplayOps(ops);
    SetTextureDefinitionHandlers(
        [](void* d, GCTexture* record, int slot) { return QueueTextureDefinition(AsDisplay(d), record, slot); },
        [](void* d, GCTexture* record, int slot) { DefineTexture(AsDisplay(d), record, slot); });
  });
}
