/*
 * Owns a single BSTR, which is freed on replacement and destruction unless Detach hands it to the
 * caller. Null and empty are distinct: a null text pointer stores null, while an empty view
 * allocates a string of length zero. Most replacements go through Attach, which takes ownership
 * without copying.
 */
#include "platform/plinthos/BString.h"

#include <memory>
#include <string>

#include "platform/plinthos/Resources.h"
#include "platform/windows/Utf.h"

namespace {
BSTR Alloc(std::u16string_view text) {
  return SysAllocStringLen(text.data() ? text.data() : u"", static_cast<UINT>(text.size()));
}
}  // namespace

BString::BString(const OLECHAR* text) : bstr_(text ? SysAllocString(text) : nullptr) {}
BString::BString(const OLECHAR* text, UINT length) : bstr_(SysAllocStringLen(text, length)) {}
BString::BString(std::u16string_view text) : bstr_(Alloc(text)) {}
BString::BString(const String& text) : bstr_(Alloc(text.View())) {}
BString::BString(const char* utf8) : bstr_(utf8 ? Alloc(nimbrel::win::Utf8ToUtf16(utf8)) : nullptr) {}
BString::BString(const BString& other) : bstr_(other.Copy()) {}

BString& BString::operator=(const BString& other) {
  // The class overloads the address operator to empty the string, so a plain & in this test would
  // destroy both operands.
  if (std::addressof(*this) != std::addressof(other)) Attach(other.Copy());
  return *this;
}

BString& BString::operator=(BString&& other) noexcept {
  if (std::addressof(*this) != std::addressof(other)) {
    SysFreeString(bstr_);
    bstr_ = other.bstr_;
    other.bstr_ = nullptr;
  }
  return *this;
}

BString& BString::operator=(const OLECHAR* text) {
  Attach(text ? SysAllocString(text) : nullptr);
  return *this;
}

BString::~BString() { SysFreeString(bstr_); }

// Made for output parameters: the old string is freed first, since the callee overwrites the
// pointer without freeing it.
BSTR* BString::operator&() {
  Empty();
  return &bstr_;
}

void BString::Attach(BSTR bstr) {
  // Attaching the string already held must do nothing, or it would be freed and then kept.
  if (bstr == bstr_) return;
  SysFreeString(bstr_);
  bstr_ = bstr;
}

BSTR BString::Detach() {
  BSTR b = bstr_;
  bstr_ = nullptr;
  return b;
}

// Copying by stored length preserves embedded null characters.
BSTR BString::Copy() const { return bstr_ ? SysAllocStringLen(bstr_, SysStringLen(bstr_)) : nullptr; }

void BString::Empty() {
  SysFreeString(bstr_);
  bstr_ = nullptr;
}

BString& BString::Append(std::u16string_view text) {
  // The text is joined in a separate buffer before the old string is freed, so it may point into
  // this very string.
  std::u16string joined(View());
  joined.append(text);
  Attach(Alloc(joined));
  return *this;
}

bool BString::LoadStringW(HMODULE /*module*/, UINT id) {
  const auto text = nimbrel::plinthos::LoadStringResource(id);
  if (!text) {
    Empty();
    return false;
  }
  Attach(Alloc(*text));
  return true;
}
