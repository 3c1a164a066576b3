/*
 * Formats texture problem reports and hands them to a system utilities object made for each
 * message, and probes by QueryInterface whether an object is a cooking host.
 */
#include "textures/TextureMessages.h"

#include <cstdio>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/windows/Utf.h"

void ReportTextureMessage(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts longer text at 2047 characters and ends it with a zero.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ISystemUtilities* utilities = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_SystemUtilities, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ISystemUtilities),
                                reinterpret_cast<void**>(&utilities))) ||
      !utilities)
    return;
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(text);
  BSTR message = SysAllocString(wide.c_str());
  if (message) utilities->Message(message);
  SysFreeString(message);
  utilities->Release();
}

bool AnswersCookingHost(IUnknown* object) {
  static constexpr IID kCookingHostIid = MakeGuid("EAACEC82-F136-4566-B2DF-863918C7D9BD");
  void* host = nullptr;
  if (!object || FAILED(object->QueryInterface(kCookingHostIid, &host)) || !host) return false;
  // QueryInterface added a reference; only the answer matters, so it is released at once.
  static_cast<IUnknown*>(host)->Release();
  return true;
}
