#pragma once
// What a globe keeps for its document besides its layers: its bookmarks
// (named camera positions), its animation object, the folder of the document
// it was read from, and its display (made by the display's class id when
// first asked for, unless one was given). GlobeDocumentParts implements these
// interfaces for the globe object, which answers them through it.
//
// Bookmarks' persisted form (ours, kept stable; written by slot 9, read by
// slot 10): u16 version 1, u32 count (at most 100000), then per bookmark a
// u32 name length (at most 4096 units), the UTF-16 name, and f64 latitude,
// longitude (degrees) and altitude (km).
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

// The display interface a globe hands out (the component library's ISkyvane3).
inline constexpr IID IID_GlobeDisplay = MakeGuid("A08BD3FA-8D60-42A3-BD2A-50B013E3F6DA");
// The display's layer interface, whose slot 3 adds a layer.
inline constexpr IID IID_GlobeDisplayLayers = MakeGuid("A1BF002B-4ECB-4328-80BA-DDAE011DAE0C");

#define NIMBREL_GLOBE_PART_RESERVED(n) \
  virtual HRESULT GlobePartReserved##n() { return E_NOTIMPL; }

struct IGlobeBookmarks : IUnknown {
  NIMBREL_IID("BCDB3325-9AFA-11D5-B29F-00508BCDDE28")
  NIMBREL_GLOBE_PART_RESERVED(3)
  NIMBREL_GLOBE_PART_RESERVED(4)
  NIMBREL_GLOBE_PART_RESERVED(5)
  NIMBREL_GLOBE_PART_RESERVED(6)
  NIMBREL_GLOBE_PART_RESERVED(7)
  NIMBREL_GLOBE_PART_RESERVED(8)
  virtual HRESULT SaveBookmarks(IStream* stream) = 0;  // 9
  virtual HRESULT LoadBookmarks(IStream* stream) = 0;  // 10: replaces them (unchanged on a failure)
  // 11 (ours): appends a bookmark.
  virtual HRESULT AddBookmark(BSTR name, double latitude, double longitude, double altitudeKm) = 0;
  virtual HRESULT get_BookmarkCount(LONG* count) = 0;  // 12 (ours)
  // 13 (ours): one bookmark's place.
  virtual HRESULT GetBookmark(LONG index, BSTR* name, double* latitude, double* longitude, double* altitudeKm) = 0;
};

struct IGlobeAnimationAccess : IUnknown {
  NIMBREL_IID("020719A9-5B19-4835-AB76-47908247B6BC")
  NIMBREL_GLOBE_PART_RESERVED(3)
  NIMBREL_GLOBE_PART_RESERVED(4)
  NIMBREL_GLOBE_PART_RESERVED(5)
  virtual HRESULT get_AnimationObject(IUnknown** animation) = 0;    // 6: null and S_FALSE when none
  virtual HRESULT putref_AnimationObject(IUnknown* animation) = 0;  // 7 (ours): null removes it
};

struct IGlobeDocumentFolder : IUnknown {
  NIMBREL_IID("8DDE2FEA-BEEA-4245-B4D2-36065C4B12BC")
  virtual HRESULT put_DocumentFolder(BSTR folder) = 0;   // 3: before a document is read
  virtual HRESULT get_DocumentFolder(BSTR* folder) = 0;  // 4 (ours)
  virtual HRESULT DocumentRead() = 0;                    // 5: after it was read
};

struct IGlobeDisplaySite : IUnknown {
  NIMBREL_IID("8B947D36-96B4-4E12-9FBF-73A70C3680A2")
  virtual HRESULT putref_Display(IUnknown* display) = 0;  // 3: the globe's display from now on
};

namespace nimbrel::om {

class GlobeDocumentParts final : public IGlobeBookmarks,
                                 public IGlobeAnimationAccess,
                                 public IGlobeDocumentFolder,
                                 public IGlobeDisplaySite {
 public:
  // owner: the globe, which counts the references of these interfaces.
  explicit GlobeDocumentParts(IUnknown* owner) : m_owner(owner) {}
  ~GlobeDocumentParts();
  GlobeDocumentParts(const GlobeDocumentParts&) = delete;
  GlobeDocumentParts& operator=(const GlobeDocumentParts&) = delete;

  // The interface for riid, or null (the owner's QueryInterface asks here).
  void* Find(REFIID riid);
  // The display (ISkyvane3), made by class id when none was given yet.
  HRESULT GetDisplay(IUnknown** display);
  // The display given or made so far (not counted), or null.
  IUnknown* CurrentDisplay() const { return m_display.get(); }
  // Hands a layer added to the globe to its display, when it has one
  // (through the display's layer interface; its answer is not needed).
  void HandLayerToDisplay(IUnknown* layer);
  // Lets go of the bookmarks (the display and the animation object stay: a
  // document's animation is read into the object the globe has).
  void ResetDocument();
  int BookmarkCount() const { return static_cast<int>(m_bookmarks.size()); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_owner->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return m_owner->AddRef(); }
  ULONG Release() override { return m_owner->Release(); }

  HRESULT SaveBookmarks(IStream* stream) override;
  HRESULT LoadBookmarks(IStream* stream) override;
  HRESULT AddBookmark(BSTR name, double latitude, double longitude, double altitudeKm) override;
  HRESULT get_BookmarkCount(LONG* count) override;
  HRESULT GetBookmark(LONG index, BSTR* name, double* latitude, double* longitude, double* altitudeKm) override;

  HRESULT get_AnimationObject(IUnknown** animation) override;
  HRESULT putref_AnimationObject(IUnknown* animation) override;

  HRESULT put_DocumentFolder(BSTR folder) override;
  HRESULT get_DocumentFolder(BSTR* folder) override;
  HRESULT DocumentRead() override { return S_OK; }

  HRESULT putref_Display(IUnknown* display) override;

 private:
  struct Bookmark {
    std::u16string name;
    double latitude, longitude, altitudeKm;
  };
  IUnknown* m_owner;
  std::vector<Bookmark> m_bookmarks;
  Ref<IUnknown> m_animation;
  Ref<IUnknown> m_display;
  std::u16string m_folder;
};

}  // namespace nimbrel::om
