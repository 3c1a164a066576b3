#pragma once
// A file or folder path of the base library. '\' and '/' are both folder
// separators: searches treat them as the same character, so a search for
// "\spkScratch" also finds "/spkScratch". Parts appended get a '/'.
#include <string>
#include <string_view>

#include "platform/plinthos/String.h"

class FileSystemPath {
 public:
  FileSystemPath() = default;
  FileSystemPath(const char16_t* path) : text_(path) {}  // NOLINT: implicit by design
  FileSystemPath(const String& path) : text_(path) {}    // NOLINT

  const String& Text() const { return text_; }
  const char16_t* c_str() const { return text_.c_str(); }
  bool IsEmpty() const { return text_.IsEmpty(); }
  // The path as the operating system takes it: UTF-8 with '/' separators.
  std::string SystemPath() const;

  // Everything before the last separator (empty when there is none; "/" for
  // a file at the root).
  FileSystemPath FolderPart() const;
  // The last part's extension with its dot (".gz"), or empty.
  String Extension() const;
  bool HasExtension(std::u16string_view extension) const;  // without case
  void RemoveExtension();
  // Appends one or more parts, putting one separator between.
  FileSystemPath& Append(std::u16string_view part);
  // Position of text (without case, '\' matching '/'), or -1.
  int FindNoCase(std::u16string_view text, int start = 0) const;

  static bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

 private:
  String text_;
};
