// libFuzzer target over the compound file reader: any input either parses or
// is refused with an error code, and what parses writes back to a file that
// parses to the same tree.
#include <cstdint>
#include <cstdlib>

#include "platform/com/CompoundFile.h"

namespace {

bool SameTree(const nimbrel::cfb::Entry& a, const nimbrel::cfb::Entry& b) {
  if (a.kind != b.kind || a.name != b.name || a.data != b.data || a.children.size() != b.children.size())
    return false;
  auto i = a.children.begin();
  auto j = b.children.begin();
  for (; i != a.children.end(); ++i, ++j)
    if (!SameTree(*i->second, *j->second)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::cfb::Entry root;
  if (FAILED(nimbrel::cfb::Parse(data, size, root))) return 0;
  std::vector<uint8_t> written = nimbrel::cfb::Serialize(root);
  nimbrel::cfb::Entry again;
  if (FAILED(nimbrel::cfb::Parse(written.data(), written.size(), again)) || !SameTree(root, again)) std::abort();
  return 0;
}
