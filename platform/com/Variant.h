#pragma once
// VARIANT with the Windows layout (24 bytes on a 64-bit system): a 16-bit
// type code, three reserved words, then a 16-byte union whose largest member
// is the record pair; DECIMAL overlays the whole structure from the start.
#include "platform/com/Bstr.h"
#include "platform/com/ComTypes.h"

using DOUBLE = double;

union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;  // the value times 10,000
};

struct DECIMAL {
  USHORT wReserved;
  union {
    struct {
      BYTE scale;
      BYTE sign;  // DECIMAL_NEG (0x80) for negative values
    };
    USHORT signscale;
  };
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    };
    ULONGLONG Lo64;
  };
};
#define DECIMAL_NEG (static_cast<BYTE>(0x80))

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_RECORD = 36,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_TYPEMASK = 0x0fff,
};

struct IDispatch;
struct IRecordInfo;  // records are not supported; the pair keeps the layout
struct SAFEARRAY;
struct tagVARIANT;

struct tagVARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        tagVARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        struct {
          PVOID pvRecord;
          IRecordInfo* pRecInfo;
        } brecVal;
      };
    };
    DECIMAL decVal;
  };
};
using VARIANT = tagVARIANT;
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;

static_assert(sizeof(void*) != 8 || sizeof(VARIANT) == 24, "VARIANT layout");
static_assert(sizeof(DECIMAL) == 16 && sizeof(CY) == 8, "DECIMAL and CY layout");
static_assert(offsetof(VARIANT, lVal) == 8, "VARIANT value offset");

// Automation results beside those of WinError.h; a VT_ERROR variant holding
// DISP_E_PARAMNOTFOUND stands for an omitted optional argument.
#define DISP_E_UNKNOWNINTERFACE NIMBREL_HR(0x80020001)
#define DISP_E_MEMBERNOTFOUND NIMBREL_HR(0x80020003)
#define DISP_E_PARAMNOTFOUND NIMBREL_HR(0x80020004)
#define DISP_E_UNKNOWNNAME NIMBREL_HR(0x80020006)
#define DISP_E_NONAMEDARGS NIMBREL_HR(0x80020007)
#define DISP_E_EXCEPTION NIMBREL_HR(0x80020009)
#define DISP_E_BADPARAMCOUNT NIMBREL_HR(0x8002000E)

// Flags of VariantChangeType.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02    // VT_BOOL to text gives "True"/"False" instead of "-1"/"0"
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

void VariantInit(VARIANTARG* v);
// Frees what the variant owns (BSTR, array, interface reference; never what a
// VT_BYREF points to) and leaves it VT_EMPTY. DISP_E_BADVARTYPE for a type
// code that is not a variant type, DISP_E_ARRAYISLOCKED for a locked array.
HRESULT VariantClear(VARIANTARG* v);
// Clears dest, then copies src into it: strings and arrays deeply, interfaces
// with AddRef, VT_BYREF values as the same reference.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);
// As VariantCopy, but a VT_BYREF source is copied as the value it refers to.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src);
// Converts between the numeric types, VT_BOOL, VT_BSTR (text in the invariant
// locale: '.' decimal point, no grouping), VT_EMPTY, VT_NULL and the interface
// types. Floating values go to integers rounded half to even. Out of range:
// DISP_E_OVERFLOW; a pair with no conversion: DISP_E_TYPEMISMATCH; dest may
// be src. VT_DECIMAL, VT_DATE <-> text and array conversions are not made.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID lcid, USHORT flags, VARTYPE vt);
