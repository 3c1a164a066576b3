#pragma once
// A small XML reader and writer for the engine's settings files: elements,
// attributes, text, comments and the prolog; no DTDs, no namespaces. The
// reader refuses anything it does not understand instead of guessing, and
// U+0000 (raw or as "&#0;"), which XML does not allow.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orbicon::xml {

struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;  // the concatenated character data directly inside
  std::vector<std::unique_ptr<Element>> children;

  const Element* Child(const std::string& childName) const;
  const std::string* Attribute(const std::string& key) const;
};

// Parses a whole document; null (and a message) when it is not well formed.
std::unique_ptr<Element> Parse(const std::string& text, std::string* error);

std::string Escape(const std::string& text);

}  // namespace orbicon::xml
