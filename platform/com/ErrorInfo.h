#pragma once
// Rich error information, one error object per thread: a method that fails
// fills one (CreateErrorInfo, then the ICreateErrorInfo setters), hands it to
// the thread with SetErrorInfo, and its caller takes it with GetErrorInfo.
#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"

struct ICreateErrorInfo : IUnknown {
  NIMBREL_IID("22F03340-547D-101B-8E65-08002B2BD119")
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(LPOLESTR source) = 0;
  virtual HRESULT SetDescription(LPOLESTR description) = 0;
  virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};

// Each text getter gives a new BSTR that the caller frees (null when the text
// was never set).
struct IErrorInfo : IUnknown {
  NIMBREL_IID("1CF2B120-547D-101B-8E65-08002B2BD119")
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
  NIMBREL_IID("DF0B3D60-548F-101B-8E65-08002B2BD119")
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

inline constexpr IID IID_ICreateErrorInfo = ICreateErrorInfo::kIID;
inline constexpr IID IID_IErrorInfo = IErrorInfo::kIID;
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::kIID;

// A new, empty error object (it answers ICreateErrorInfo and IErrorInfo).
HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Makes error (AddRef'd; null clears) the thread's error object, releasing the
// previous one. reserved must be 0.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* error);
// Hands the thread's error object over to the caller and clears it; S_FALSE
// and null when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** error);
