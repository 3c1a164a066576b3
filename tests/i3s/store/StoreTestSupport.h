/*
 * Lets store tests run without a network. A RecordingScope installs a RecordingTransport as the
 * default before a client is made; the test then drives the client and inspects the recorded
 * requests. The property helpers build the connection settings for a document store or a cloud
 * store.
 */
#pragma once
// Shared set-up of the store tests: a transport that records every request
// and answers like a store, and store property sets.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "platform/nexolis/HttpTransport.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Registration.h"
#include "platform/plinthos/BString.h"
#include "platform/plinthos/String.h"

namespace storetest {

using nimbrel::om::Ref;

class RecordingTransport : public nexolis::HttpTransport {
 public:
  // Answers: a store's welcome for GET /, 201 with a revision for PUT and
  // POST, 200 with the stored body for GET (404 when none), 200 for HEAD.
  std::function<void(const nexolis::HttpRequest&, nexolis::HttpReply*)> reply;
  std::vector<nexolis::HttpRequest> requests;
  std::mutex mutex;

  // The lock is held while the reply callback runs, so a callback must not send a request through
  // the same transport. Requests are recorded before they are answered, so failed ones are kept
  // too.
  bool Perform(const nexolis::HttpRequest& request, nexolis::HttpReply* out) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    *out = nexolis::HttpReply{};
    if (reply) {
      reply(request, out);
      // A callback that leaves the status at 0 simulates a transport failure.
      return out->status != 0;
    }
    if (request.method == "GET" && request.url.size() > 0 && request.url.back() == '/') {
      out->status = 200;
      out->body = "{\"couchdb\":\"Welcome\"}";
    } else if (request.method == "PUT" || request.method == "POST") {
      // A signed request is taken as S3, which answers a write with 200; a document store answers
      // 201.
      out->status = request.awsSigV4.empty() ? 201 : 200;
      out->body = "{\"ok\":true,\"id\":\"x\",\"rev\":\"1-abc\"}";
    } else if (request.method == "HEAD") {
      out->status = 200;
    } else {
      out->status = 404;
      out->body = "{\"error\":\"not_found\"}";
    }
    return true;
  }
  // The requests other than the connection checks.
  std::vector<nexolis::HttpRequest> Writes() {
    std::vector<nexolis::HttpRequest> out;
    for (const auto& r : requests)
      if (!(r.method == "GET" && r.url.back() == '/') && r.method != "HEAD" &&
          !(r.method == "PUT" && r.url.find('/', r.url.find("://") + 3) == r.url.rfind('/') && r.body.empty()))
        out.push_back(r);
    return out;
  }
  // Names are matched exactly, including case; an absent header gives an empty string.
  std::string HeaderOf(const nexolis::HttpRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "";
  }
};

// Puts a recording transport in place for the clients made while it lives.
struct RecordingScope {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  RecordingScope() { nexolis::SetDefaultTransport(transport); }
  ~RecordingScope() { nexolis::SetDefaultTransport(nullptr); }
};

inline void SetText(IPropertySet* set, const char16_t* name, const std::string& utf8) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  BString text(utf8.c_str());
  // The variant owns this copy, and VariantClear frees it.
  v.bstrVal = text.Copy();
  BString key(name);
  set->SetProperty(key, v);
  VariantClear(&v);
}

inline void SetInt(IPropertySet* set, const char16_t* name, int value, bool sixteen = false) {
  VARIANT v;
  VariantInit(&v);
  if (sixteen) {
    v.vt = VT_I2;
    v.iVal = static_cast<SHORT>(value);
  } else {
    v.vt = VT_I4;
    v.lVal = value;
  }
  BString key(name);
  // Integers own no memory, so the variant needs no clearing.
  set->SetProperty(key, v);
}

inline Ref<IPropertySet> NoSqlProperties(const std::string& url, const std::string& db) {
  // Classes must be registered before the property set can be created by its class id.
  nimbrel::om::RegisterObjectModelClasses();
  Ref<IPropertySet> set;
  PlinCreateInstance(CLSID_PropertySet, nullptr, 23, __uuidof(IPropertySet), reinterpret_cast<void**>(set.put()));
  SetInt(set.get(), u"type", 0);
  SetText(set.get(), u"couchdburl", url);
  SetText(set.get(), u"reservedbname", db);
  SetText(set.get(), u"connectionStr", url);
  return set;
}

inline Ref<IPropertySet> CloudProperties(const std::string& connection) {
  nimbrel::om::RegisterObjectModelClasses();
  Ref<IPropertySet> set;
  PlinCreateInstance(CLSID_PropertySet, nullptr, 23, __uuidof(IPropertySet), reinterpret_cast<void**>(set.put()));
  // Stored as a 16-bit variant, unlike the 32-bit type in NoSqlProperties, so both integer widths
  // get exercised.
  SetInt(set.get(), u"type", 1, true);
  SetText(set.get(), u"connectionStr", connection);
  return set;
}

}  // namespace storetest
