#pragma once
// BString: the owner of one BSTR (allocated with SysAllocString, freed with
// SysFreeString when the owner goes). Copies copy the string; a null BSTR is
// the empty string. 8-bit text given to it is UTF-8, as for String.
#include <string_view>

#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"
#include "platform/plinthos/String.h"

class BString {
 public:
  BString() = default;
  BString(const OLECHAR* text);                 // NOLINT: implicit by design
  BString(const OLECHAR* text, UINT length);
  BString(std::u16string_view text);            // NOLINT
  BString(const String& text);                  // NOLINT
  explicit BString(const char* utf8);
  BString(const BString& other);
  BString(BString&& other) noexcept : bstr_(other.bstr_) { other.bstr_ = nullptr; }
  BString& operator=(const BString& other);
  BString& operator=(BString&& other) noexcept;
  BString& operator=(const OLECHAR* text);
  ~BString();

  operator BSTR() const { return bstr_; }  // NOLINT
  BSTR Get() const { return bstr_; }
  // For out parameters: frees the current string first, then hands out the slot.
  BSTR* operator&();
  BSTR* GetAddress() { return &*this; }

  void Attach(BSTR bstr);  // takes ownership; the old string is freed
  BSTR Detach();           // gives up ownership
  BSTR Copy() const;       // a new BSTR the caller owns (null for null)
  void Empty();
  bool IsEmpty() const { return Length() == 0; }
  UINT Length() const { return SysStringLen(bstr_); }
  // Never null: "" for a null BSTR.
  const OLECHAR* c_str() const { return bstr_ ? bstr_ : u""; }
  std::u16string_view View() const { return std::u16string_view(c_str(), Length()); }
  String ToString() const { return String(View()); }
  std::string ToUtf8() const { return ToString().ToUtf8(); }

  BString& Append(std::u16string_view text);
  BString& operator+=(std::u16string_view text) { return Append(text); }

  // The resource string of that id; false (and empty) when there is none.
  bool LoadStringW(HMODULE module, UINT id);
#ifndef LoadString
  bool LoadString(HMODULE module, UINT id) { return LoadStringW(module, id); }
#endif

 private:
  BSTR bstr_ = nullptr;
};

inline bool operator==(const BString& a, const BString& b) { return a.View() == b.View(); }
inline bool operator==(const BString& a, const OLECHAR* b) { return a.View() == std::u16string_view(b ? b : u""); }
