#pragma once
// One HTTP exchange of the store clients, and the transport that performs
// it. The default transport is libcurl: every request has a connect and a
// total timeout, redirects are never followed, and credentials travel only
// in the Authorization header (never in the URL). Tests put a recording
// transport in its place to see every request without a server.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nexolis {

struct HttpRequest {
  std::string method;  // GET, PUT, POST, DELETE, HEAD
  std::string url;     // already percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Basic credentials (CouchDB) or an AWS SigV4 signature (S3); never logged.
  std::string user, password;
  std::string awsSigV4;  // "aws:amz:REGION:s3" to sign with the user/password keys
};

struct HttpReply {
  long status = 0;  // 0: no HTTP reply (connection failure, timeout)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string error;  // the transport's failure text (no credentials in it)
  std::string Header(const std::string& lowerName) const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // false when no HTTP reply came (reply->status 0 and reply->error set).
  virtual bool Perform(const HttpRequest& request, HttpReply* reply) = 0;
};

// libcurl. Connect timeout and total timeout in milliseconds.
std::shared_ptr<HttpTransport> MakeCurlTransport(long connectTimeoutMs = 2000, long totalTimeoutMs = 30000);

// The transport new clients get: libcurl, unless a test put its own in
// place (null restores libcurl).
std::shared_ptr<HttpTransport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<HttpTransport> transport);

// Percent-encoding of one URL component: everything but A-Z a-z 0-9 - _ . ~
std::string PercentEncode(std::string_view text);

}  // namespace nexolis
