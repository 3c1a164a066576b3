#pragma once
// The globe's animation: an animation object (persisted whole through
// IPersistStream) with its current environment (play settings) and its
// sequence container. Older documents kept the environment as an object of
// its own and the sequences in a stream of their own; both read here.
//
// Persisted forms (little-endian; ours, kept stable):
//   environment: u16 version 1, f64 duration (s), u8 loop, f64 range start,
//     f64 range end, u8 reverse, i32 repeat count;
//   sequences: u16 version 1, u32 count (at most 100000), then per sequence a
//     u32 length (at most 4096) and that many UTF-16 units of its name;
//   animation: u16 version 1, the environment's form, the sequences' form.
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

// Ours: the classes.
inline constexpr CLSID CLSID_GlobeAnimation = MakeGuid("6B1E4F20-3C7A-4D85-9E21-5A0B7C3D9E11");
inline constexpr CLSID CLSID_AnimationEnvironment = MakeGuid("6B1E4F21-3C7A-4D85-9E21-5A0B7C3D9E11");
inline constexpr CLSID CLSID_AnimationSequences = MakeGuid("6B1E4F22-3C7A-4D85-9E21-5A0B7C3D9E11");

#define NIMBREL_ANIMATION_RESERVED(n) \
  virtual HRESULT AnimationReserved##n() { return E_NOTIMPL; }

// The play settings of an animation.
struct IAnimationEnvironment : IUnknown {
  NIMBREL_IID("F406FE81-1101-47EB-9A45-5C4F64B9A0F0")
  NIMBREL_ANIMATION_RESERVED(3)
  NIMBREL_ANIMATION_RESERVED(4)
  NIMBREL_ANIMATION_RESERVED(5)
  NIMBREL_ANIMATION_RESERVED(6)
  NIMBREL_ANIMATION_RESERVED(7)
  NIMBREL_ANIMATION_RESERVED(8)
  NIMBREL_ANIMATION_RESERVED(9)
  NIMBREL_ANIMATION_RESERVED(10)
  virtual HRESULT get_Duration(double* seconds) = 0;              // 11
  virtual HRESULT put_Duration(double seconds) = 0;               // 12
  virtual HRESULT get_Loop(VARIANT_BOOL* loop) = 0;               // 13
  NIMBREL_ANIMATION_RESERVED(14)
  virtual HRESULT get_Range(double* start, double* end) = 0;      // 15
  virtual HRESULT put_Loop(VARIANT_BOOL loop) = 0;                // 16
  NIMBREL_ANIMATION_RESERVED(17)
  virtual HRESULT put_Range(double start, double end) = 0;        // 18
  NIMBREL_ANIMATION_RESERVED(19)
  NIMBREL_ANIMATION_RESERVED(20)
  virtual HRESULT get_Reverse(VARIANT_BOOL* reverse) = 0;         // 21
  NIMBREL_ANIMATION_RESERVED(22)
  virtual HRESULT get_RepeatCount(LONG* count) = 0;               // 23
  NIMBREL_ANIMATION_RESERVED(24)
  NIMBREL_ANIMATION_RESERVED(25)
  virtual HRESULT put_Reverse(VARIANT_BOOL reverse) = 0;          // 26
  NIMBREL_ANIMATION_RESERVED(27)
  virtual HRESULT put_RepeatCount(LONG count) = 0;                // 28
};

// An environment as older documents stored it (an object of its own).
struct IStoredAnimationEnvironment : IUnknown {
  NIMBREL_IID("A4C0B647-82AD-11D5-B29B-00508BCDDE28")
};

// The sequences of an animation.
struct IAnimationSequences : IUnknown {
  NIMBREL_IID("6B1E4F23-3C7A-4D85-9E21-5A0B7C3D9E11")
  virtual HRESULT get_Count(LONG* count) = 0;                 // 3
  virtual HRESULT get_Name(LONG index, BSTR* name) = 0;       // 4
  virtual HRESULT Add(BSTR name) = 0;                         // 5
  NIMBREL_ANIMATION_RESERVED(6)
  NIMBREL_ANIMATION_RESERVED(7)
  NIMBREL_ANIMATION_RESERVED(8)
  NIMBREL_ANIMATION_RESERVED(9)
  NIMBREL_ANIMATION_RESERVED(10)
  NIMBREL_ANIMATION_RESERVED(11)
  NIMBREL_ANIMATION_RESERVED(12)
  NIMBREL_ANIMATION_RESERVED(13)
  // 14: replaces the sequences by those read from stream (its persisted form).
  virtual HRESULT ReadSequences(IStream* stream) = 0;
};

struct IGlobeAnimationObject : IUnknown {
  NIMBREL_IID("6B1E4F24-3C7A-4D85-9E21-5A0B7C3D9E11")
  virtual HRESULT get_Environment(IAnimationEnvironment** environment) = 0;  // 3: the current one
  virtual HRESULT get_Sequences(IAnimationSequences** sequences) = 0;        // 4
};

namespace nimbrel::om {

void RegisterAnimationClasses();

}  // namespace nimbrel::om
