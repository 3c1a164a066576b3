/*
 * Performs HTTP requests with libcurl and holds the process-wide choice of transport. Perform sets
 * up a new easy handle for each call, and while it runs libcurl passes header lines to OnHeader
 * and body pieces to OnBody, which fill the caller's HttpReply. The status is written at the end,
 * only if the transfer succeeded. A mutex guards the replaceable default transport.
 */
#include "platform/nexolis/HttpTransport.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace nexolis {

// Compares exactly, which works because OnHeader stores names in lower case; of repeated headers
// the first one wins, and a missing one gives an empty string.
std::string HttpReply::Header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return {};
}

std::string PercentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so UTF-8 "é" becomes "%C3%A9". The unsigned type keeps c >> 4 within 0 to 15
  // for bytes above 127.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

// Replies larger than this are cut off (the store is outside input).
constexpr size_t kMaxReplyBytes = size_t{1} << 30;

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than offered makes libcurl abort, so an oversized reply makes Perform
  // return false with status 0; the body collected so far stays in reply.
  if (reply->body.size() + n > kMaxReplyBytes) return 0;
  reply->body.append(data, n);
  return n;
}

// libcurl delivers one complete header line per call. "ETag: abc" with its line end is stored as
// "etag" and "abc"; the blank line that closes the headers has no colon and is passed over.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  const size_t colon = line.find(':');
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();  // a new reply (after 100 Continue)
  } else if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    reply->headers.emplace_back(std::move(name), std::move(value));
  }
  return n;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(long connectMs, long totalMs) : connectMs_(connectMs), totalMs_(totalMs) {
    static std::once_flag once;
    // libcurl's global setup has to precede the handles, and the flag keeps it to one run however
    // many transports are made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  bool Perform(const HttpRequest& request, HttpReply* reply) override {
    *reply = HttpReply{};
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      reply->error = "no transfer handle";
      return false;
    }
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // A header name without a value removes libcurl's own Expect header, so uploads do not wait
    // for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A 3xx reply is handed back to the caller as an ordinary reply.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs_);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalMs_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, reply);
    if (!request.user.empty() || !request.password.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
      // Basic is chosen only without a signature; with awsSigV4 set, the same user and password
      // serve as the signing keys.
      if (request.awsSigV4.empty()) curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    }
    if (!request.awsSigV4.empty()) curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, request.awsSigV4.c_str());
    if (request.method == "HEAD") {
      // Tells libcurl not to expect a body; changing only the verb to HEAD would leave it waiting
      // for one.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.method == "PUT" || request.method == "POST") {
        // libcurl keeps this pointer without copying, so request.body must stay unchanged until
        // the transfer ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    }
    const CURLcode rc = curl_easy_perform(curl);
    // Any HTTP status counts as success here, 404 and 500 included; callers must look at
    // reply->status.
    if (rc == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply->status);
    } else {
      reply->status = 0;
      reply->error = curl_easy_strerror(rc);
    }
    // The list is freed only after the transfer, because libcurl reads it while sending.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK;
  }

 private:
  long connectMs_, totalMs_;
};

}  // namespace

std::shared_ptr<HttpTransport> MakeCurlTransport(long connectTimeoutMs, long totalTimeoutMs) {
  return std::make_shared<CurlTransport>(connectTimeoutMs, totalTimeoutMs);
}

namespace {
std::mutex g_defaultMutex;
std::shared_ptr<HttpTransport> g_default;
}  // namespace

std::shared_ptr<HttpTransport> DefaultTransport() {
  std::lock_guard lock(g_defaultMutex);
  // Without a replacement each call makes a new libcurl transport. The shared pointer keeps a
  // transport alive for its holders after it is replaced.
  return g_default ? g_default : MakeCurlTransport();
}

void SetDefaultTransport(std::shared_ptr<HttpTransport> transport) {
  std::lock_guard lock(g_defaultMutex);
  g_default = std::move(transport);
}

}  // namespace nexolis
