// The display's texture definer: the queue the drawing trees fill, the
// background thread that defines the most visible textures coarse slots
// first, and the definition of one slot.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Files.h"
#include "render/Redraw.h"
#include "render/SceneDraw.h"
#include "textures/GCTexture.h"
#include "textures/RawTextureFile.h"
#include "textures/TextureMessages.h"
#include "tilecache/TextureThreads.h"

namespace {

// Brings a requested slot into the range the record uses. The upper end is levelSettings[0],
// itself capped to the slot arrays, so with a setting of 0 each request lands on slot 0.
int LowerSlot(const GCTexture* record, int slot) {
  int highest = record->levelSettings[0];
  if (highest > GCTexture::kSlots - 1) highest = GCTexture::kSlots - 1;
  if (slot < 0) slot = 0;
  return slot > highest ? highest : slot;
}

// Sets kDefined and clears kPending in one assignment. It is also used for slots that cannot be
// defined, because QueueTextureDefinition refuses a slot with either flag.
void MarkDefined(GCTexture* record, int slot) {
  record->slotFlags[slot] = static_cast<uint8_t>((record->slotFlags[slot] | GCTexture::kDefined) & ~GCTexture::kPending);
}

struct TextureSettings {
  bool compressed = false;
  LONG mode = 1;
};

// Reads the settings anew for each definition that gets this far, so a change applies to the next
// texture. If the settings object cannot be created, the defaults stand: no compression, mode 1.
TextureSettings ReadTextureSettings() {
  TextureSettings s;
  IGraphicsSettings* settings = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_GraphicsSettings, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IGraphicsSettings),
                                reinterpret_cast<void**>(&settings))) ||
      !settings)
    return s;
  VARIANT_BOOL value = 0;
  settings->get_CompressedTextures(&value);
  s.compressed = value != 0;
  if (FAILED(settings->get_TextureCompressionMode(&s.mode))) s.mode = 1;
  settings->Release();
  return s;
}

void AddTextureUsage(SimpleSkyvane* display, double bytes) {
  if (bytes <= 0 || !display->engineManager) return;
  // The factor is 1 / 1048576, so the usage is counted in megabytes: 4194304 bytes add 4.
  if (vozMemory* memory = display->engineManager->GetMemory())
    memory->UpdateTextureUsage(bytes * 9.536743e-7, GCTexture::kDecodedUsage);
}

// Frees the pixels only if the record owns them; borrowed ones, such as those in the shared source
// buffer, are just let go. Clearing ownsPixels matters to DefineTexture, which stores a borrowed
// pointer right after this call.
void ReleasePixels(GCTexture* record) {
  if (record->ownsPixels) std::free(record->pixels);
  record->pixels = nullptr;
  record->ownsPixels = 0;
}

// Takes the lock for the look alone, so the answer may be out of date by the time the caller acts
// on it.
bool ListsEmpty(TextureDefinerState& d) {
  EnterCriticalSection(d.lock);
  const bool empty = d.lists[0].empty() && d.lists[1].empty() && d.lists[2].empty();
  LeaveCriticalSection(d.lock);
  return empty;
}

void ClearLists(TextureDefinerState& d) {
  EnterCriticalSection(d.lock);
  for (auto& list : d.lists) list.clear();
  LeaveCriticalSection(d.lock);
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The definer's own context, in the share group of the context the first
// queueing thread drew with, so that what it defines shows in the viewers.
struct DefinerContext {
  ServerGLContext window;  // its hidden window (its first context is dropped)
  HGLRC rc = nullptr;
  bool Make(HGLRC shareWith) {
    // This creates the window and device context that wglCreateContext needs below.
    if (!window.MakeCurrent(nullptr)) return false;
    wglMakeCurrent(nullptr, nullptr);
    rc = wglCreateContext(window.dc);
    if (!rc) return false;
    // Sharing is set up before the new context is made current, while it has no objects of its own
    // yet.
    if (shareWith) wglShareLists(shareWith, rc);
    return wglMakeCurrent(window.dc, rc) != FALSE;
  }
  ~DefinerContext() {
    // A context is unbound before it is deleted, and the window goes last because the context was
    // made on its device context.
    wglMakeCurrent(nullptr, nullptr);
    if (rc) wglDeleteContext(rc);
    window.Release();
  }
};

// Body of the definer thread: picks one record at a time under the lock and defines it outside the
// lock, so drawing threads can go on queueing meanwhile. It sleeps 50 ms when nothing can be
// picked and polls every 13 ms while the lists are empty. The loop ends once stopping is set or
// the display is gone.
void TextureDefinerThreadProc() {
  TextureDefinerState& d = TextureDefiner();
  if (FAILED(CoInitialize(nullptr))) {
    d.display = nullptr;
    return;
  }
  {
    // The inner scope makes the context's destructor run before CoUninitialize.
    DefinerContext context;
    context.Make(d.shareWith);
    while (!d.stopping && d.display) {
      GCTexture* record = nullptr;
      int slot = 0;
      bool picked = false;
      EnterCriticalSection(d.lock);
      // With either flag raised nothing is picked, and the branches below only wait.
      if (!OutOfMemoryFlag() && !TexturePurgeFlag()) picked = PickTextureToDefine(d.lists, &record, &slot);
      LeaveCriticalSection(d.lock);
      // Out of memory, all waiting requests are dropped, with the purge flag raised during the
      // clearing. Queueing does not set kPending, so the dropped records can be queued again. If a
      // purge is already under way, this thread leaves the lists alone.
      if (OutOfMemoryFlag()) {
        if (!TexturePurgeFlag()) {
          TexturePurgeFlag() = 1;
          ClearLists(d);
          TexturePurgeFlag() = 0;
        }
        Sleep(50);
      } else if (!picked || TexturePurgeFlag()) {
        Sleep(50);
      } else if (!(record->slotFlags[slot] & GCTexture::kDefined)) {
        // requestedSlot takes the slot as picked, before LowerSlot may reduce it.
        record->requestedSlot = static_cast<uint8_t>(slot);
        slot = LowerSlot(record, slot);
        record->slotFlags[slot] |= GCTexture::kPending;
        if (auto* display = static_cast<SimpleSkyvane*>(d.display)) {
          d.busy = true;
          SimpleSkyvane::DefineTexture(display, record, slot);
          d.busy = false;
        }
      }
      if (d.stopping) break;
      while (!d.stopping && ListsEmpty(d)) Sleep(13);
    }
    ClearLists(d);
  }
  CoUninitialize();
}

}  // namespace

// Adds the record to the list of its slot and starts the definer thread on the first accepted
// request. False means nothing was queued: a null argument, a definer that is stopping, or a slot
// already defined or in work.
bool SimpleSkyvane::QueueTextureDefinition(SimpleSkyvane* display, GCTexture* record, int slot) {
  if (!display || !record) return false;
  TextureDefinerState& d = TextureDefiner();
  if (d.stopping) return false;
  slot = LowerSlot(record, slot);
  if (record->slotFlags[slot] & (GCTexture::kDefined | GCTexture::kPending)) return false;
  {
    std::lock_guard<std::mutex> control(d.control);
    // Tested again under the mutex, since stopping may have begun after the first test and no
    // thread may be started then.
    if (d.stopping) return false;
    if (!d.running) {
      // The thread reads these fields as soon as it runs, so they are all set before it is
      // created. They come from the first request alone; later calls do not change the display,
      // lock or shared context.
      d.dc = wglGetCurrentDC();
      // A caller with no current context falls back to the display's server context for sharing.
      d.shareWith = wglGetCurrentContext() ? wglGetCurrentContext() : display->serverGLContext.rc;
      d.display = display;
      d.lock = &display->textureDefinerLock;
      d.running = true;
      d.thread = std::thread(TextureDefinerThreadProc);
    }
  }
  EnterCriticalSection(d.lock);
  record->lastFrame = ProcessFrameCounter();
  d.lists[slot].push_back(record);
  LeaveCriticalSection(d.lock);
  return true;
}

// Looks for the texture in order of cost: a finished texture file, the raw source file beside it,
// then pixels already in the record. The last two are turned into a texture by the helper process
// or by gluBuild2DMipmaps here. On the ways out that give up for good the slot is marked defined,
// so it is not queued again.
void SimpleSkyvane::DefineTexture(SimpleSkyvane* display, GCTexture* record, int slot) {
  if (!display || !record) return;
  slot = LowerSlot(record, slot);
  // A defined flag without a GL name does not count here, so a direct call tries such a slot
  // again; QueueTextureDefinition looks at the flags alone.
  if (record->glNames[slot] == 0) record->slotFlags[slot] &= static_cast<uint8_t>(~GCTexture::kDefined);
  if (record->slotFlags[slot] & GCTexture::kDefined) return;
  const int pathChars = record->filePath.Length();
  // Table paths separate their folders with backslashes; the system takes '/'.
  const std::string path = nimbrel::win::ToSystemPath(record->filePath.View());

  // A texture file made earlier is only read.
  if (pathChars > 4) {
    if (FILE* ready = std::fopen(path.c_str(), "rb")) {
      std::fclose(ready);
      record->requestedSlot = static_cast<uint8_t>(slot);
      // The usage added is what ReadDDS returns; 0 or less adds nothing.
      AddTextureUsage(display, ReadDDS(display, record, slot));
      return;
    }
  }
  // The raw source file beside it: the path less its last 4 characters.
  TextureWorkBuffers& buffers = display->textureWork;
  bool sourceOpened = false;
  if (pathChars > 4) {
    // "a.jpg.ddt" gives "a.jpg". The cut is by length, whatever the last 4 characters are.
    const std::string sourcePath = nimbrel::win::ToSystemPath(record->filePath.View().substr(0, size_t(pathChars - 4)));
    if (FILE* file = std::fopen(sourcePath.c_str(), "rb")) {
      sourceOpened = true;
      std::fseek(file, 0, SEEK_END);
      const long size = std::ftell(file);
      std::fseek(file, 0, SEEK_SET);
      const bool held = size >= 0 && size <= 0x7FFFFFFF && buffers.Reserve(TextureWorkBuffers::kSource, size);
      if (!held) ReportTextureMessage("SimpleSkyvane::DefineTexture: FAILED to allocate/extend pixel buffer[%d]!", int(size));
      const bool read = held && std::fread(buffers.data[TextureWorkBuffers::kSource], 1, size_t(size), file) == size_t(size);
      std::fclose(file);
      TextureSource source;
      if (!read || !ParseRawTextureFile(buffers.data[TextureWorkBuffers::kSource], size_t(size), &source)) {
        // Nothing to define from: shown as it is, not retried.
        ReleasePixels(record);
        MarkDefined(record, slot);
        return;
      }
      // Must come before the new pointer is stored: it frees the old pixels and clears ownsPixels,
      // so the release at the end does not free memory inside the work buffer.
      ReleasePixels(record);
      record->width = static_cast<uint32_t>(source.width);
      record->height = static_cast<uint32_t>(source.height);
      record->channels = static_cast<uint32_t>(source.channels);
      record->compressionType = source.kind;
      record->byteSize = static_cast<uint32_t>(source.byteCount);
      record->key = source.key;
      record->pixels = const_cast<uint8_t*>(source.pixels);  // in the source buffer
    }
  }
  // With no source file the record has to bring its own pixels and size. If it does not, clearing
  // kPending lets the slot be queued again later.
  if (!sourceOpened &&
      (!record->pixels || record->channels == 0 || record->width == 0 || record->height == 0)) {
    record->slotFlags[slot] &= static_cast<uint8_t>(~GCTexture::kPending);
    return;
  }
  // The pixel limit of 0x7FFFFFFF / 4 keeps width * height * 4 within 32 bits, so the sizes below
  // fit whatever the channel count.
  if (record->channels < 1 || record->channels > 4 || record->width > 65536 || record->height > 65536 ||
      int64_t(record->width) * record->height > 0x7FFFFFFF / 4) {
    ReleasePixels(record);
    MarkDefined(record, slot);
    return;
  }
  if (!display->serverGLContext.EnsureCurrent()) return;

  const TextureSettings settings = ReadTextureSettings();
  // Compression normally needs a path, because the result goes through a texture file. Mode 2
  // allows it without one, and mode 3 turns it off.
  bool compress = settings.compressed && pathChars > 4;
  if (pathChars <= 4) ReportTextureMessage("SimpleSkyvane::DefineTexture: NO DDT FOUND! (size = %d)", pathChars);
  if (settings.mode == 2) compress = settings.compressed;
  if (settings.mode == 3) compress = false;

  double estimate = 0;
  HelperProcessLink* helper = &display->helperLinks[0];
  if (display->helperAvailable && HelperProcessLink::HasChild(helper) && pathChars > 4) {
    if (HelperProcessLink::SendCommand(helper, record->filePath)) {
      // A helper that does not answer within the bound is given up on.
      for (int waited = 0; waited < 60000 && HelperProcessLink::PollReply(helper, true) == 0; waited += 20) Sleep(20);
    }
    record->requestedSlot = static_cast<uint8_t>(slot);
    estimate = ReadDDS(display, record, slot);
  } else {
    static const GLenum kPixelFormats[4] = {GL_LUMINANCE, GL_LUMINANCE_ALPHA, GL_RGB, GL_RGBA};
    const int channels = static_cast<int>(record->channels);
    const int width = static_cast<int>(record->width), height = static_cast<int>(record->height);
    const GLenum pixelFormat = kPixelFormats[channels - 1];
    const int64_t need = int64_t(width) * height * channels;
    const uint8_t* pixels = record->pixels;
    // Fewer bytes than the full image means the pixels are still encoded: 512 x 512 x 3 needs
    // 786432, so a record of 60000 bytes goes through the JPEG decoder, while one with enough
    // bytes is used as it is.
    if (int64_t(record->byteSize) < need) {
      if (!buffers.Reserve(TextureWorkBuffers::kPrimary, need)) {
        ReportTextureMessage("SimpleSkyvane::DefineTexture: FAILED to allocate/extend pixel buffer[%d]!", int(need));
        ReleasePixels(record);
        MarkDefined(record, slot);
        return;
      }
      // 3 is also the kind ParseJpegTextureSource gives its sources, and the bytes are decoded as
      // JPEG below.
      if (record->compressionType < 1) record->compressionType = 3;
      IImageCodec* codec = nullptr;
      HRESULT hr = PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                                      reinterpret_cast<void**>(&codec));
      if (SUCCEEDED(hr) && codec) {
        hr = codec->Decode(kImageEncodingJpeg, width, height, channels, static_cast<LONG>(record->byteSize),
                           record->pixels, buffers.data[TextureWorkBuffers::kPrimary]);
        codec->Release();
      }
      if (FAILED(hr)) {
        // Nothing to draw; defined, so that it is tried once.
        ReleasePixels(record);
        MarkDefined(record, slot);
        return;
      }
      pixels = buffers.data[TextureWorkBuffers::kPrimary];
    }
    // Each mip level has a quarter of the bytes of the one above, and 1 + 1/4 + 1/16 + ...
    // approaches 4/3.
    estimate = double(need) * 4.0 / 3.0;
    // Rows are packed without padding. At the default alignment of 4, a 5-pixel RGB row of 15
    // bytes would be read as 16 and the image would skew.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (!compress) {
      if (record->glNames[slot] == 0) glGenTextures(1, &record->glNames[slot]);
      glBindTexture(GL_TEXTURE_2D, record->glNames[slot]);
      gluBuild2DMipmaps(GL_TEXTURE_2D, channels, width, height, pixelFormat, GL_UNSIGNED_BYTE, pixels);
      MarkDefined(record, slot);
    } else {
      const GLint format = channels == 4 ? GL_COMPRESSED_RGBA_S3TC_DXT5_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
      // DXT5 takes 1 byte per pixel against 4 for RGBA, and DXT1 half a byte against 3 for RGB.
      estimate *= channels == 4 ? 0.25 : 1.0 / 6.0;
      if (pathChars <= 4) {
        if (record->glNames[slot] == 0) glGenTextures(1, &record->glNames[slot]);
        glBindTexture(GL_TEXTURE_2D, record->glNames[slot]);
        gluBuild2DMipmaps(GL_TEXTURE_2D, format, width, height, pixelFormat, GL_UNSIGNED_BYTE, pixels);
        MarkDefined(record, slot);
      } else {
        // The compressed chain is built in a temporary texture, which is bound when WriteDDS is
        // called. It is deleted before ReadDDS loads the slot from the file, and the estimate is
        // replaced by what that returns.
        GLuint temporary = 0;
        glGenTextures(1, &temporary);
        glBindTexture(GL_TEXTURE_2D, temporary);
        gluBuild2DMipmaps(GL_TEXTURE_2D, format, width, height, pixelFormat, GL_UNSIGNED_BYTE, pixels);
        WriteDDS(display, record, nullptr);
        glDeleteTextures(1, &temporary);
        record->requestedSlot = static_cast<uint8_t>(slot);
        estimate = ReadDDS(display, record, slot);
      }
    }
  }
  // Also drops a pointer into the shared source buffer, which the next definition may overwrite or
  // move.
  ReleasePixels(record);
  AddTextureUsage(display, estimate);
}
