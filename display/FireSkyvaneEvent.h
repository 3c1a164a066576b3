/*
 * Walks the connections of the container's event connection point one at a time and hands each
 * sink to the caller's callable, whose result is discarded; without a connection point nothing
 * happens.
 */
#pragma once
// Firing the display's own events (ISkyvaneEvents) to every connection.
#include <cfenv>

#include "framework/ConnectionPointContainer.h"
#include "framework/SkyvaneEvents.h"
#include "platform/com/ConnectionPoints.h"

// Calls each ISkyvaneEvents sink; a sink that throws does not stop the others.
template <class Call>
inline void FireSkyvaneEvent(velmar::ConnectionPointContainer* container, Call call) {
  IConnectionPoint* point = nullptr;
  if (FAILED(container->FindConnectionPoint(IID_ISkyvaneEvents, &point)) || point == nullptr) return;
  IEnumConnections* connections = nullptr;
  if (SUCCEEDED(point->EnumConnections(&connections)) && connections != nullptr) {
    CONNECTDATA data{};
    ULONG fetched = 0;
    while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
      ISkyvaneEvents* sink = nullptr;
      // The enumerator hands out pUnk with a reference and the query adds one for the sink, so
      // both are released in each round.
      if (data.pUnk != nullptr) data.pUnk->QueryInterface(IID_ISkyvaneEvents, reinterpret_cast<void**>(&sink));
      if (sink != nullptr) {
        try {
          call(sink);
        } catch (...) {
          // A throwing sink can leave floating-point flags raised or the environment altered; both
          // go back to the default before the next sink runs.
          std::feclearexcept(FE_ALL_EXCEPT);
          std::fesetenv(FE_DFL_ENV);
        }
        sink->Release();
      }
      if (data.pUnk != nullptr) data.pUnk->Release();
    }
    connections->Release();
  }
  point->Release();
}

