/*
 * Reads configuration and identity from the server's object model and posts forms to an
 * administration URL. An AdminConnection needs Open for the identity and SetAdminUrl for the
 * target before SendRequest, which compares each URL with that target before it attaches the
 * referer and token. Both URL checks go through UrlSchemeAndHost, so they compare the same
 * lower-case forms.
 */
#include "platform/nexolis/ServiceUtilities.h"

#include <algorithm>
#include <cctype>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/MapDefinitions.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/PropertyValues.h"
#include "platform/objectmodel/ServerEnvironment.h"
#include "platform/windows/Utf.h"

using nimbrel::om::Ref;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string TextOption(IPropertySet* properties, const char16_t* name) {
  BString text;
  return nimbrel::om::ReadTextProperty(properties, name, text) ? text.ToUtf8() : std::string();
}

std::string MemberText(IJSONObject* json, const char16_t* name) { return nimbrel::om::JsonMemberUtf8(json, name); }

}  // namespace

HRESULT ServiceUtilities::GetManagedNoSqlDataStoreItem(IDiscoveryServerObjectAdmin* admin, IDataStoreItem** item) {
  if (!admin || !item) return E_POINTER;
  *item = nullptr;
  BSTR kind = SysAllocString(u"nosql");
  const HRESULT hr = admin->GetManagedItem(kind, item);
  SysFreeString(kind);
  // Success without an item becomes a failure, so callers may use the item after any success code.
  if (SUCCEEDED(hr) && !*item) return E_FAIL;
  return hr;
}

HRESULT ServiceUtilities::GetCurrRequestIdentity(IServerEnvironment* environment, BSTR* token, BSTR* referer) {
  if (!environment || !token || !referer) return E_POINTER;
  *token = nullptr;
  *referer = nullptr;
  return environment->get_RequestIdentity(token, referer);
}

HRESULT QltClientUtils::GetIsCouchDbPrimaryStandby(IDataStoreItem* item, bool* primaryStandby) {
  if (!item || !primaryStandby) return E_POINTER;
  Ref<IJSONObject> info;
  // Anything but S_OK counts as no information, S_FALSE included.
  if (item->get_Info(info.put()) != S_OK || !info) return E_UNEXPECTED;
  *primaryStandby = false;
  Ref<IJSONArray> machines;
  if (nimbrel::om::JsonMemberArray(info.get(), u"machines", machines.put()) != S_OK) return S_OK;
  LONG count = 0;
  machines->get_Count(&count);
  bool primary = false, standby = false;
  for (LONG i = 0; i < count; ++i) {
    Ref<IJSONObject> machine;
    // An entry that cannot be read as an object is skipped and does not fail the query.
    if (machines->GetObjectAt(i, machine.put()) != S_OK) continue;
    const std::string role = Lower(MemberText(machine.get(), u"role"));
    // One machine has one role, so both flags need at least two entries: "PRIMARY" and "Standby"
    // give true, two primaries give false.
    primary = primary || role == "primary";
    standby = standby || role == "standby";
  }
  *primaryStandby = primary && standby;
  return S_OK;
}

namespace nexolis {

bool UrlSchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  *scheme = Lower(url.substr(0, sep));
  if (*scheme != "http" && *scheme != "https") return false;
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return false;  // no credentials in an address
  // A bracketed IPv6 address contains colons itself, so its end is the ']' and not the first ':'.
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    *host = Lower(rest.substr(1, close - 1));
  } else {
    *host = Lower(rest.substr(0, rest.find(':')));
  }
  return !host->empty();
}

// Expects the host as UrlSchemeAndHost returns it, in lower case and without brackets.
bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The transport is taken once, here; a later SetDefaultTransport does not change an existing
// connection.
AdminConnection::AdminConnection() : transport_(DefaultTransport()) {}

HRESULT AdminConnection::Open(IPropertySet* properties) {
  if (!properties) return E_POINTER;
  token_ = TextOption(properties, u"externalToken");
  referer_ = TextOption(properties, u"externalReferer");
  open_ = true;
  return S_OK;
}

HRESULT AdminConnection::SetAdminUrl(const std::string& url) {
  if (!UrlSchemeAndHost(url, &adminScheme_, &adminHost_)) return E_INVALIDARG;
  return S_OK;
}

HRESULT AdminConnection::SendRequest(const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& params) {
  if (!open_ || adminHost_.empty() || !transport_) return E_UNEXPECTED;
  std::string scheme, host;
  // This stands before the request is built, so the identity is not sent to another host or over
  // another scheme. Ports are not compared.
  if (!UrlSchemeAndHost(url, &scheme, &host) || scheme != adminScheme_ || host != adminHost_) return E_INVALIDARG;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (!referer_.empty()) request.headers.emplace_back("Referer", referer_);
  std::string body;
  auto add = [&](const std::string& name, const std::string& value) {
    if (!body.empty()) body += '&';
    body += PercentEncode(name) + "=" + PercentEncode(value);
  };
  for (const auto& [name, value] : params) add(name, value);
  // The token goes last and is encoded like the other values: f=json with the token "a b" gives
  // "f=json&token=a%20b".
  if (!token_.empty()) add("token", token_);
  request.body = body;
  HttpReply reply;
  if (!transport_->Perform(request, &reply)) return E_FAIL;
  // Redirects are not followed by the default transport, so a 302 also ends here as E_FAIL.
  return reply.status >= 200 && reply.status < 300 ? S_OK : E_FAIL;
}

}  // namespace nexolis
