#pragma once
// The object model's graphic elements as screen overlays use them: the
// element with its anchor, picture and text elements, the map's two overlay
// display flags, and the dynamic display an overlay turns into glyphs.
// Interfaces only: hosts and tests provide the objects.
#include "platform/com/ComTypes.h"
#include "platform/windows/WinTypes.h"

#define NIMBREL_ELEMENT_RESERVED(n) \
  virtual HRESULT ElementReserved##n() { return E_NOTIMPL; }

// An element placed on a map's frame: its geometry and its anchor code
// (0 top left, 1 top centre, 2 top right, 3 middle left, 4 centre,
// 5 middle right, 6 bottom left, 7 bottom centre, 8 bottom right).
struct IElement : IUnknown {
  NIMBREL_IID("9B001319-9ED7-11D0-859E-0800091A2A72")
  virtual HRESULT get_Geometry(IUnknown** geometry) = 0;    // 3
  virtual HRESULT putref_Geometry(IUnknown* geometry) = 0;  // 4
  virtual HRESULT get_Anchor(LONG* anchor) = 0;             // 5
  virtual HRESULT put_Anchor(LONG anchor) = 0;              // 6
};

// A picture element: answers this interface; slot 13 gives the GDI bitmap of
// its picture (the element keeps it).
struct IPictureElement : IUnknown {
  NIMBREL_IID("C0A341C4-CFE2-11D1-9140-0000F87808EE")
  NIMBREL_ELEMENT_RESERVED(3)
  NIMBREL_ELEMENT_RESERVED(4)
  NIMBREL_ELEMENT_RESERVED(5)
  NIMBREL_ELEMENT_RESERVED(6)
  NIMBREL_ELEMENT_RESERVED(7)
  NIMBREL_ELEMENT_RESERVED(8)
  NIMBREL_ELEMENT_RESERVED(9)
  NIMBREL_ELEMENT_RESERVED(10)
  NIMBREL_ELEMENT_RESERVED(11)
  NIMBREL_ELEMENT_RESERVED(12)
  virtual HRESULT get_PictureBitmap(HBITMAP* bitmap) = 0;  // 13
};

// The marker interface every picture element answers too.
struct IPictureElementKind : IUnknown {
  NIMBREL_IID("C0A341C2-CFE2-11D1-9140-0000F87808EE")
};

struct ITextElement : IUnknown {
  NIMBREL_IID("204034D2-F6EA-11D0-83AD-080009B996CC")
  virtual HRESULT get_Symbol(IUnknown** symbol) = 0;  // 3: the text symbol
  virtual HRESULT putref_Symbol(IUnknown* symbol) = 0;  // 4
  virtual HRESULT get_Text(BSTR* text) = 0;   // 5: owned by the caller
  virtual HRESULT put_Text(BSTR text) = 0;    // 6
};

// Two display flags of a map that choose the time overlay's element.
struct IMapOverlayFlags : IUnknown {
  NIMBREL_IID("54BC9B6F-3A81-48D0-A07C-52238B28DC7A")
  virtual HRESULT get_FirstFlag(VARIANT_BOOL* on) = 0;  // 3
  NIMBREL_ELEMENT_RESERVED(4)
  NIMBREL_ELEMENT_RESERVED(5)
  NIMBREL_ELEMENT_RESERVED(6)
  NIMBREL_ELEMENT_RESERVED(7)
  NIMBREL_ELEMENT_RESERVED(8)
  NIMBREL_ELEMENT_RESERVED(9)
  NIMBREL_ELEMENT_RESERVED(10)
  NIMBREL_ELEMENT_RESERVED(11)
  NIMBREL_ELEMENT_RESERVED(12)
  NIMBREL_ELEMENT_RESERVED(13)
  NIMBREL_ELEMENT_RESERVED(14)
  NIMBREL_ELEMENT_RESERVED(15)
  NIMBREL_ELEMENT_RESERVED(16)
  NIMBREL_ELEMENT_RESERVED(17)
  NIMBREL_ELEMENT_RESERVED(18)
  NIMBREL_ELEMENT_RESERVED(19)
  NIMBREL_ELEMENT_RESERVED(20)
  NIMBREL_ELEMENT_RESERVED(21)
  NIMBREL_ELEMENT_RESERVED(22)
  NIMBREL_ELEMENT_RESERVED(23)
  NIMBREL_ELEMENT_RESERVED(24)
  NIMBREL_ELEMENT_RESERVED(25)
  NIMBREL_ELEMENT_RESERVED(26)
  NIMBREL_ELEMENT_RESERVED(27)
  NIMBREL_ELEMENT_RESERVED(28)
  NIMBREL_ELEMENT_RESERVED(29)
  NIMBREL_ELEMENT_RESERVED(30)
  NIMBREL_ELEMENT_RESERVED(31)
  NIMBREL_ELEMENT_RESERVED(32)
  NIMBREL_ELEMENT_RESERVED(33)
  virtual HRESULT get_SecondFlag(VARIANT_BOOL* on) = 0;  // 34
};

// The frame decorations of an element: border (3), background (5) and
// shadow (7), each may be null.
struct IFrameDecorations : IUnknown {
  NIMBREL_IID("D1B1B855-5885-4D7F-A444-A02E3E1078C3")
  virtual HRESULT get_Border(IUnknown** border) = 0;  // 3
  NIMBREL_ELEMENT_RESERVED(4)
  virtual HRESULT get_Background(IUnknown** background) = 0;  // 5
  NIMBREL_ELEMENT_RESERVED(6)
  virtual HRESULT get_Shadow(IUnknown** shadow) = 0;  // 7
};

// The gaps of a frame decoration around what it frames, in points.
struct IFrameDecorationGaps : IUnknown {
  NIMBREL_IID("6A75A961-36FC-44A9-8BAF-30195DE20C58")
  NIMBREL_ELEMENT_RESERVED(3)
  NIMBREL_ELEMENT_RESERVED(4)
  NIMBREL_ELEMENT_RESERVED(5)
  NIMBREL_ELEMENT_RESERVED(6)
  virtual HRESULT get_HorizontalGap(double* gap) = 0;  // 7
  NIMBREL_ELEMENT_RESERVED(8)
  virtual HRESULT get_VerticalGap(double* gap) = 0;  // 9
};

// A frame decoration drawn as a line: slot 10 gives its line symbol
// (ILineSymbol, width at slot 5).
struct IFrameDecorationLine : IUnknown {
  NIMBREL_IID("E4240308-DD41-11D2-B868-00600802E603")
  NIMBREL_ELEMENT_RESERVED(3)
  NIMBREL_ELEMENT_RESERVED(4)
  NIMBREL_ELEMENT_RESERVED(5)
  NIMBREL_ELEMENT_RESERVED(6)
  NIMBREL_ELEMENT_RESERVED(7)
  NIMBREL_ELEMENT_RESERVED(8)
  NIMBREL_ELEMENT_RESERVED(9)
  virtual HRESULT get_Line(IUnknown** line) = 0;  // 10
};

// The frames of a map's view: its view kind (2: the map's own frame), that
// frame and the clip frame, in device pixels.
struct IMapViewFrames : IUnknown {
  NIMBREL_IID("29D89512-AC82-4ECD-B566-6AB28FFAD548")
  NIMBREL_ELEMENT_RESERVED(3)
  NIMBREL_ELEMENT_RESERVED(4)
  NIMBREL_ELEMENT_RESERVED(5)
  NIMBREL_ELEMENT_RESERVED(6)
  NIMBREL_ELEMENT_RESERVED(7)
  NIMBREL_ELEMENT_RESERVED(8)
  NIMBREL_ELEMENT_RESERVED(9)
  NIMBREL_ELEMENT_RESERVED(10)
  NIMBREL_ELEMENT_RESERVED(11)
  virtual HRESULT get_ViewKind(LONG* kind) = 0;  // 12
  NIMBREL_ELEMENT_RESERVED(13)
  NIMBREL_ELEMENT_RESERVED(14)
  virtual HRESULT get_MapFrame(RECT* frame) = 0;   // 15
  virtual HRESULT get_ClipFrame(RECT* frame) = 0;  // 16
};

// Whether clipping to the map's clip frame is in force on a display
// transformation (slot 14).
struct ITransformationBounds : IUnknown {
  NIMBREL_IID("7184DF56-E8C0-43F7-AF05-C731F00C47CA")
  NIMBREL_ELEMENT_RESERVED(3)
  NIMBREL_ELEMENT_RESERVED(4)
  NIMBREL_ELEMENT_RESERVED(5)
  NIMBREL_ELEMENT_RESERVED(6)
  NIMBREL_ELEMENT_RESERVED(7)
  NIMBREL_ELEMENT_RESERVED(8)
  NIMBREL_ELEMENT_RESERVED(9)
  NIMBREL_ELEMENT_RESERVED(10)
  NIMBREL_ELEMENT_RESERVED(11)
  NIMBREL_ELEMENT_RESERVED(12)
  NIMBREL_ELEMENT_RESERVED(13)
  virtual HRESULT get_ClipFrameInForce(VARIANT_BOOL* on) = 0;  // 14
};

// The dynamic text formatter: resolves the dynamic tags of an element text.
inline constexpr CLSID CLSID_DynamicTextFormatter = MakeGuid("C395FD7B-E551-4EAF-A9F3-DF88AFBEE0E9");
struct IDynamicTextFormatter : IUnknown {
  NIMBREL_IID("B857DEE6-4A3B-4D18-9823-229B741175AC")
  NIMBREL_ELEMENT_RESERVED(3)
  virtual HRESULT FormatText(BSTR text, BSTR* formatted) = 0;  // 4
};

// The symbol interface a glyph is made from.
struct IGlyphSymbol : IUnknown {
  NIMBREL_IID("F3435802-5779-11D0-98BF-00805F7CED21")
};

// A dynamic display's glyphs and screen drawing.
struct IDynamicGlyphFactory : IUnknown {
  NIMBREL_IID("3AFB5CAB-9931-4FAA-90F5-E0BD69CF3A28")
  NIMBREL_ELEMENT_RESERVED(3)
  virtual HRESULT CreateGlyph(IUnknown* symbol, IUnknown** glyph) = 0;  // 4
  virtual HRESULT DeleteGlyph(IUnknown* glyph) = 0;                     // 5
};

struct IDynamicBitmapGlyphs : IUnknown {
  NIMBREL_IID("06C19C7C-1B78-4468-908D-2E69A9AE6D22")
  NIMBREL_ELEMENT_RESERVED(3)
  NIMBREL_ELEMENT_RESERVED(4)
  NIMBREL_ELEMENT_RESERVED(5)
  NIMBREL_ELEMENT_RESERVED(6)
  NIMBREL_ELEMENT_RESERVED(7)
  NIMBREL_ELEMENT_RESERVED(8)
  NIMBREL_ELEMENT_RESERVED(9)
  NIMBREL_ELEMENT_RESERVED(10)
  NIMBREL_ELEMENT_RESERVED(11)
  // (glyph kind, bitmap, masked, colour or null, glyph out)
  virtual HRESULT CreateBitmapGlyph(LONG kind, HBITMAP bitmap, VARIANT_BOOL masked, IUnknown* colour,
                                    IUnknown** glyph) = 0;  // 12
};

// Glyph kinds: 0 markers, 2 text.
struct IDynamicSymbolState : IUnknown {
  NIMBREL_IID("23783EDA-6341-4E81-B129-4D4FABD94154")
  NIMBREL_ELEMENT_RESERVED(3)
  virtual HRESULT SetGlyph(LONG kind, IUnknown* glyph) = 0;  // 4
};

struct IDynamicScreenDrawing : IUnknown {
  NIMBREL_IID("6F74EFD8-1CE5-4012-B5FA-CBC9DFB17132")
  NIMBREL_ELEMENT_RESERVED(3)
  virtual HRESULT DrawScreenMarker(IUnknown* point) = 0;  // 4
  NIMBREL_ELEMENT_RESERVED(5)
  NIMBREL_ELEMENT_RESERVED(6)
  NIMBREL_ELEMENT_RESERVED(7)
  NIMBREL_ELEMENT_RESERVED(8)
  NIMBREL_ELEMENT_RESERVED(9)
  virtual HRESULT DrawScreenText(IUnknown* point, BSTR text) = 0;  // 10
};

// What the overlay's dynamic drawing implements.
struct IDynamicDrawing : IUnknown {
  NIMBREL_IID("9D207A58-12D6-47D6-93F8-A5B097C48CA1")
  virtual HRESULT DrawDynamic(IUnknown* display, IUnknown* dynamicDisplay) = 0;  // 3
  virtual HRESULT get_DynamicFlag(VARIANT_BOOL* dirty) = 0;                      // 4
  virtual HRESULT put_DynamicFlag(VARIANT_BOOL dirty) = 0;                       // 5
};

// The device frame (pixels) and resolution (dots per inch) of a display's
// transformation, as overlays read them to place themselves. Ours.
struct IDeviceFrameSource : IUnknown {
  NIMBREL_IID("5C8E2A71-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT get_DeviceFrame(RECT* frame) = 0;  // 3
  virtual HRESULT get_Resolution(double* dpi) = 0;   // 4
};

// The service layers of a map answer the tiled service layer interface
// {3397EAED-AA6F-4E64-AA43-B83175ADB59E} (TiledServiceLayer.h); those that
// carry credits answer this one too. Ours.
inline constexpr IID kServiceLayerIid = MakeGuid("3397EAED-AA6F-4E64-AA43-B83175ADB59E");
struct IServiceLayerCredits : IUnknown {
  NIMBREL_IID("5C8E2A74-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT get_ServiceObject(IUnknown** service) = 0;  // 3
  virtual HRESULT get_Mode(LONG* mode) = 0;                   // 4
  virtual HRESULT get_Credits(BSTR* credits) = 0;             // 5
};

// The globe object's own overlay objects by index (null where it has none).
// Ours.
struct IGlobeOverlaySource : IUnknown {
  NIMBREL_IID("5C8E2A72-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT get_GlobeOverlay(LONG index, IUnknown** overlay) = 0;  // 3
};

// The text symbol of an overlay text element (ours; its slots are those of
// the standard text symbol): an OLE font (IFontDisp) whose name is the
// family, a size in points that the font's own size does not override, a
// colour (0x00BBGGRR), the text it measures, and that text's size in points
// at the resolution of a display transformation (96 dots per inch without
// one; the device context is not needed to measure).
inline constexpr CLSID CLSID_OverlayTextSymbol = MakeGuid("5C8E2A79-9B34-4F0D-A6E2-3D71B08C4F95");
struct IOverlayTextSymbol : IUnknown {
  NIMBREL_IID("5C8E2A78-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT get_Font(IUnknown** font) = 0;    // 3
  virtual HRESULT putref_Font(IUnknown* font) = 0;  // 4: an object answering IFont; E_INVALIDARG else
  virtual HRESULT get_Size(double* points) = 0;     // 5
  virtual HRESULT put_Size(double points) = 0;      // 6: E_INVALIDARG unless finite and above 0
  virtual HRESULT get_Color(ULONG* rgb) = 0;        // 7
  virtual HRESULT put_Color(ULONG rgb) = 0;         // 8
  NIMBREL_ELEMENT_RESERVED(9)
  NIMBREL_ELEMENT_RESERVED(10)
  NIMBREL_ELEMENT_RESERVED(11)
  NIMBREL_ELEMENT_RESERVED(12)
  NIMBREL_ELEMENT_RESERVED(13)
  NIMBREL_ELEMENT_RESERVED(14)
  NIMBREL_ELEMENT_RESERVED(15)
  NIMBREL_ELEMENT_RESERVED(16)
  virtual HRESULT get_Text(BSTR* text) = 0;  // 17
  virtual HRESULT put_Text(BSTR text) = 0;   // 18
  // 19: (device context, display transformation, text, width out, height
  // out): one line of the text in the symbol's face and size, in points.
  virtual HRESULT GetTextSize(LONG dc, IUnknown* transformation, BSTR text, double* width, double* height) = 0;
};

// Two further value sets a text symbol keeps as given for the hosts that
// read them back (the overlays' drawing does not use them). Ours.
struct ITextSymbolValuePair : IUnknown {
  NIMBREL_IID("5C8E2A7A-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT put_Values(LONG first, double second) = 0;     // 3
  virtual HRESULT get_Values(LONG* first, double* second) = 0;   // 4
};
struct ITextSymbolValue : IUnknown {
  NIMBREL_IID("5C8E2A7B-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT put_Value(LONG value) = 0;    // 3
  virtual HRESULT get_Value(LONG* value) = 0;   // 4
};

// The settings of an overlay text element around its anchor: a first and a
// last setting kept as given, and the reading order (0 left to right, 2
// right to left). Ours.
struct ITextElementSettings : IUnknown {
  NIMBREL_IID("5C8E2A7C-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT put_FirstSetting(LONG value) = 0;   // 3
  virtual HRESULT get_FirstSetting(LONG* value) = 0;  // 4
  virtual HRESULT put_ReadingOrder(LONG order) = 0;   // 5: E_INVALIDARG outside 0 to 2
  virtual HRESULT get_ReadingOrder(LONG* order) = 0;  // 6
  virtual HRESULT put_LastSetting(LONG value) = 0;    // 7
  virtual HRESULT get_LastSetting(LONG* value) = 0;   // 8
};

// The look of an overlay text element's symbol: font family, size in
// points and colour (0x00BBGGRR). Ours.
struct IOverlayTextStyle : IUnknown {
  NIMBREL_IID("5C8E2A73-9B34-4F0D-A6E2-3D71B08C4F95")
  virtual HRESULT get_FontFamily(BSTR* family) = 0;  // 3
  virtual HRESULT get_Size(double* points) = 0;      // 4
  virtual HRESULT get_Colour(ULONG* rgb) = 0;        // 5
};

namespace nimbrel::om {
// The text formatter (CLSID_DynamicTextFormatter) and the display's screen
// transformation (ScreenTransformation.h).
void RegisterOverlayElementClasses();
// A text element with the text at the anchor, drawn in the family at the
// size in points and the colour (0x00BBGGRR); its symbol (an overlay text
// symbol, CLSID_OverlayTextSymbol, answering IOverlayTextStyle and
// IGlyphSymbol too) has the family as its font's name and holds the text.
HRESULT CreateOverlayTextElement(const char16_t* text, LONG anchor, const char16_t* family, double points, ULONG rgb,
                                 IUnknown** element);
inline constexpr double kTextElementDefaultSize = 10.0;
// A picture element at the anchor without a picture of its own: its overlay
// holds the bitmaps it shows.
HRESULT CreateOverlayPictureElement(LONG anchor, IUnknown** element);
// The service class a service layer's service object reports.
inline constexpr CLSID CLSID_CreditedMapService = MakeGuid("1CE3AC83-26E0-42CD-AF4D-213B72CEB864");
}  // namespace nimbrel::om
