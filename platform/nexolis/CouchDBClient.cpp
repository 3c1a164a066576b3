/*
 * Turns calls on documents, attachments and databases into HTTP requests and maps the replies to
 * HRESULTs. Connect must come first, because Send builds each URL from the base address stored
 * there. Writes go either straight through PutDocument or into pending_, which FlushDocBuffer
 * later sends in bulk, falling back to PutDocument for entries the store refused. The revisions_
 * map ties the writes together: a successful write records the revision the store returned, and
 * the next write of the same document starts from it. The methods change this shared state without
 * a lock.
 */
#include "platform/nexolis/CouchDBClient.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Json.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/plinthos/String.h"

namespace {

// Null becomes an empty string, so the callers need no null check of their own: an empty database
// name fails ValidDatabaseName and an empty id is tested for.
std::string Narrow(const OLECHAR* text) { return text ? String(text).ToUtf8() : std::string(); }

// The result is a new BSTR that the receiver frees with SysFreeString.
BSTR Wide(const std::string& utf8) {
  const String s = String::FromUtf8(utf8);
  return SysAllocStringLen(s.c_str(), static_cast<UINT>(s.Length()));
}

// The limit of five digits keeps value at 99999 or less, so the multiplication cannot overflow
// before the range check. "5984" builds up as 5, 59, 598, 5984; "70000" passes the loop and fails
// the range; "-1" fails on its first character. *port is written on success only.
bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// Colon and brackets are let through for IPv6 literals such as [::1]. Characters like '/', '@' and
// '?' are refused, since the host is pasted into the base URL and would change how that URL is
// read.
bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
          c == ']'))
      return false;
  return true;
}

// The store's reply as JSON; false for a body that is not a JSON object.
// The store's replies and documents are outside input: parsed the project's
// one way (exact numbers, bounded nesting, validated UTF-8).
constexpr int kMaxJsonDepth = 128;
bool ParseJson(std::string_view body, rapidjson::Document* doc) {
  return i3slib::utl::parse_json_document(body, *doc, kMaxJsonDepth).ok();
}
// Nearly every reply must be an object. FlushDocBuffer calls ParseJson directly because a bulk
// reply is an array.
bool ParseObject(const std::string& body, rapidjson::Document* doc) { return ParseJson(body, doc) && doc->IsObject(); }

// Tries "rev" first and "_rev" second, and takes the first that is a string. An empty result
// stands for a body that is no JSON object or has neither; callers test for that.
std::string RevisionOf(const std::string& body) {
  rapidjson::Document d;
  if (!ParseObject(body, &d)) return {};
  for (const char* key : {"rev", "_rev"}) {
    auto it = d.FindMember(key);
    if (it != d.MemberEnd() && it->value.IsString()) return it->value.GetString();
  }
  return {};
}

// Statuses without a case of their own end as E_FAIL, so a caller that gives one a special
// meaning, as CreateDB does with 412, must test it before calling this.
HRESULT StatusResult(long status) {
  if (status >= 200 && status < 300) return S_OK;
  if (status == 404) return HRESULT_FROM_WIN32(2);    // not found
  if (status == 409) return HRESULT_FROM_WIN32(183);  // revision conflict
  return E_FAIL;
}

// The document text with _id and _rev set (for updates and bulk writes).
bool WithIdAndRev(const std::string& json, const std::string& id, const std::string& rev, bool withId,
                  std::string* out) {
  rapidjson::Document d;
  if (!ParseObject(json, &d)) return false;
  // AddMember appends without looking for an existing name, so both members are removed first;
  // otherwise the output could hold _rev twice. With id "x", rev "1-k" and withId set, {"a":1}
  // becomes {"a":1,"_rev":"1-k","_id":"x"}.
  d.RemoveMember("_id");
  d.RemoveMember("_rev");
  auto& a = d.GetAllocator();
  // An empty rev means no known revision: the member is left out, which asks the store to create
  // the document. The Value constructor with an allocator copies the string into the document.
  if (!rev.empty()) d.AddMember("_rev", rapidjson::Value(rev.c_str(), a), a);
  if (withId) d.AddMember("_id", rapidjson::Value(id.c_str(), a), a);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  d.Accept(w);
  out->assign(sb.GetString(), sb.GetSize());
  return true;
}

}  // namespace

CouchDBClient::CouchDBClient() : transport_(nexolis::DefaultTransport()) {}

// Documents still pending are sent here, so destruction can block on the network, and the HRESULT
// is dropped. A caller that needs the outcome calls FlushDocBuffer itself beforehand.
CouchDBClient::~CouchDBClient() { FlushDocBuffer(); }

bool CouchDBClient::ValidDatabaseName(const std::string& name) {
  if (name.empty() || name.size() > 238 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    // strchr also finds the terminating zero of its search string, so an embedded '\0' would count
    // as ok here; the next line rejects it separately.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("_$()+-/", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

// Chooses the form by the first non-blank character: '{' means JSON, the rest is read as a URL.
// *user and *password are cleared at once and may be filled even when the result is false; *base
// is set only on success.
bool CouchDBClient::ParseConnection(const std::string& text, std::string* base, std::string* user,
                                    std::string* password) {
  std::string scheme = "http", host, portText;
  user->clear();
  password->clear();
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '{') {
    rapidjson::Document d;
    if (!ParseObject(text, &d)) return false;
    auto str = [&](const char* key, std::string* out) {
      auto it = d.FindMember(key);
      if (it != d.MemberEnd() && it->value.IsString()) *out = it->value.GetString();
    };
    str("host", &host);
    if (host.empty()) str("hostname", &host);  // a data store item's own spelling
    str("username", user);
    str("password", password);
    auto port = d.FindMember("port");
    // The default applies only when "port" is absent. A port that is neither an int nor a string
    // leaves portText empty, and ParsePort then refuses the connection string.
    if (port != d.MemberEnd()) {
      if (port->value.IsInt()) portText = std::to_string(port->value.GetInt());
      else if (port->value.IsString()) portText = port->value.GetString();
    } else {
      portText = "5984";
    }
    auto ssl = d.FindMember("ssl");
    // Only a JSON true switches to https; the port is not affected, so without "port" it stays
    // 5984 here, unlike the URL form with its 443.
    if (ssl != d.MemberEnd() && ssl->value.IsBool() && ssl->value.GetBool()) scheme = "https";
  } else {
    const size_t sep = text.find("://");
    if (sep == std::string::npos) return false;
    scheme = text.substr(0, sep);
    if (scheme != "http" && scheme != "https") return false;
    std::string rest = text.substr(sep + 3);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      if (rest.find_first_not_of('/', slash) != std::string::npos) return false;  // no path
      rest = rest.substr(0, slash);
    }
    // The last '@' ends the credentials and the first ':' inside them ends the user name, so a
    // password may contain both characters: "u:p@q@h" gives the password "p@q".
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
      const std::string info = rest.substr(0, at);
      const size_t colon = info.find(':');
      *user = info.substr(0, colon);
      if (colon != std::string::npos) *password = info.substr(colon + 1);
      rest = rest.substr(at + 1);
    }
    const size_t colon = rest.rfind(':');
    // A ']' after the last colon means that the colon lies inside an IPv6 literal. "[::1]:5984" is
    // split at its last colon, while "[::1]" is taken whole as the host and gets the scheme's
    // default port.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
      host = rest.substr(0, colon);
      portText = rest.substr(colon + 1);
    } else {
      host = rest;
      portText = scheme == "https" ? "443" : "80";
    }
  }
  int port = 0;
  if (!ValidHost(host) || !ParsePort(portText, &port)) return false;
  *base = scheme + "://" + host + ":" + std::to_string(port);
  return true;
}

HRESULT CouchDBClient::Send(const std::string& method, const std::string& path, const std::string& contentType,
                            const std::string& body, nexolis::HttpReply* reply) {
  // S_OK means only that a reply arrived. An HTTP error status is no failure at this level, so
  // callers must look at reply->status themselves.
  if (base_.empty() || !transport_) return E_FAIL;
  nexolis::HttpRequest request;
  request.method = method;
  request.url = base_ + path;
  request.user = user_;
  request.password = password_;
  request.headers.emplace_back("Accept", "application/json");
  if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
  request.body = body;
  if (!transport_->Perform(request, reply)) return E_FAIL;
  return S_OK;
}

std::string CouchDBClient::DbPath(const std::string& db) const { return "/" + nexolis::PercentEncode(db); }

HRESULT CouchDBClient::Connect(const OLECHAR* connectionString) {
  std::string base, user, password;
  if (!ParseConnection(Narrow(connectionString), &base, &user, &password)) return E_INVALIDARG;
  // A store that answered once is not asked again for the same connection:
  // every later request fails on its own when the store went away.
  if (verified_ && base == base_ && user == user_ && password == password_) return S_OK;
  // Cleared before the probe, so that after a failed one the next Connect asks the store again.
  // The settings have to be stored first because Send reads them, and they stay stored when the
  // probe fails.
  verified_ = false;
  base_ = base;
  user_ = user;
  password_ = password;
  nexolis::HttpReply reply;
  HRESULT hr = Send("GET", "/", "", "", &reply);
  if (FAILED(hr)) return hr;
  rapidjson::Document d;
  if (reply.status != 200 || !ParseObject(reply.body, &d)) return E_FAIL;
  verified_ = true;
  return S_OK;
}

HRESULT CouchDBClient::CreateDB(const OLECHAR* database) {
  const std::string db = Narrow(database);
  if (!ValidDatabaseName(db)) return E_INVALIDARG;
  nexolis::HttpReply reply;
  HRESULT hr = Send("PUT", DbPath(db), "", "", &reply);
  if (FAILED(hr)) return hr;
  if (reply.status == 412) return S_OK;  // exists
  return StatusResult(reply.status);
}

HRESULT CouchDBClient::DeleteDB(const OLECHAR* database) {
  const std::string db = Narrow(database);
  if (!ValidDatabaseName(db)) return E_INVALIDARG;
  nexolis::HttpReply reply;
  HRESULT hr = Send("DELETE", DbPath(db), "", "", &reply);
  if (FAILED(hr)) return hr;
  // Revisions learnt for the deleted database mean nothing in a new one of the same name.
  // Forgetting them costs little: a write without a revision that meets an existing document gets
  // a 409, and PutDocument then reads the current one.
  revisions_.erase(db);
  return StatusResult(reply.status);
}

HRESULT CouchDBClient::CompactCouchDB(const OLECHAR* database) {
  const std::string db = Narrow(database);
  if (!ValidDatabaseName(db)) return E_INVALIDARG;
  nexolis::HttpReply reply;
  // The store wants a JSON content type on this POST even though the body is empty. Success means
  // that compaction was accepted, not that it has ended; GetCouchDBCompactionStatus tells that.
  HRESULT hr = Send("POST", DbPath(db) + "/_compact", "application/json", "", &reply);
  if (FAILED(hr)) return hr;
  return StatusResult(reply.status);
}

HRESULT CouchDBClient::GetCouchDBCompactionStatus(const OLECHAR* database, uint64_t* progress, char* statusText) {
  const std::string db = Narrow(database);
  if (!ValidDatabaseName(db)) return E_INVALIDARG;
  nexolis::HttpReply reply;
  HRESULT hr = Send("GET", DbPath(db), "", "", &reply);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = StatusResult(reply.status))) return hr;
  rapidjson::Document d;
  if (!ParseObject(reply.body, &d)) return E_FAIL;
  // A missing or non-boolean member counts as not running.
  auto it = d.FindMember("compact_running");
  const bool running = it != d.MemberEnd() && it->value.IsBool() && it->value.GetBool();
  if (progress) *progress = running ? 0 : 100;
  if (statusText) std::strcpy(statusText, running ? "running" : "idle");
  return S_OK;
}

// Reads the whole document to learn its revision. S_OK with an empty *rev means that the document
// does not exist, and callers must handle that case apart from a failure.
HRESULT CouchDBClient::CurrentRevision(const std::string& db, const std::string& id, std::string* rev) {
  rev->clear();
  nexolis::HttpReply reply;
  HRESULT hr = Send("GET", DbPath(db) + "/" + nexolis::PercentEncode(id), "", "", &reply);
  if (FAILED(hr)) return hr;
  if (reply.status == 404) return S_OK;  // no document yet
  if (FAILED(hr = StatusResult(reply.status))) return hr;
  *rev = RevisionOf(reply.body);
  return rev->empty() ? E_FAIL : S_OK;
}

HRESULT CouchDBClient::PutDocument(const std::string& db, const std::string& id, const std::string& json,
                                   std::string* rev, uint64_t* stored) {
  std::string current;
  // The reference stays valid throughout, as std::map does not move its elements when others are
  // added.
  auto& known = revisions_[db];
  HRESULT hr = S_OK;
  // With currentRev_ on, an id not written before leaves current empty and costs no extra request.
  // If the document exists after all, the store answers 409 and the loop below fetches the
  // revision.
  if (currentRev_) {
    auto it = known.find(id);
    if (it != known.end()) current = it->second;
  } else if (FAILED(hr = CurrentRevision(db, id, &current))) {
    return hr;
  }
  // One first try plus kConflictRetries more, so at most four PUTs; a fourth 409 falls through to
  // StatusResult and is returned as the conflict code. A retry takes the store's revision but
  // keeps this client's JSON, so it replaces what another writer stored in between.
  for (int attempt = 0;; ++attempt) {
    std::string body;
    // Rebuilt in each round because the _rev inside it changes. The id is left out of the body
    // since the URL names it.
    if (!WithIdAndRev(json, id, current, false, &body)) return E_INVALIDARG;
    nexolis::HttpReply reply;
    hr = Send("PUT", DbPath(db) + "/" + nexolis::PercentEncode(id), "application/json", body, &reply);
    if (FAILED(hr)) return hr;
    if (reply.status == 409 && attempt < kConflictRetries) {
      if (FAILED(hr = CurrentRevision(db, id, &current))) return hr;
      continue;
    }
    if (FAILED(hr = StatusResult(reply.status))) return hr;
    *rev = RevisionOf(reply.body);
    if (rev->empty()) return E_FAIL;
    // The next write of this id starts from the new revision. *stored counts the body as sent,
    // including _rev, so it can differ from the size of the caller's text.
    known[id] = *rev;
    *stored = body.size();
    return S_OK;
  }
}

HRESULT CouchDBClient::AddDocumentText(const OLECHAR* database, const OLECHAR* id, const std::string& json,
                                       BSTR* idOut, BSTR* revision, uint64_t* stored, bool passThrough) {
  // Outputs are reset before the checks, so a caller never reads stale values after a failure.
  if (stored) *stored = 0;
  if (idOut) *idOut = nullptr;
  if (revision) *revision = nullptr;
  const std::string db = Narrow(database), docId = Narrow(id);
  if (!ValidDatabaseName(db) || docId.empty() || stored == nullptr) return E_INVALIDARG;
  // Checked here although WithIdAndRev parses again: in buffered mode a bad text would otherwise
  // surface only at the flush, where one unusable document stops the whole batch of its database.
  rapidjson::Document check;
  if (!ParseObject(json, &check)) return E_INVALIDARG;
  if (buffered_ && !passThrough) {
    // A pending document of the same id is replaced in its old position, so a batch holds each id
    // once. *stored then counts the caller's text, as no body has been built yet.
    for (auto& p : pending_)
      if (p.db == db && p.id == docId) {
        p.json = json;
        *stored = json.size();
        return S_OK;
      }
    pending_.push_back({db, docId, json});
    *stored = json.size();
    return S_OK;
  }
  std::string rev;
  HRESULT hr = PutDocument(db, docId, json, &rev, stored);
  if (FAILED(hr)) return hr;
  if (idOut) *idOut = Wide(docId);
  if (revision) *revision = Wide(rev);
  return S_OK;
}

HRESULT CouchDBClient::AddDocument(const OLECHAR* database, const OLECHAR* id, const OLECHAR* contentHeader,
                                   IJSONObject* document, BSTR* idOut, BSTR* revision, uint64_t* stored,
                                   bool passThrough) {
  (void)contentHeader;
  if (stored) *stored = 0;
  if (document == nullptr) return E_INVALIDARG;
  BSTR text = nullptr;
  HRESULT hr = document->ToString(&text);
  // Success with a null text is turned into E_FAIL, so that only a real string goes on.
  if (FAILED(hr) || text == nullptr) return FAILED(hr) ? hr : E_FAIL;
  const std::string json = Narrow(text);
  SysFreeString(text);
  return AddDocumentText(database, id, json, idOut, revision, stored, passThrough);
}

HRESULT CouchDBClient::FlushDocBuffer() {
  if (pending_.empty()) return S_OK;
  std::vector<Pending> work;
  // The documents belong to work from here on, and byDb holds pointers into it, so work must not
  // be changed before the method ends.
  work.swap(pending_);
  HRESULT result = S_OK;
  // One bulk request per database, in the order the documents came.
  std::map<std::string, std::vector<const Pending*>> byDb;
  for (const auto& p : work) byDb[p.db].push_back(&p);
  // Databases are handled independently: a failure sets result to E_FAIL and the loop goes on with
  // the next one.
  for (auto& [db, docs] : byDb) {
    auto& known = revisions_[db];
    std::string body = "{\"docs\":[";
    bool ok = true;
    for (size_t i = 0; i < docs.size() && ok; ++i) {
      std::string rev;
      // With currentRev_ off, each document costs one GET before the bulk request.
      if (currentRev_) {
        auto it = known.find(docs[i]->id);
        if (it != known.end()) rev = it->second;
      } else if (FAILED(CurrentRevision(db, docs[i]->id, &rev))) {
        ok = false;
        break;
      }
      std::string one;
      // A bulk request has no id in its URL, so here _id goes into the body.
      if (!WithIdAndRev(docs[i]->json, docs[i]->id, rev, true, &one)) ok = false;
      if (i) body += ",";
      body += one;
    }
    body += "]}";
    nexolis::HttpReply reply;
    if (!ok || FAILED(Send("POST", DbPath(db) + "/_bulk_docs", "application/json", body, &reply)) ||
        FAILED(StatusResult(reply.status))) {
      result = E_FAIL;
      continue;
    }
    rapidjson::Document d;
    // The entries are matched to the documents by index alone, so a reply with a different count
    // cannot be used.
    if (!ParseJson(reply.body, &d) || !d.IsArray() || d.Size() != docs.size()) {
      result = E_FAIL;
      continue;
    }
    for (rapidjson::SizeType i = 0; i < d.Size(); ++i) {
      const auto& r = d[i];
      // The empty iterator only gives both branches the same type; the test below checks IsObject
      // first and so never compares it.
      auto rev = r.IsObject() ? r.FindMember("rev") : rapidjson::Value::ConstMemberIterator();
      if (r.IsObject() && rev != r.MemberEnd() && rev->value.IsString() && !r.HasMember("error")) {
        known[docs[i]->id] = rev->value.GetString();
        continue;
      }
      // A conflict: the one document again, with the store's revision.
      std::string newRev;
      uint64_t stored = 0;
      // Turning currentRev_ off makes PutDocument ask the store before its first PUT. If known
      // holds 1-a and the store has 2-b, the retry starts with 2-b instead of failing on 1-a
      // again. Entries refused for other reasons take this path too. The caller's setting is
      // restored afterwards.
      const bool saved = currentRev_;
      currentRev_ = false;
      if (FAILED(PutDocument(db, docs[i]->id, docs[i]->json, &newRev, &stored))) result = E_FAIL;
      currentRev_ = saved;
    }
  }
  return result;
}

HRESULT CouchDBClient::AddDocumentAttachment(const OLECHAR* database, const OLECHAR* contentType,
                                             const OLECHAR* contentHeader, const OLECHAR* id, const OLECHAR* name,
                                             uint64_t size, uint64_t* stored, const void* data, const OLECHAR* unused,
                                             bool unusedFlag) {
  (void)contentHeader;
  (void)unused;
  (void)unusedFlag;
  if (stored) *stored = 0;
  const std::string db = Narrow(database), docId = Narrow(id), att = Narrow(name);
  if (!ValidDatabaseName(db) || docId.empty() || att.empty() || (data == nullptr && size != 0)) return E_INVALIDARG;
  std::string type = Narrow(contentType);
  // rfind with position 0 tests only the start of the string; 14 is the length of the prefix
  // including its blank.
  if (type.rfind("Content-Type: ", 0) == 0) type = type.substr(14);
  if (type.empty()) type = "application/octet-stream";
  auto& known = revisions_[db];
  std::string current;
  HRESULT hr = S_OK;
  if (currentRev_) {
    auto it = known.find(docId);
    if (it != known.end()) current = it->second;
  } else if (FAILED(hr = CurrentRevision(db, docId, &current))) {
    return hr;
  }
  const std::string body(static_cast<const char*>(data), static_cast<size_t>(size));
  for (int attempt = 0;; ++attempt) {
    std::string path = DbPath(db) + "/" + nexolis::PercentEncode(docId) + "/" + nexolis::PercentEncode(att);
    // The body is the raw attachment, so the revision travels in the query. Without one, the store
    // creates the document together with the attachment.
    if (!current.empty()) path += "?rev=" + nexolis::PercentEncode(current);
    nexolis::HttpReply reply;
    if (FAILED(hr = Send("PUT", path, type, body, &reply))) return hr;
    if (reply.status == 409 && attempt < kConflictRetries) {
      if (FAILED(hr = CurrentRevision(db, docId, &current))) return hr;
      continue;
    }
    if (FAILED(hr = StatusResult(reply.status))) return hr;
    const std::string rev = RevisionOf(reply.body);
    if (rev.empty()) return E_FAIL;
    // Storing an attachment gives the document itself a new revision, which the next write of that
    // document must name.
    known[docId] = rev;
    if (stored) *stored = size;
    return S_OK;
  }
}

HRESULT CouchDBClient::GetAttachment(const OLECHAR* database, const OLECHAR* id, const OLECHAR* contentType,
                                     const OLECHAR* name, const OLECHAR* unused, IMemoryBlobStream** blob) {
  (void)contentType;
  (void)unused;
  if (blob == nullptr) return E_POINTER;
  *blob = nullptr;
  const std::string db = Narrow(database), docId = Narrow(id), att = Narrow(name);
  if (!ValidDatabaseName(db) || docId.empty() || att.empty()) return E_INVALIDARG;
  nexolis::HttpReply reply;
  HRESULT hr = Send("GET", DbPath(db) + "/" + nexolis::PercentEncode(docId) + "/" + nexolis::PercentEncode(att), "",
                    "", &reply);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = StatusResult(reply.status))) return hr;
  // ImportFromMemory takes the length as a DWORD; a larger body would be cut off by the cast.
  if (reply.body.size() > 0xFFFFFFFFu) return E_FAIL;
  IMemoryBlobStream* b = nullptr;
  hr = PlinCreateInstance(CLSID_MemoryBlobStream, nullptr, 1, __uuidof(IMemoryBlobStream), reinterpret_cast<void**>(&b));
  if (FAILED(hr) || b == nullptr) return FAILED(hr) ? hr : E_FAIL;
  hr = b->ImportFromMemory(reinterpret_cast<const BYTE*>(reply.body.data()), static_cast<DWORD>(reply.body.size()));
  if (FAILED(hr)) {
    // The reference is still held here, so it is given back; *blob stays null.
    b->Release();
    return hr;
  }
  *blob = b;
  return S_OK;
}

// Returns the document as written anew by rapidjson, not the store's bytes: spacing is lost and
// the order of members can change. {"_id":"a","_rev":"1-x","n":1} comes out as {"n":1}. The
// revision has to be copied out before its member is removed.
HRESULT CouchDBClient::FetchDocument(const OLECHAR* database, const OLECHAR* id, std::string* text, std::string* rev) {
  const std::string db = Narrow(database), docId = Narrow(id);
  if (!ValidDatabaseName(db) || docId.empty()) return E_INVALIDARG;
  nexolis::HttpReply reply;
  HRESULT hr = Send("GET", DbPath(db) + "/" + nexolis::PercentEncode(docId), "", "", &reply);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = StatusResult(reply.status))) return hr;
  rapidjson::Document d;
  if (!ParseObject(reply.body, &d)) return E_FAIL;
  auto r = d.FindMember("_rev");
  if (r != d.MemberEnd() && r->value.IsString()) *rev = r->value.GetString();
  d.RemoveMember("_id");
  d.RemoveMember("_rev");
  d.RemoveMember("_attachments");
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  d.Accept(w);
  text->assign(sb.GetString(), sb.GetSize());
  return S_OK;
}

HRESULT CouchDBClient::GetDocument(const OLECHAR* database, const OLECHAR* id, const OLECHAR* contentHeader,
                                   const OLECHAR* unused, void* buffer, uint64_t* size, BSTR* revision) {
  (void)contentHeader;
  (void)unused;
  if (buffer == nullptr || size == nullptr) return E_POINTER;
  std::string text, rev;
  HRESULT hr = FetchDocument(database, id, &text, &rev);
  if (FAILED(hr)) return hr;
  // The capacity is saved before *size is overwritten with the length. For a text of 7 bytes, a
  // capacity of 6 fails and reports 7, 7 fits without a terminator, and 8 gets one.
  const uint64_t room = *size;
  *size = text.size();
  if (text.size() > room) return kE_StoreBufferTooSmall;
  std::memcpy(buffer, text.data(), text.size());
  if (text.size() < room) static_cast<char*>(buffer)[text.size()] = '\0';
  if (revision) *revision = Wide(rev);
  return S_OK;
}

HRESULT CouchDBClient::GetDocument(const OLECHAR* database, const OLECHAR* id, const OLECHAR* contentHeader,
                                   const OLECHAR* unused, char** text, uint64_t* size, BSTR* revision) {
  (void)contentHeader;
  (void)unused;
  if (text == nullptr || size == nullptr) return E_POINTER;
  std::string json, rev;
  HRESULT hr = FetchDocument(database, id, &json, &rev);
  if (FAILED(hr)) return hr;
  // The extra byte is for the terminator, which *size does not count. On failure *text and *size
  // are left as they were.
  char* out = static_cast<char*>(std::malloc(json.size() + 1));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(out, json.data(), json.size());
  out[json.size()] = '\0';
  *text = out;
  *size = json.size();
  if (revision) *revision = Wide(rev);
  return S_OK;
}

HRESULT CouchDBClient::DeleteDocument(const OLECHAR* database, const OLECHAR* id) {
  const std::string db = Narrow(database), docId = Narrow(id);
  if (!ValidDatabaseName(db) || docId.empty()) return E_INVALIDARG;
  std::string rev;
  // Asks the store whatever currentRev_ says. A conflict between this read and the DELETE is
  // reported to the caller, not retried as in DeleteAttachment.
  HRESULT hr = CurrentRevision(db, docId, &rev);
  if (FAILED(hr)) return hr;
  if (rev.empty()) return HRESULT_FROM_WIN32(2);
  nexolis::HttpReply reply;
  hr = Send("DELETE", DbPath(db) + "/" + nexolis::PercentEncode(docId) + "?rev=" + nexolis::PercentEncode(rev), "", "",
            &reply);
  if (FAILED(hr)) return hr;
  revisions_[db].erase(docId);
  return StatusResult(reply.status);
}

HRESULT CouchDBClient::DeleteAttachment(const OLECHAR* database, const OLECHAR* id, const OLECHAR* name) {
  const std::string db = Narrow(database), docId = Narrow(id), att = Narrow(name);
  if (!ValidDatabaseName(db) || docId.empty() || att.empty()) return E_INVALIDARG;
  std::string rev;
  HRESULT hr = CurrentRevision(db, docId, &rev);
  if (FAILED(hr)) return hr;
  if (rev.empty()) return S_OK;  // no document, so no attachment
  const std::string path = DbPath(db) + "/" + nexolis::PercentEncode(docId) + "/" + nexolis::PercentEncode(att);
  // Retries like PutDocument, at most three times after the first try. If the document has
  // vanished by the time its revision is read again, the attachment is gone too and the call
  // succeeds.
  for (int attempt = 0;; ++attempt) {
    nexolis::HttpReply reply;
    if (FAILED(hr = Send("DELETE", path + "?rev=" + nexolis::PercentEncode(rev), "", "", &reply))) return hr;
    if (reply.status == 404) return S_OK;  // the document has no such attachment
    if (reply.status == 409 && attempt < kConflictRetries) {
      if (FAILED(hr = CurrentRevision(db, docId, &rev))) return hr;
      if (rev.empty()) return S_OK;
      continue;
    }
    if (FAILED(hr = StatusResult(reply.status))) return hr;
    // The document has a new revision; later writes of this client use it.
    const std::string next = RevisionOf(reply.body);
    // Without a revision in the reply the remembered one is out of date, so it is dropped; the
    // next write then learns the current one through a conflict.
    if (next.empty()) revisions_[db].erase(docId);
    else revisions_[db][docId] = next;
    return S_OK;
  }
}

// Decides where later writes and flushes get their first revision: from revisions_ when on, from
// the store when off. The return value is always 1.
int CouchDBClient::EnableCurrentRev(bool on) {
  currentRev_ = on;
  return 1;
}

int CouchDBClient::EnableBufferedIO(bool on) {
  // Turning buffering off sends the pending documents first, so that they reach the store before
  // later direct writes. The result of that flush is not passed on; the method returns 1 either
  // way.
  if (!on && buffered_) FlushDocBuffer();
  buffered_ = on;
  return 1;
}
