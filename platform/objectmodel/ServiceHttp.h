#pragma once
// HTTP GET for the service layers, on libcurl (through the store clients'
// transport): http and https only, redirects never followed, connect and
// total time-outs, replies above 1 GiB cut off, certificate checks on. The
// URL's fragment is never sent. No URL is logged.
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::om {

struct ServiceReply {
  long status = 0;    // 0: no reply (refused, timed out)
  std::string body;
  std::string error;  // why the request failed
};

// True for status 200 with the body; false otherwise (reply->error says why).
bool ServiceGet(const std::string& url, ServiceReply* reply);

// url without its fragment, the parameters appended to its query (each
// value percent-encoded).
std::string WithQuery(const std::string& url, const std::vector<std::pair<std::string, std::string>>& parameters);

// The time-outs of later requests, in milliseconds (defaults 5000 and 20000).
void SetServiceTimeouts(long connectMs, long totalMs);

}  // namespace nimbrel::om
