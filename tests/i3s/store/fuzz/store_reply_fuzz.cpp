// The store client's handling of what a store sends back: the reply to a
// document and an attachment write (revision, ok and error members), a
// document read into a buffer of a given size, and the placement of an
// attachment of any stored size into a buffer of any expected size.
// Input: byte 0 status choice, bytes 1-2 the caller's size, the rest the body.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i3s/CacheWriter.h"
#include "platform/nexolis/CouchDBClient.h"
#include "platform/nexolis/HttpTransport.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Registration.h"
#include "platform/plinthos/BString.h"

namespace {

class Replay : public nexolis::HttpTransport {
 public:
  long status = 200;
  std::string body;
  bool Perform(const nexolis::HttpRequest& request, nexolis::HttpReply* reply) override {
    *reply = nexolis::HttpReply{};
    if (request.method == "GET" && request.url.back() == '/') {
      reply->status = 200;
      reply->body = "{}";
    } else {
      reply->status = status;
      reply->body = body;
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    nimbrel::om::RegisterObjectModelClasses();
    return true;
  }();
  (void)registered;
  if (size < 3) return 0;
  static const long statuses[] = {200, 201, 202, 404, 409, 412, 500, 302};
  auto transport = std::make_shared<Replay>();
  transport->status = statuses[data[0] % 8];
  const size_t room = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
  transport->body.assign(reinterpret_cast<const char*>(data + 3), size - 3);

  CouchDBClient client;
  client.SetTransport(transport);
  client.Connect(u"http://127.0.0.1:1");
  client.EnableCurrentRev((data[0] & 8) != 0);
  uint64_t stored = 0;
  client.AddDocumentText(u"db", u"doc", "{\"a\":1}", nullptr, nullptr, &stored, false);
  client.AddDocumentAttachment(u"db", u"image/png", u"", u"doc", u"att", 3, &stored, "abc", u"", true);
  std::vector<char> buffer(room + 1, '#');
  uint64_t got = room;
  if (SUCCEEDED(client.GetDocument(u"db", u"doc", u"", u"", static_cast<void*>(buffer.data()), &got, nullptr)) &&
      got > room)
    __builtin_trap();
  if (buffer[room] != '#') __builtin_trap();
  char* text = nullptr;
  if (SUCCEEDED(client.GetDocument(u"db", u"doc", u"", u"", &text, &got, nullptr))) std::free(text);
  client.EnableBufferedIO(true);
  client.AddDocumentText(u"db", u"doc", "{\"a\":2}", nullptr, nullptr, &stored, false);
  client.FlushDocBuffer();

  // The placement rule: the attachment is the body, the expected size the room.
  static IPropertySet* props = [] {
    IPropertySet* set = nullptr;
    PlinCreateInstance(CLSID_PropertySet, nullptr, 23, __uuidof(IPropertySet), reinterpret_cast<void**>(&set));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 0;
    set->SetProperty(BString(u"type"), v);
    for (const char16_t* key : {u"reservedbname", u"connectionStr"}) {
      VARIANT t;
      VariantInit(&t);
      t.vt = VT_BSTR;
      t.bstrVal = SysAllocString(key[0] == u'r' ? u"db" : u"http://127.0.0.1:1");
      set->SetProperty(BString(key), t);
      VariantClear(&t);
    }
    return set;
  }();
  transport->status = 200;
  nexolis::SetDefaultTransport(transport);
  {
    i3s::CacheWriter store(props, nullptr, nullptr, false);
    std::vector<uint8_t> out(room + 1, 0xEE);
    uint64_t expected = room;
    const char16_t* paths[] = {u"nodes\\1\\geometries\\0", u"nodes\\1\\textures\\0.jpg"};
    std::u16string path = paths[data[0] >> 7];
    if (store.ReadResource(path.data(), out.data(), &expected) != 0 && expected > room) __builtin_trap();
    if (out[room] != 0xEE) __builtin_trap();
    uint8_t* block = nullptr;
    expected = room;
    path = paths[data[0] >> 7];
    if (store.ReadAttachment(path.data(), &block, &expected) != 0) std::free(block);
  }
  nexolis::SetDefaultTransport(nullptr);
  return 0;
}
