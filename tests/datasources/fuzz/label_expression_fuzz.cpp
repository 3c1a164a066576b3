// libFuzzer target over the label expressions and where clauses that come
// with layer files: the first byte chooses the simple or the script form;
// the text is compiled and, when it compiles, evaluated on a feature-less
// call; the where clause blanking keeps the length, and a combined clause
// is balanced.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Labels.h"
#include "platform/objectmodel/Registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool registered = (nimbrel::om::RegisterObjectModelClasses(), true);
  (void)registered;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string wide;
  for (unsigned char c : text) wide.push_back(static_cast<char16_t>(c));
  nimbrel::om::Ref<ILabelExpressionParser> parser;
  if (FAILED(PlinCreateInstance(CLSID_LabelExpressionParser, nullptr, 0x17, ILabelExpressionParser::kIID,
                                parser.put_void())))
    std::abort();
  BSTR expression = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  BSTR entry = SysAllocString(u"FindLabel");
  nimbrel::om::Ref<ILabelEvaluator> evaluator;
  if (data[0] & 1) parser->CompileScript(entry, expression, evaluator.put());
  else parser->CompileSimple(nullptr, expression, evaluator.put());
  if (evaluator) {
    BSTR out = nullptr;
    if (evaluator->FindLabel(nullptr, &out) != E_INVALIDARG) std::abort();
    SysFreeString(out);
  }
  SysFreeString(entry);
  SysFreeString(expression);

  const std::string blanked = nimbrel::om::BlankFieldBrackets(text);
  if (blanked.size() != text.size()) std::abort();
  std::string combined;
  if (nimbrel::om::CombineWhereClauses(blanked, "FID = 17", combined) && !nimbrel::om::IsBalancedWhereClause(combined))
    std::abort();
  return 0;
}
