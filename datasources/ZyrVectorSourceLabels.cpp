// ZyrVectorSource: the layer's label classes as the engine's label records,
// and the label text of one feature.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "datasources/ComQuery.h"
#include "datasources/DataSourceHost.h"
#include "datasources/ZyrVectorSource.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Labels.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/windows/Utf.h"

namespace {

// Turns the drawn layer's label classes into vozLabel records and writes one feature's label text
// into the block that is sent with its vertices. BuildLabels compiles each usable class's
// expression into an evaluator and stores it in a record with the clause, scales and placement.
// WriteLabelText goes through the records in labelClasses_, tests each clause against the feature
// and runs the evaluator. It overwrites labelBlocks_[0] on each call, so a run has to be sent
// before the next feature's text is written.
template <class I>
struct Held {
  I* p = nullptr;
  Held() = default;
  explicit Held(I* q) : p(q) {}
  ~Held() {
    if (p) p->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // For out parameters. Dropping the old reference first lets a holder be reused without a leak,
  // and a call that fails without writing leaves null rather than a stale pointer.
  I** put() {
    if (p) p->Release();
    p = nullptr;
    return &p;
  }
};

// Copies and frees the string, so b must not be used afterwards. Null gives an empty string, and
// the length comes from the BSTR itself, so embedded zeros are kept.
std::u16string Take(BSTR b) {
  std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return s;
}

// A quiet NaN with a fixed bit pattern, marking a record without an angle. NaN compares unequal
// even to itself, so test for it with isnan or by its bits.
double NoAngle() {
  const uint64_t bits = 0x7FF8000000000001ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The eight priorities go around the point clockwise from the upper left.
constexpr int kPriorityCells[8] = {0, 1, 2, 5, 8, 7, 6, 3};

}  // namespace

// Works in two modes. With a null list the data set's labels are replaced and the layer's
// show-labels setting is updated; with a list, records are only appended to it and the data set is
// left unchanged, though target must still be non-null. Returns 0xFFFF if at least one class
// counts as active, otherwise 0.
int ZyrVectorSource::BuildLabels(void* target, bool force, void* list) {
  auto* dataSet = static_cast<vozDataSet*>(target);
  auto* records = static_cast<std::vector<vozLabel*>*>(list);
  int result = 0;
  Held<IFeatureLayerDrawing> drawing(QueryFrom<IFeatureLayerDrawing>(drawingCopy_));
  if (drawing.p != nullptr && dataSet != nullptr) {
    if (records == nullptr) dataSet->ClearLabels();
    VARIANT_BOOL shown = VARIANT_FALSE;
    drawing.p->get_DisplayLabels(&shown);
    Held<IUnknown> collectionObject;
    // force reads the classes even when the layer has labels switched off.
    if (force || shown) drawing.p->get_LabelClasses(collectionObject.put());
    Held<ILabelClassCollection> collection(QueryFrom<ILabelClassCollection>(collectionObject.p));
    LONG count = 0;
    if (collection.p != nullptr) collection.p->get_Count(&count);
    // Starts at the full count and drops by one for each class that is hidden, has no text symbol
    // or uses point method 3. Four classes with one hidden and one of method 3 leave 2, so the
    // result is 0xFFFF.
    int active = count;
    for (LONG i = 0; i < count; ++i) {
      Held<ILabelClass> item;
      collection.p->get_Class(i, item.put());
      if (item.p == nullptr) continue;  // an empty position stays counted
      VARIANT_BOOL visible = VARIANT_FALSE;
      item.p->get_Visible(&visible);
      if (!visible) {
        --active;
        continue;
      }
      BSTR b = nullptr;
      item.p->get_Name(&b);
      const std::u16string name = Take(b);
      // Take has freed the string b pointed to; without the reset, a getter that fails without
      // writing would lead to a second free.
      b = nullptr;
      item.p->get_WhereClause(&b);
      const std::u16string where = Take(b);
      double first = 0, second = 0;
      item.p->get_MinimumScale(&first);
      item.p->get_MaximumScale(&second);
      Held<ILabelPlacement> placement;
      item.p->get_Placement(placement.put());
      Held<ITextSymbol> symbol;
      if (placement.p != nullptr) placement.p->get_TextSymbol(symbol.put());
      if (symbol.p == nullptr) {
        --active;
        continue;
      }
      b = nullptr;
      placement.p->get_Expression(&b);
      const std::u16string expression = Take(b);
      VARIANT_BOOL simple = VARIANT_TRUE;
      placement.p->get_IsSimpleExpression(&simple);
      Held<ILabelExpressionParser> parser;
      placement.p->get_ExpressionParser(parser.put());
      ILabelEvaluator* evaluator = nullptr;
      if (parser.p != nullptr) {
        BSTR text = SysAllocStringLen(expression.data(), static_cast<UINT>(expression.size()));
        // A simple expression is compiled as it stands, while a script also needs the name of its
        // entry function. Without a parser the evaluator stays null and the record is still made;
        // WriteLabelText checks for that.
        if (simple) {
          parser.p->CompileSimple(nullptr, text, &evaluator);
        } else {
          BSTR entry = SysAllocString(u"FindLabel");
          parser.p->CompileScript(entry, text, &evaluator);
          SysFreeString(entry);
        }
        SysFreeString(text);
      }
      LONG method = 0;
      SHORT option = 0;
      placement.p->get_PointMethod(&method);
      placement.p->get_Option(&option);
      if (method == 3) {
        // The expression is already compiled here and no record will take over the reference, so
        // it has to be released before the class is skipped.
        if (evaluator) evaluator->Release();
        --active;
        continue;
      }
      auto* record = new vozLabel();
      record->evaluator = evaluator;  // its reference
      record->angle = NoAngle();
      // Scales are stored as squared ratios. With globeRadius_ at 2 the divisor is 24, so a scale
      // of 48 is stored as (48 / 24)² = 4, and 0 stays 0.
      const double scale = 12.0 * globeRadius_;
      record->minScale = (first / scale) * (first / scale);
      record->maxScale = (second / scale) * (second / scale);
      record->name = String(name);
      record->expression = String(expression);
      record->whereClause = String(where);
      record->conflictDetection = static_cast<int16_t>(option);
      if (method == 0) {
        for (int k = 0; k < 8; ++k) {
          LONG priority = 0;
          placement.p->get_Priority(k, &priority);
          // Cells form a 3 by 3 grid counted row by row, so k = 3 lands in cell 5, the middle
          // right. Only the low byte of the priority is kept.
          record->placement[kPriorityCells[k]] = static_cast<uint8_t>(priority & 0xFF);
        }
      } else if (method == 1) {
        // Cell 4 is the centre, the one cell the eight priorities above never fill.
        record->placement[4] = 1;
      } else if (method == 2) {
        LONG angles = 0;
        // Stays at 45 when the placement lists no angles; otherwise just the first one is used.
        double angle = 45.0;
        placement.p->get_AngleCount(&angles);
        if (angles > 0) placement.p->get_Angle(0, &angle);
        record->angle = angle;
      }
      // Remains -1 in list mode, or when the host cannot supply an index. A supplied index is cut
      // to its low 15 bits.
      record->symbolIndex = -1;
      if (records == nullptr) {
        dataSet->SetHasLabels(true);
        const DataSourceHostServices host = GetDataSourceHostServices();
        int index = -1;
        if (host.symbolIndexOf != nullptr && display_ != nullptr &&
            SUCCEEDED(host.symbolIndexOf(display_, symbol.p, &index)))
          record->symbolIndex = index & 0x7FFF;
        dataSet->AddLabel(record);
      } else {
        records->push_back(record);
      }
    }
    result = active >= 1 ? 0xFFFF : 0;
  }
  if (records == nullptr) {
    if (Held<ILayerOverlaySource> settings{QueryFrom<ILayerOverlaySource>(globeExtension_)}; settings.p)
      settings.p->put_ShowLabels(result ? VARIANT_TRUE : VARIANT_FALSE);
  }
  return result;
}

// AddFeature calls this just before SendRun. The block must have room for kLabelChars characters
// plus the terminating zero.
void ZyrVectorSource::WriteLabelText(int32_t objectId) {
  if (labelBlocks_.empty() || labelBlocks_[0] == nullptr) return;
  auto* block = static_cast<char16_t*>(labelBlocks_[0]);
  // Cleared first, so that an early return leaves empty text instead of the previous feature's
  // label.
  block[0] = 0;
  Held<IFeatureClass> fc(QueryFrom<IFeatureClass>(featureClass_));
  if (fc.p == nullptr || labelClasses_ == nullptr) return;
  std::u16string text;
  for (vozLabel* record : *labelClasses_) {
    if (record == nullptr) continue;
    Held<IFeature> feature;
    if (FAILED(fc.p->GetFeature(objectId, feature.put())) || feature.p == nullptr) continue;  // adds nothing
    Held<ILabelEvaluator> evaluator(QueryFrom<ILabelEvaluator>(record->evaluator));
    // A class without a clause applies to each feature and needs no search.
    bool passes = record->whereClause.IsEmpty();
    if (!passes) {
      // The class's clause with its field brackets blanked, combined with the
      // object-id test only when balanced: an unbalanced clause could reach
      // past the test.
      BSTR oidName = nullptr, shapeName = nullptr;
      fc.p->get_OIDFieldName(&oidName);
      fc.p->get_ShapeFieldName(&shapeName);
      const std::string oid = nimbrel::win::Utf16ToUtf8(Take(oidName));
      const std::u16string shapeField = Take(shapeName);
      const std::string clause =
          nimbrel::om::BlankFieldBrackets(nimbrel::win::Utf16ToUtf8(std::u16string_view(record->whereClause.c_str(), static_cast<size_t>(record->whereClause.Length()))));
      LONGLONG id = -1;
      feature.p->get_OID(&id);
      std::string combined;
      // If the clause cannot be combined, passes stays false and the class gives no text.
      // Otherwise the added test, such as OBJECTID = 42, limits the search to this feature.
      if (!oid.empty() && nimbrel::om::CombineWhereClauses(clause, oid + " = " + std::to_string(id), combined)) {
        Held<ISingleFeatureSearch> search;
        Held<ISpatialFilter> filter;
        Held<IGeometry> shape;
        feature.p->get_Shape(shape.put());
        if (SUCCEEDED(PlinCreateInstance(CLSID_SingleFeatureSearch, nullptr, CLSCTX_ALL, ISingleFeatureSearch::kIID,
                                         reinterpret_cast<void**>(search.put()))) &&
            SUCCEEDED(PlinCreateInstance(CLSID_SpatialFilter, nullptr, CLSCTX_ALL, ISpatialFilter::kIID,
                                         reinterpret_cast<void**>(filter.put())))) {
          search.p->Init(fc.p, shape.p, feature.p);
          filter.p->put_SpatialRel(1);
          BSTR field = SysAllocStringLen(shapeField.data(), static_cast<UINT>(shapeField.size()));
          filter.p->put_GeometryField(field);
          SysFreeString(field);
          const std::u16string w = nimbrel::win::Utf8ToUtf16(combined);
          BSTR whereText = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
          filter.p->put_WhereClause(whereText);
          SysFreeString(whereText);
          if (shape.p) filter.p->putref_Geometry(shape.p);
          Held<IFeatureCursor> cursor;
          Held<IFeature> row;
          // NextFeature is compared with S_OK because S_FALSE, the usual COM sign for "no more
          // rows", would also satisfy SUCCEEDED.
          passes = SUCCEEDED(search.p->Search(filter.p, cursor.put())) && cursor.p != nullptr &&
                   cursor.p->NextFeature(row.put()) == S_OK && row.p != nullptr;
        }
      }
    }
    if (passes && evaluator.p != nullptr) {
      BSTR value = nullptr;
      if (SUCCEEDED(evaluator.p->FindLabel(feature.p, &value))) text += Take(value);
      else SysFreeString(value);
    }
    // Added even when the class gave no text, so later texts keep their position: "A", a failed
    // clause and "B" become A, BEL, BEL, B, BEL.
    text.push_back(u'\u0007');
    // Anything further would be cut off below, so the remaining classes are not evaluated.
    if (text.size() > static_cast<size_t>(kLabelChars)) break;
  }
  const size_t kept = std::min(text.size(), static_cast<size_t>(kLabelChars));
  std::memcpy(block, text.data(), kept * sizeof(char16_t));
  block[kept] = 0;
}
