/*
 * Builds query URLs and runs GET requests for the service layers. ServiceGet checks the URL first,
 * makes a transport for each request with the time-outs of that moment, and turns its answer into
 * a ServiceReply. The time-outs are process-wide, so a change reaches later requests alone.
 */
#include "platform/objectmodel/ServiceHttp.h"

#include <atomic>

#include "platform/nexolis/HttpTransport.h"
#include "platform/objectmodel/TiledServiceLayer.h"

namespace nimbrel::om {
namespace {

std::atomic<long> g_connectMs{5000};
std::atomic<long> g_totalMs{20000};

}  // namespace

void SetServiceTimeouts(long connectMs, long totalMs) {
  g_connectMs = connectMs;
  g_totalMs = totalMs;
}

std::string WithQuery(const std::string& url, const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::string out = url.substr(0, url.find('#'));
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  // A URL that already ends in '?' or '&' needs no separator before the first pair: "a?" with f
  // and json gives "a?f=json".
  if (!out.empty() && (out.back() == '?' || out.back() == '&')) separator = 0;
  for (const auto& [name, value] : parameters) {
    if (separator != 0) out += separator;
    out += nexolis::PercentEncode(name) + "=" + nexolis::PercentEncode(value);
    separator = '&';
  }
  return out;
}

bool ServiceGet(const std::string& url, ServiceReply* reply) {
  *reply = ServiceReply{};
  std::string why;
  if (!CheckServiceUrl(url, &why)) {
    reply->error = why;
    return false;
  }
  nexolis::HttpRequest request;
  request.method = "GET";
  request.url = url.substr(0, url.find('#'));
  nexolis::HttpReply answer;
  const auto transport = nexolis::MakeCurlTransport(g_connectMs.load(), g_totalMs.load());
  if (!transport->Perform(request, &answer)) {
    reply->error = answer.error.empty() ? "no reply" : answer.error;
    return false;
  }
  reply->status = answer.status;
  reply->body = std::move(answer.body);
  // Status and body stay filled here, so the caller can still read what came with a 404.
  if (reply->status != 200) {
    reply->error = "HTTP status " + std::to_string(reply->status);
    return false;
  }
  return true;
}

}  // namespace nimbrel::om
