// The globe document's streams: the writer and the readers of the normal and
// the published-map form, and the whole-document operations around them.
#include <string>

#include "layers/DisplayCalls.h"
#include "layers/GMxDocument.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/CookingHost.h"
#include "platform/objectmodel/DefaultSymbols.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeAnimation.h"
#include "platform/objectmodel/GlobeDocumentParts.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Files.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// A save or load makes one object stream and points it at one storage stream after another.
// Success without an object becomes E_FAIL, so callers may use the result after a plain FAILED
// test.
HRESULT NewObjectStream(Ref<IObjectStream>* objects) {
  const HRESULT hr =
      PlinCreateInstance(CLSID_ObjectStream, nullptr, CLSCTX_INPROC_SERVER, IObjectStream::kIID, objects->put_void());
  if (FAILED(hr)) return hr;
  return *objects ? S_OK : E_FAIL;
}

HRESULT CreateStream(IStorage* storage, const WCHAR* name, Ref<IStream>* stream) {
  // STGM_CREATE replaces a stream of the same name, so saving again into the same storage leaves
  // no tail of older, longer content.
  const HRESULT hr = storage->CreateStream(name, CGMxDocument::kStreamCreateMode, 0, 0, stream->put());
  if (FAILED(hr)) return hr;
  return *stream ? S_OK : E_FAIL;
}

HRESULT OpenStream(IStorage* storage, const WCHAR* name, Ref<IStream>* stream) {
  // Opened for exclusive use: the same stream cannot be opened a second time until the first
  // reference is gone.
  const HRESULT hr = storage->OpenStream(name, nullptr, CGMxDocument::kStreamOpenMode, 0, stream->put());
  if (FAILED(hr)) return hr;
  return *stream ? S_OK : E_FAIL;
}

// The viewer as the documents reach it (its caption, redraw and camera).
Ref<ISceneViewer> DocumentViewer(IGlobeViewer* viewer) {
  Ref<ISceneViewer> scene;
  // A null viewer and one without this interface both give an empty reference, which callers must
  // test.
  if (viewer != nullptr) viewer->QueryInterface(IID_DocumentViewer, scene.put_void());
  return scene;
}

// Hands text and the redraw to the viewer, then gives its camera.
HRESULT PrepareViewerCamera(ISceneViewer* viewer, const String& caption, Ref<ICamera>* camera) {
  BSTR text = SysAllocString(caption.c_str());
  // The results of the caption and the redraw are ignored; only a missing camera makes this fail.
  viewer->put_Caption(text);
  SysFreeString(text);
  viewer->Redraw(VARIANT_FALSE);
  if (FAILED(viewer->get_Camera(camera->put())) || !*camera) return E_UNEXPECTED;
  return S_OK;
}

HRESULT ReadI32(IStream* stream, int32_t* value) { return PlinStreamRead(stream, value); }

// Tells the globe the document's folder (the current folder while it is read).
void TellDocumentFolder(IGlobeDocumentFolder* documentFolder) {
  // The first call gives the size with the terminator, the second the length without it. For
  // C:\Maps that is 8 and then 7, so the text ends up 7 characters long. If the first call fails,
  // an empty text is handed on.
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::u16string current(n, u'\0');
  current.resize(n == 0 ? 0 : GetCurrentDirectoryW(n, current.data()));
  BSTR here = SysAllocStringLen(current.data(), static_cast<UINT>(current.size()));
  documentFolder->put_DocumentFolder(here);
  SysFreeString(here);
}

}  // namespace

// ------------------------------------------------------------------ writing

HRESULT CGMxDocument::SaveToStorageEx(IStorage* storage, IGlobe* globe, IGlobeViewer* viewer) {
  // Nothing is committed in this method. Any step may therefore return at once, and the caller
  // reverts the partly written storage.
  Ref<IObjectStream> objects;
  HRESULT hr = NewObjectStream(&objects);
  if (FAILED(hr)) return hr;

  {  // "Version"
    Ref<IStream> stream;
    if (FAILED(hr = CreateStream(storage, u"Version", &stream))) return hr;
    objects->putref_Stream(stream.get());
    // The text goes before the number because the reader takes them in this order and hands the
    // text to its object stream before it loads any object.
    if (FAILED(hr = String(kVersionText).Write(objects.get()))) return hr;
    if (FAILED(hr = PlinStreamWrite(objects.get(), kDocumentVersion))) return hr;
  }
  {  // "Default Symbols"
    Ref<IStream> stream;
    if (FAILED(hr = CreateStream(storage, u"Default Symbols", &stream))) return hr;
    objects->putref_Stream(stream.get());
    // The value and the symbols come from newly created objects, not from the globe being saved.
    Ref<ISymbolDefaults> defaults;
    if (FAILED(hr = PlinCreateInstance(CLSID_SymbolDefaults, nullptr, CLSCTX_INPROC_SERVER, ISymbolDefaults::kIID,
                                       defaults.put_void())))
      return hr;
    LONG value = 0;
    if (FAILED(hr = defaults->get_DefaultsValue(&value))) return hr;
    if (FAILED(hr = PlinStreamWrite(objects.get(), static_cast<int32_t>(value)))) return hr;
    // The order of this table is part of the file format: the reader loads entries 0 to 4 by
    // position, each with the interface listed there.
    for (const auto& symbol : nimbrel::om::kDefaultSymbolClasses) {
      Ref<IUnknown> object;
      if (FAILED(hr = PlinCreateInstance(symbol.clsid, nullptr, CLSCTX_INPROC_SERVER, symbol.iid, object.put_void())))
        return hr;
      if (FAILED(hr = objects->SaveObject(object.get()))) return hr;
    }
  }
  {  // "Scene"
    Ref<IStream> stream;
    if (FAILED(hr = CreateStream(storage, u"Scene", &stream))) return hr;
    objects->putref_Stream(stream.get());
    auto scene = QueryAs<IGlobeScene>(globe);
    if (!scene) return E_NOINTERFACE;
    // The scene storage companion is optional; no such class is registered
    // in this process, so its steps around the scene are skipped.
    if (FAILED(hr = objects->SaveObject(scene.get()))) return hr;
  }
  // S_FALSE passes a FAILED test, so the callers still commit. WriteAllObjectsStorageEx hands it
  // on, while WriteAllObjectsStorage turns it into S_OK.
  if (viewer == nullptr) return S_FALSE;  // a complete write without a viewer

  HRESULT viewResult;
  {  // "View"
    Ref<IStream> stream;
    if (FAILED(hr = CreateStream(storage, u"View", &stream))) return hr;
    objects->putref_Stream(stream.get());
    // Written through the object stream, not the bare one; the reader does the same from version
    // 12 on.
    viewResult = SaveMainView(objects.get(), viewer);
    if (FAILED(viewResult)) return viewResult;
  }
  if (auto access = QueryAs<IGlobeAnimationAccess>(globe)) {  // "Animation"
    Ref<IUnknown> animation;
    access->get_AnimationObject(animation.put());
    if (animation) {
      Ref<IStream> stream;
      // An animation stream that cannot be created is passed over, but once it exists a failed
      // save fails the whole write, so no half-written animation is committed.
      if (SUCCEEDED(CreateStream(storage, u"Animation", &stream))) {
        objects->putref_Stream(stream.get());
        auto persist = QueryAs<IPersistStream>(animation.get());
        if (!persist || FAILED(persist->Save(objects.get(), TRUE))) return E_FAIL;
      }
    }
  }
  {  // "Bookmarks"
    auto bookmarks = QueryAs<IGlobeBookmarks>(globe);
    if (!bookmarks) return E_NOINTERFACE;
    Ref<IStream> stream;
    if (FAILED(hr = CreateStream(storage, u"Bookmarks", &stream))) return hr;
    objects->putref_Stream(stream.get());
    if (FAILED(hr = bookmarks->SaveBookmarks(objects.get()))) return hr;
  }
  // Detaches the last stream, so the object stream no longer refers to it.
  objects->putref_Stream(nullptr);
  return viewResult;
}

// The main viewer's caption and its camera's persisted state, so that the
// document opens where it was saved.
HRESULT CGMxDocument::SaveMainView(IStream* stream, IGlobeViewer* viewer) {
  // The reader refuses the view when either of these two numbers is below 1.
  HRESULT hr = PlinStreamWrite(stream, static_cast<uint16_t>(1));
  if (SUCCEEDED(hr)) hr = PlinStreamWrite(stream, static_cast<uint16_t>(1));
  if (FAILED(hr)) return hr;
  auto scene = DocumentViewer(viewer);
  BSTR caption = nullptr;
  if (scene) scene->get_Caption(&caption);
  // A missing caption is written as an empty string, never left out: the camera follows directly,
  // and the reader finds it only by having read a string first.
  hr = String(caption != nullptr ? caption : u"").Write(stream);
  SysFreeString(caption);
  if (FAILED(hr)) return hr;
  Ref<IUnknown> camera;
  if (scene) {
    Ref<ICamera> own;
    if (SUCCEEDED(scene->get_Camera(own.put())) && own) camera = Ref<IUnknown>(own.get());
  }
  // Without a viewer camera a new one is stored, so the stream has a camera for LoadMainView to
  // load.
  if (!camera && FAILED(hr = PlinCreateInstance(CLSID_DocumentCamera, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_DocumentCamera, camera.put_void())))
    return hr;
  auto persist = QueryAs<IPersistStream>(camera.get());
  if (!persist) return E_NOINTERFACE;
  // TRUE tells the camera to clear its changed flag once it is saved.
  return persist->Save(stream, TRUE);
}

HRESULT CGMxDocument::WriteAllObjectsStorageEx(IStorage* storage, IGlobe* globe, int) {
  if (storage == nullptr || globe == nullptr) return E_POINTER;
  // Without a path nothing is written, and S_FALSE does not show up in a FAILED test.
  if (m_path == nullptr || m_path[0] == 0) return S_FALSE;
  Ref<IUnknown> display;
  Ref<IGlobeViewer> viewer;
  // The result is ignored because both outputs are null when not found: no display means nothing
  // to hide, no viewer means a shorter document.
  DisplayAndViewer(globe, display.put(), viewer.put());
  // Hidden while the globe is written. There is no return between here and the matching call
  // below, so the display is shown again after failures as well.
  if (display) velmar::display_calls::PutVisible(display.get(), false);
  HRESULT hr = SaveToStorageEx(storage, globe, viewer.get());
  if (FAILED(hr)) {
    storage->Revert();
  } else {
    // The streams written so far exist only in the transaction; this makes them part of the file.
    // If it fails, they are dropped and its error replaces the save's result.
    const HRESULT committed = storage->Commit(0);
    if (FAILED(committed)) storage->Revert(), hr = committed;
  }
  if (display) velmar::display_calls::PutVisible(display.get(), true);
  return hr;
}

HRESULT CGMxDocument::WriteAllObjectsStorage(IStorage* storage, IGlobe* globe) {
  if (storage == nullptr || globe == nullptr) return E_POINTER;
  if (m_path == nullptr || m_path[0] == 0) return S_FALSE;
  // Passes no viewer, so the write ends after the scene, and the display is neither looked up nor
  // hidden.
  const HRESULT hr = SaveToStorage(storage, globe);
  if (FAILED(hr)) {
    storage->Revert();
    return hr;
  }
  const HRESULT committed = storage->Commit(0);
  if (FAILED(committed)) {
    storage->Revert();
    return committed;
  }
  return S_OK;
}

// ------------------------------------------------------------------ reading

HRESULT CGMxDocument::LoadMainView(IStream* stream, IGlobeViewer* viewer) {
  uint16_t a = 0, b = 0;
  HRESULT hr = PlinStreamRead(stream, &a);
  if (SUCCEEDED(hr)) hr = PlinStreamRead(stream, &b);
  if (FAILED(hr)) return hr;
  if (a < 1 || b < 1) return E_FAIL;
  String caption;
  // The caption is read before the viewer is looked up, which leaves the stream standing at the
  // camera's data for the load at the end.
  if (FAILED(hr = caption.Read(stream))) return hr;
  auto scene = DocumentViewer(viewer);
  if (!scene) return E_NOINTERFACE;
  Ref<ICamera> camera;
  // Caption and redraw reach the viewer before its camera is loaded, so a camera that fails to
  // load leaves the new caption in place.
  if (FAILED(hr = PrepareViewerCamera(scene.get(), caption, &camera))) return hr;
  auto persist = QueryAs<IPersistStream>(camera.get());
  if (!persist) return E_NOINTERFACE;
  return persist->Load(stream);
}

// The version read first decides which streams are opened and how their content is laid out.
// Version, scene and, above version 14, default symbols must be present; view, animation and
// bookmarks may be missing.
HRESULT CGMxDocument::LoadFromStorageEx(IStorage* storage, IGlobe* globe, IGlobeViewer* viewer) {
  Ref<IObjectStream> objects;
  HRESULT hr = NewObjectStream(&objects);
  if (FAILED(hr)) return hr;

  uint16_t version = 0;
  {  // "Version"
    Ref<IStream> stream;
    if (FAILED(hr = OpenStream(storage, u"Version", &stream))) return hr;
    objects->putref_Stream(stream.get());
    String text;
    if (FAILED(hr = text.Read(objects.get()))) return hr;
    BSTR versionText = SysAllocString(text.c_str());
    // Set before the first object is loaded, so the object stream knows the file's version text by
    // then.
    objects->put_FileVersion(versionText);
    SysFreeString(versionText);
    if (FAILED(hr = PlinStreamRead(objects.get(), &version))) return hr;
    // With the present constants 23 is still read and 24 is refused.
    if (version >= kRefusedVersion) return E_FAIL;
  }
  if (version > 14) {  // "Default Symbols": read to pass over them
    Ref<IStream> stream;
    if (FAILED(hr = OpenStream(storage, u"Default Symbols", &stream))) return hr;
    objects->putref_Stream(stream.get());
    const auto& symbols = nimbrel::om::kDefaultSymbolClasses;
    // The sequence mirrors the writer: the number first, then symbols 0 to 4. The loaded symbols
    // are dropped and never reach the globe, yet one that fails to load fails the whole read.
    struct Step {
      uint16_t after;  // read when the version is above this
      const IID* iid;  // null: the leading i32
    } steps[] = {{3, nullptr},          {5, &symbols[0].iid},  {5, &symbols[1].iid},
                 {5, &symbols[2].iid},  {13, &symbols[3].iid}, {12, &symbols[4].iid}};
    for (const auto& step : steps) {
      if (version <= step.after) continue;
      if (step.iid == nullptr) {
        int32_t value = 0;
        hr = ReadI32(objects.get(), &value);
      } else {
        Ref<IUnknown> symbol;
        hr = objects->LoadObject(*step.iid, nullptr, symbol.put_void());
      }
      if (FAILED(hr)) return hr;
    }
  }
  {  // "Scene"
    Ref<IStream> stream;
    if (FAILED(hr = OpenStream(storage, u"Scene", &stream))) return hr;
    objects->putref_Stream(stream.get());
    // Version 1 holds the globe's own persisted form, so it is loaded from the bare stream without
    // the object stream.
    if (version == 1) {
      auto persist = QueryAs<IPersistStream>(globe);
      if (!persist) return E_NOINTERFACE;
      if (FAILED(hr = persist->Load(stream.get()))) return hr;
    } else {
      int32_t skipped = 0;
      // Leading numbers to step over: version 3 has one, versions 4 to 6 have two, version 2 and
      // those from 7 on have none. Miscounting them would start the scene at the wrong byte.
      if (version >= 3 && version <= 6 && FAILED(hr = ReadI32(objects.get(), &skipped))) return hr;
      if (version >= 4 && version <= 6 && FAILED(hr = ReadI32(objects.get(), &skipped))) return hr;
      auto scene = QueryAs<IGlobeScene>(globe);
      if (!scene) return E_NOINTERFACE;
      // Loads into the caller's globe, where LoadObject would give back another object.
      if (FAILED(hr = objects->ReplaceObject(scene.get()))) return hr;
    }
  }
  if (viewer != nullptr) {  // "View": a missing or unreadable view is passed over
    Ref<IStream> stream;
    if (SUCCEEDED(OpenStream(storage, u"View", &stream))) {
      objects->putref_Stream(stream.get());
      // The result is dropped on purpose, so a damaged view does not cost the user the globe.
      // Views before version 12 are read from the bare stream.
      LoadMainView(version < 12 ? stream.get() : static_cast<IStream*>(objects.get()), viewer);
    }
  }
  Ref<IUnknown> animation;
  if (auto access = QueryAs<IGlobeAnimationAccess>(globe)) access->get_AnimationObject(animation.put());
  // m_skipAnimation comes from CreateGlobeForImport; with it set, no animation stream is opened.
  if (!m_skipAnimation && animation) {
    auto parts = QueryAs<IGlobeAnimationObject>(animation.get());
    // Before version 11 the animation lies in two streams, each optional. When one is there but
    // cannot be used, the read stops with S_FALSE: scene and view are in place, bookmarks are not
    // read.
    if (version < 11) {
      Ref<IStream> stream;
      if (SUCCEEDED(OpenStream(storage, u"Sequences", &stream))) {
        objects->putref_Stream(stream.get());
        Ref<IAnimationSequences> sequences;
        if (!parts || FAILED(parts->get_Sequences(sequences.put())) || !sequences ||
            FAILED(sequences->ReadSequences(objects.get())))
          return S_FALSE;
      }
      // Lets go of the sequences before the same variable receives the next stream.
      stream = Ref<IStream>();
      if (SUCCEEDED(OpenStream(storage, u"AnimationEnvironment", &stream))) {
        objects->putref_Stream(stream.get());
        Ref<IUnknown> stored;
        if (FAILED(objects->LoadObject(IStoredAnimationEnvironment::kIID, nullptr, stored.put_void())) || !stored)
          return S_FALSE;
        // The stored environment is a separate object, so its settings are copied into the one the
        // globe's animation already has.
        auto from = QueryAs<IAnimationEnvironment>(stored.get());
        Ref<IAnimationEnvironment> to;
        if (!from || !parts || FAILED(parts->get_Environment(to.put())) || !to) return S_FALSE;
        double duration = 0, start = 0, end = 0;
        VARIANT_BOOL loop = 0, reverse = 0;
        LONG repeat = 0;
        // Each setting is copied only if it could be read; otherwise the target keeps its own
        // value. A file lacking one setting therefore still gives the others.
        if (SUCCEEDED(from->get_Duration(&duration))) to->put_Duration(duration);
        if (SUCCEEDED(from->get_Loop(&loop))) to->put_Loop(loop);
        if (SUCCEEDED(from->get_Range(&start, &end))) to->put_Range(start, end);
        if (SUCCEEDED(from->get_Reverse(&reverse))) to->put_Reverse(reverse);
        if (SUCCEEDED(from->get_RepeatCount(&repeat))) to->put_RepeatCount(repeat);
      }
    } else {
      Ref<IStream> stream;
      // Either stream name is accepted, the plain one first. If neither opens, the animation stays
      // as it is; once one opens, a failed load ends the read with that error.
      if (SUCCEEDED(OpenStream(storage, u"Animation", &stream)) ||
          SUCCEEDED(OpenStream(storage, u"VELMAR Animation", &stream))) {
        objects->putref_Stream(stream.get());
        auto persist = QueryAs<IPersistStream>(animation.get());
        if (!persist) return E_FAIL;
        if (FAILED(hr = persist->Load(objects.get()))) return hr;
      }
    }
  }
  {  // "Bookmarks": a document written without a viewer has none
    Ref<IStream> stream;
    // Leaves with S_OK, whatever kept the stream from opening.
    if (FAILED(OpenStream(storage, u"Bookmarks", &stream))) return S_OK;
    objects->putref_Stream(stream.get());
    auto bookmarks = QueryAs<IGlobeBookmarks>(globe);
    if (!bookmarks) return E_NOINTERFACE;
    hr = bookmarks->LoadBookmarks(objects.get());
  }
  objects->putref_Stream(nullptr);
  return hr;
}

HRESULT CGMxDocument::LoadFromPMFStorageEx(IStorage* storage, IGlobe* globe, IGlobeViewer* viewer) {
  Ref<IObjectStream> objects;
  HRESULT hr = NewObjectStream(&objects);
  if (FAILED(hr)) return hr;
  int32_t version = 0;
  {
    Ref<IStream> stream;
    if (FAILED(hr = OpenStream(storage, u"Alternative Scene", &stream))) return hr;
    // The number is read from the bare stream before the object stream is attached. Both share one
    // read position, so the scene starts right after the number. Here 1 is accepted and 2 is
    // refused.
    if (FAILED(hr = ReadI32(stream.get(), &version))) return hr;
    if (version >= 2) return E_FAIL;
    objects->putref_Stream(stream.get());
    auto scene = QueryAs<IGlobeScene>(globe);
    if (!scene) return E_NOINTERFACE;
    if (FAILED(hr = objects->ReplaceObject(scene.get()))) return hr;
  }
  {
    Ref<IStream> stream;
    // Required in a published map, unlike the "Bookmarks" stream of the normal form: if it cannot
    // be opened, the read fails.
    if (FAILED(hr = OpenStream(storage, u"Alternative Bookmarks", &stream))) return hr;
    if (FAILED(hr = ReadI32(stream.get(), &version))) return hr;
    if (version >= 2) return E_FAIL;
    objects->putref_Stream(stream.get());
    auto bookmarks = QueryAs<IGlobeBookmarks>(globe);
    if (!bookmarks) return E_NOINTERFACE;
    if (FAILED(hr = bookmarks->LoadBookmarks(objects.get()))) return hr;
  }
  auto scene = DocumentViewer(viewer);
  if (!scene) return hr;  // no viewer to take the view
  {
    // Once there is a viewer this stream is required too, and its errors are returned, where the
    // normal form passes over a bad view.
    Ref<IStream> stream;
    if (FAILED(hr = OpenStream(storage, u"Alternative View", &stream))) return hr;
    objects->putref_Stream(stream.get());
    if (FAILED(hr = ReadI32(stream.get(), &version))) return hr;
    if (version >= 2) return E_FAIL;
    String caption;
    if (FAILED(hr = caption.Read(stream.get()))) return hr;
    Ref<ICamera> camera;
    if (FAILED(hr = PrepareViewerCamera(scene.get(), caption, &camera))) return hr;
    // The camera was stored as an object here, so it is replaced through the object stream instead
    // of by its own Load.
    hr = objects->ReplaceObject(camera.get());
  }
  objects->putref_Stream(nullptr);
  return hr;
}

HRESULT CGMxDocument::DisplayAndViewer(IGlobe* globe, IUnknown** display, IGlobeViewer** viewer) {
  *display = nullptr;
  *viewer = nullptr;
  auto object = QueryAs<IGlobeObject>(globe);
  // E_FAIL stands only for a missing display. A display without a usable main viewer gives S_OK
  // and a null viewer, and the caller owns a reference to whatever is returned.
  if (!object || FAILED(object->get_Display(display)) || *display == nullptr) return E_FAIL;
  Ref<IUnknown> main;
  if (SUCCEEDED(velmar::display_calls::GetMainViewer(*display, main.put())) && main)
    main->QueryInterface(IGlobeViewer::kIID, reinterpret_cast<void**>(viewer));
  return S_OK;
}

HRESULT CGMxDocument::ReadAllObjectsStorageEx(IStorage* storage, IGlobe* globe, int*) {
  if (storage == nullptr || globe == nullptr) return E_POINTER;
  if (m_path == nullptr || m_path[0] == 0) return S_FALSE;
  Ref<IUnknown> display;
  Ref<IGlobeViewer> viewer;
  DisplayAndViewer(globe, display.put(), viewer.put());
  if (display) velmar::display_calls::PutVisible(display.get(), false);
  // Resets the globe before loading, and after the path test above, so a document without a path
  // leaves the globe as it was.
  if (auto object = QueryAs<IGlobe>(globe)) object->ResetGlobe();
  CSwitchDir folder;
  // Must come before TellDocumentFolder, which takes the document's folder from the process's
  // current folder.
  folder.Switch(m_path);
  auto documentFolder = QueryAs<IGlobeDocumentFolder>(globe);
  if (documentFolder) TellDocumentFolder(documentFolder.get());
  bool published;
  {
    // The inner block releases the probe before the reader opens the same stream; held any longer,
    // the exclusive mode would make that second open fail.
    Ref<IStream> alternative;
    published = SUCCEEDED(OpenStream(storage, u"Alternative Scene", &alternative));
  }
  const HRESULT hr = published ? LoadFromPMFStorageEx(storage, globe, viewer.get())
                               : LoadFromStorageEx(storage, globe, viewer.get());
  // Called after a failed read as well, as are the folder and display steps below; hr still
  // carries the reader's result.
  if (documentFolder) documentFolder->DocumentRead();
  folder.Restore();
  if (display) velmar::display_calls::PutVisible(display.get(), true);
  return hr;
}

HRESULT CGMxDocument::ReadAllObjectsStorage(IStorage* storage, IGlobe* globe) {
  if (storage == nullptr) return E_POINTER;
  Ref<IGlobe> target(globe);
  // Without a globe the document is read into a temporary one that is released on return, so the
  // caller learns only the result.
  if (!target) {
    Ref<IGlobeObject> made;
    const HRESULT hr =
        PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_INPROC_SERVER, IGlobeObject::kIID, made.put_void());
    if (FAILED(hr)) return hr;
    if (!made) return E_FAIL;
    target = Ref<IGlobe>(static_cast<IGlobe*>(made.get()));
  }
  CSwitchDir folder;
  // The path is optional here, while ReadAllObjectsStorageEx does nothing without one.
  if (m_path != nullptr && m_path[0] != 0) folder.Switch(m_path);
  Ref<IUnknown> cookingHost;
  // Gives the globe this host's display before anything is loaded. If the class, its display
  // interface or the globe's display site is missing, the read goes on with the display the globe
  // has.
  if (SUCCEEDED(PlinCreateInstance(CLSID_CookingHostDisplay, nullptr, CLSCTX_INPROC_SERVER, ICookingHost::kIID,
                                   cookingHost.put_void())) &&
      cookingHost) {
    Ref<IUnknown> display;
    cookingHost->QueryInterface(velmar::display_calls::IID_Skyvane3, display.put_void());
    if (auto site = QueryAs<IGlobeDisplaySite>(target.get()); site && display) site->putref_Display(display.get());
  }
  auto documentFolder = QueryAs<IGlobeDocumentFolder>(target.get());
  if (documentFolder) TellDocumentFolder(documentFolder.get());
  // Passes no viewer, so the "View" stream is not opened; animation and bookmarks are still read.
  const HRESULT hr = LoadFromStorage(storage, target.get());
  if (documentFolder) documentFolder->DocumentRead();
  return hr;
}
