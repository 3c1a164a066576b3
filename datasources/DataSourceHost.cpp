#include "datasources/DataSourceHost.h"

#include <mutex>

namespace {

std::mutex g_mutex;
DataSourceHostServices g_services;

}  // namespace

DataSourceHostServices GetDataSourceHostServices() {
  // A copy: the table may be replaced (tests do) while a caller uses it.
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_services;
}

void SetDataSourceHostServices(const DataSourceHostServices& services) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_services = services;
}
