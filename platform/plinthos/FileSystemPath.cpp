/*
 * Takes paths apart and joins them on the stored text, accepting both slashes as separators. The
 * separator test is shared by splitting, joining and searching; stored backslashes stay as they
 * are until SystemPath converts a copy.
 */
#include "platform/plinthos/FileSystemPath.h"

namespace {

char16_t Fold(char16_t c) { return FileSystemPath::IsSeparator(c) ? u'/' : PlinToLower(c); }

int LastSeparator(std::u16string_view t) {
  for (size_t i = t.size(); i-- > 0;)
    if (FileSystemPath::IsSeparator(t[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::string FileSystemPath::SystemPath() const {
  String s(text_);
  s.Replace(u'\\', u'/');
  return s.ToUtf8();
}

FileSystemPath FileSystemPath::FolderPart() const {
  const int i = LastSeparator(text_.View());
  if (i < 0) return FileSystemPath();
  // The root keeps its separator: "/a" gives "/", where Left(0) would give an empty path.
  if (i == 0) return FileSystemPath(String(text_.Left(1)));
  return FileSystemPath(text_.Left(i));
}

String FileSystemPath::Extension() const {
  const std::u16string_view t = text_.View();
  const int sep = LastSeparator(t);
  // The scan stops after the last separator, so "a.b/c" has no extension; without a separator, sep
  // + 1 is 0 and the whole text is searched.
  for (size_t i = t.size(); i-- > static_cast<size_t>(sep + 1);)
    if (t[i] == u'.') return String(t.substr(i));
  return String();
}

bool FileSystemPath::HasExtension(std::u16string_view extension) const {
  return !extension.empty() && Extension().EqualsNoCase(extension);
}

void FileSystemPath::RemoveExtension() {
  const int n = Extension().Length();
  if (n > 0) text_ = text_.Left(text_.Length() - n);
}

FileSystemPath& FileSystemPath::Append(std::u16string_view part) {
  while (!part.empty() && IsSeparator(part.front())) part.remove_prefix(1);
  if (part.empty()) return *this;
  if (!text_.IsEmpty() && !IsSeparator(text_[text_.Length() - 1])) text_ += u'/';
  text_ += part;
  return *this;
}

int FileSystemPath::FindNoCase(std::u16string_view text, int start) const {
  const std::u16string_view t = text_.View();
  if (start < 0 || text.size() > t.size()) return text.empty() && start >= 0 && static_cast<size_t>(start) <= t.size() ? start : -1;
  // Empty text matches at start itself, up to and including the end. Searching "a/b" for "\B"
  // gives 1, since Fold turns both into "/b".
  for (size_t i = static_cast<size_t>(start); i + text.size() <= t.size(); ++i) {
    size_t k = 0;
    while (k < text.size() && Fold(t[i + k]) == Fold(text[k])) ++k;
    if (k == text.size()) return static_cast<int>(i);
  }
  return -1;
}
