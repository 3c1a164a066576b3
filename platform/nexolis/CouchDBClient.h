#pragma once
// CouchDBClient: a client of a CouchDB-style document store (databases,
// JSON documents, binary attachments) over its HTTP API.
//
// Connection string, either form:
//   http://host:port            (https too; user:password@ before the host
//                                are taken out of the URL and sent as
//                                Basic credentials)
//   {"host":"h","port":5984,"username":"u","password":"p","ssl":false}
//                               ("hostname" where "host" is missing)
// Credentials travel only in the Authorization header: never in a URL, a
// document, an error text or a log line.
//
// Database names follow the store's rule (a lower-case letter, then a-z,
// 0-9 and _$()+-/); every name, id and attachment name is percent-encoded
// in the URLs. Redirects are not followed; every request has a timeout.
//
// Revisions: with EnableCurrentRev on (the default) an update uses the
// revision this client learnt from its own writes (a fresh database needs
// nothing else); a conflict re-reads the store's revision and retries, a
// bounded number of times. With it off, the client asks the store for the
// current revision before every update (documents another process stored).
//
// Buffered mode (EnableBufferedIO): documents gather in memory and go in
// one POST /db/_bulk_docs at FlushDocBuffer (or when the client goes); a
// later document of the same id replaces the pending one. The pass-through
// flag of AddDocument sends that document at once also in buffered mode.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/nexolis/HttpTransport.h"

struct IJSONObject;
struct IMemoryBlobStream;

// A destination too small for the stored bytes (the needed size is reported).
inline constexpr HRESULT kE_StoreBufferTooSmall = static_cast<HRESULT>(0x8007007A);

class CouchDBClient {
 public:
  static constexpr int kConflictRetries = 3;

  CouchDBClient();
  ~CouchDBClient();
  CouchDBClient(const CouchDBClient&) = delete;
  CouchDBClient& operator=(const CouchDBClient&) = delete;

  // GET / of the store the connection string names. E_INVALIDARG for a
  // connection string without host or with a bad port.
  HRESULT Connect(const OLECHAR* connectionString);
  // PUT /db; a database that exists already is success.
  HRESULT CreateDB(const OLECHAR* database);
  HRESULT DeleteDB(const OLECHAR* database);
  HRESULT CompactCouchDB(const OLECHAR* database);
  // *progress: 100 when no compaction runs, else 0; statusText (16 bytes
  // of room) "running" or "idle".
  HRESULT GetCouchDBCompactionStatus(const OLECHAR* database, uint64_t* progress, char* statusText);

  // Stores the object as the document id. *id and *revision (optional)
  // receive the document's id and new revision (null in buffered mode);
  // *stored the body bytes the store accepted (queued, in buffered mode).
  HRESULT AddDocument(const OLECHAR* database, const OLECHAR* id, const OLECHAR* contentHeader, IJSONObject* document,
                      BSTR* idOut, BSTR* revision, uint64_t* stored, bool passThrough);
  // The same for a UTF-8 JSON object text.
  HRESULT AddDocumentText(const OLECHAR* database, const OLECHAR* id, const std::string& json, BSTR* idOut,
                          BSTR* revision, uint64_t* stored, bool passThrough);
  // PUT /db/id/name with the content type (a "Content-Type: " prefix is
  // taken off); the header text is the caller's description and is not sent.
  HRESULT AddDocumentAttachment(const OLECHAR* database, const OLECHAR* contentType, const OLECHAR* contentHeader,
                                const OLECHAR* id, const OLECHAR* name, uint64_t size, uint64_t* stored,
                                const void* data, const OLECHAR* unused, bool unusedFlag);
  // The attachment's bytes in a new memory blob (*blob, the caller's reference).
  HRESULT GetAttachment(const OLECHAR* database, const OLECHAR* id, const OLECHAR* contentType, const OLECHAR* name,
                        const OLECHAR* unused, IMemoryBlobStream** blob);
  // The document's JSON (UTF-8, without the store's own _id, _rev and
  // _attachments members). Fill form: at most *size bytes are written (a
  // terminator when there is room); *size = the text's length, and
  // kE_StoreBufferTooSmall with nothing written when it does not fit.
  HRESULT GetDocument(const OLECHAR* database, const OLECHAR* id, const OLECHAR* contentHeader, const OLECHAR* unused,
                      void* buffer, uint64_t* size, BSTR* revision);
  // Allocating form: *text (malloc, zero-terminated, freed with free()).
  HRESULT GetDocument(const OLECHAR* database, const OLECHAR* id, const OLECHAR* contentHeader, const OLECHAR* unused,
                      char** text, uint64_t* size, BSTR* revision);
  // Deletes the document at its current revision (asked of the store).
  HRESULT DeleteDocument(const OLECHAR* database, const OLECHAR* id);
  // Deletes one attachment of the document at its current revision (asked
  // of the store). A document or attachment that is not stored is success:
  // afterwards the store holds no such attachment either way.
  HRESULT DeleteAttachment(const OLECHAR* database, const OLECHAR* id, const OLECHAR* name);

  int EnableCurrentRev(bool on);
  int EnableBufferedIO(bool on);
  HRESULT FlushDocBuffer();

  // Replaces the libcurl transport (tests record the requests).
  void SetTransport(std::shared_ptr<nexolis::HttpTransport> transport) { transport_ = std::move(transport); }
  bool Connected() const { return !base_.empty(); }

  // Parses a connection string into base URL and credentials.
  static bool ParseConnection(const std::string& text, std::string* base, std::string* user, std::string* password);
  static bool ValidDatabaseName(const std::string& name);

 private:
  HRESULT Send(const std::string& method, const std::string& path, const std::string& contentType,
               const std::string& body, nexolis::HttpReply* reply);
  std::string DbPath(const std::string& db) const;
  HRESULT CurrentRevision(const std::string& db, const std::string& id, std::string* rev);
  HRESULT PutDocument(const std::string& db, const std::string& id, const std::string& json, std::string* rev,
                      uint64_t* stored);
  HRESULT FetchDocument(const OLECHAR* database, const OLECHAR* id, std::string* text, std::string* rev);

  std::shared_ptr<nexolis::HttpTransport> transport_;
  std::string base_, user_, password_;
  bool verified_ = false;
  bool currentRev_ = true;
  bool buffered_ = false;
  std::map<std::string, std::map<std::string, std::string>> revisions_;  // db -> id -> rev
  struct Pending {
    std::string db, id, json;
  };
  std::vector<Pending> pending_;
};
