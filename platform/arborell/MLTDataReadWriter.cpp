/*
 * Keeps the cook parameter record's COM objects alive: building the record takes one reference on
 * each object passed in, and destroying it gives back one for each pointer it then holds.
 */
#include "platform/arborell/MLTDataReadWriter.h"

#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/StringArray.h"

namespace MLT {

namespace {
template <class I>
void Hold(I*& member, I* value) {
  member = value;
  if (value) value->AddRef();
}
template <class I>
void Drop(I*& member) {
  if (member) member->Release();
  member = nullptr;
}
}  // namespace

MLT_DataReadWriterParams::MLT_DataReadWriterParams(IPropertySet* properties, IUnknown* layer, IStringArray* names,
                                                   IStringArray* keys) {
  Hold(storeProperties, properties);
  Hold(source, layer);
  Hold(fieldNames, names);
  Hold(attributeKeys, keys);
}

// Releases whatever the four pointers hold at this moment, so code that assigns one directly must
// have added a reference for it.
MLT_DataReadWriterParams::~MLT_DataReadWriterParams() {
  Drop(source);
  Drop(storeProperties);
  Drop(fieldNames);
  Drop(attributeKeys);
}

void MLT_DataReadWriterParams::CopyText(char16_t (&field)[kTextCapacity], const char16_t* text) {
  // Null text leaves n at 0 and so an empty field; 600 characters stop at n = 511, the last slot,
  // which takes the zero.
  int n = 0;
  if (text)
    for (; n < kTextCapacity - 1 && text[n]; ++n) field[n] = text[n];
  field[n] = 0;
}

MLT_DataReadWriter::~MLT_DataReadWriter() = default;

}  // namespace MLT
