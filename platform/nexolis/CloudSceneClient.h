#pragma once
// CloudSceneClient: scene layer resources as objects of an S3 bucket, over
// the S3 REST API (path-style addressing, AWS Signature V4).
//
// Connection string (JSON):
//   {"endpoint":"http://127.0.0.1:4568","bucket":"scenes","region":"us-east-1",
//    "accessKeyId":"...","secretAccessKey":"...","prefix":"layers/one"}
// "prefix" is optional; object keys are prefix/storePath. The secret key is
// used for signing only: it never appears in a URL, a log line or an error.
//
// Every object keeps its name and content type in its metadata
// (x-amz-meta-name, Content-Type); a gzip-flagged write compresses the body
// and sets Content-Encoding: gzip, and the reads undo it. Redirects are not
// followed; every request has a timeout.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/nexolis/HttpTransport.h"

struct ICloudStorageFactory;
struct IServerEnvironment;
struct IMemoryBlobStream;

class CloudSceneClient {
 public:
  // Largest object body the reads accept (after gunzip).
  static constexpr uint64_t kMaxObjectBytes = 512ull << 20;

  explicit CloudSceneClient(IServerEnvironment* environment);
  ~CloudSceneClient();
  CloudSceneClient(const CloudSceneClient&) = delete;
  CloudSceneClient& operator=(const CloudSceneClient&) = delete;

  // Checks the bucket (HEAD); *separator = "/". E_INVALIDARG for a
  // connection string that is not the form above.
  HRESULT Connect(ICloudStorageFactory* factory, const OLECHAR* connectionString, BSTR* separator);
  HRESULT AddDocAttachment(const OLECHAR* storePath, uint64_t size, uint64_t* written, const void* data, bool gzip,
                           const OLECHAR* contentType, const OLECHAR* name);
  // text: UTF-16, stored as UTF-8.
  HRESULT AddDocument(const OLECHAR* storePath, const OLECHAR* text, uint64_t* written, bool gzip,
                      const OLECHAR* contentType, const OLECHAR* name);
  // The object's bytes (gunzipped when stored so) in a new memory blob.
  HRESULT GetDocAttachment(const OLECHAR* storePath, bool gzipExpected, IMemoryBlobStream** blob);
  // Fill form: at most *size bytes (the UTF-8 text; a terminator when
  // there is room); *size = the text's length; too small: nothing written.
  HRESULT GetDocument(const OLECHAR* storePath, bool gzipExpected, void* buffer, uint64_t* size);
  // Allocating form: a zero-terminated UTF-16 text (malloc; free()), *size
  // its length in characters.
  HRESULT GetDocument(const OLECHAR* storePath, bool gzipExpected, OLECHAR** text, uint64_t* size);

  // Deletes the object; one that is not stored is success.
  HRESULT DeleteObject(const OLECHAR* storePath);

  void SetTransport(std::shared_ptr<nexolis::HttpTransport> transport) { transport_ = std::move(transport); }
  // The object key of a store path (prefix and percent-encoded segments).
  std::string ObjectPath(const std::string& storePath) const;

 private:
  HRESULT Put(const OLECHAR* storePath, const std::string& body, uint64_t* written, bool gzip,
              const OLECHAR* contentType, const OLECHAR* name);
  HRESULT Get(const OLECHAR* storePath, std::string* body);
  HRESULT Send(const std::string& method, const std::string& path, const std::string& body,
               std::vector<std::pair<std::string, std::string>> headers, nexolis::HttpReply* reply);

  IServerEnvironment* environment_ = nullptr;
  std::shared_ptr<nexolis::HttpTransport> transport_;
  std::string endpoint_, bucket_, region_, accessKey_, secretKey_, prefix_;
};
