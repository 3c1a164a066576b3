#pragma once
// What a job asks of the hosting server through its object model: the
// managed NoSQL data store item, the current request's identity, whether
// the store runs as a primary/standby pair, and an administration
// connection that posts form requests to a machine's administration URL.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/nexolis/HttpTransport.h"

struct IDataStoreItem;
struct IDiscoveryServerObjectAdmin;
struct IPropertySet;
struct IServerEnvironment;

class ServiceUtilities {
 public:
  // The server's managed NoSQL data store item (E_POINTER, or the
  // administration's failure when it has none).
  static HRESULT GetManagedNoSqlDataStoreItem(IDiscoveryServerObjectAdmin* admin, IDataStoreItem** item);
  // The token and referer of the request the environment serves.
  static HRESULT GetCurrRequestIdentity(IServerEnvironment* environment, BSTR* token, BSTR* referer);
};

class QltClientUtils {
 public:
  // True when the item's "machines" list holds a "PRIMARY" and a "STANDBY"
  // machine (roles compared without case); false for one machine or no
  // list. E_POINTER for a null item, E_UNEXPECTED without an information
  // object.
  static HRESULT GetIsCouchDbPrimaryStandby(IDataStoreItem* item, bool* primaryStandby);
};

namespace nexolis {

// The scheme and host of an http or https URL (host in lower case, without
// port or brackets); false for anything else.
bool UrlSchemeAndHost(const std::string& url, std::string* scheme, std::string* host);
// Whether a host names the loopback interface.
bool IsLoopbackHost(const std::string& host);

class AdminConnection {
 public:
  AdminConnection();
  // The identity forwarded with every request: "externalToken" (sent as the
  // form parameter "token") and "externalReferer" (the Referer header).
  HRESULT Open(IPropertySet* properties);
  // The administration URL the connection talks to (http or https).
  HRESULT SetAdminUrl(const std::string& url);
  // POSTs the form parameters to url, which must lie on the administration
  // URL's scheme and host. A reply other than 2xx gives E_FAIL.
  HRESULT SendRequest(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params);

 private:
  std::shared_ptr<HttpTransport> transport_;
  std::string token_, referer_, adminScheme_, adminHost_;
  bool open_ = false;
};

}  // namespace nexolis
