#pragma once
// The table and layer utilities of the host.
#include "platform/com/ComTypes.h"

struct IMap;
struct IArray;

// A new array (*layers) of the map's layers, group members included, that
// answer iid, in map order. E_POINTER for a null map or out pointer.
HRESULT FindMatchingLayers(IMap* map, REFIID iid, IArray** layers);

// The server log of the process: entries of a type (1 error, 2 warning,
// 3 information), a message code and a text. Tests and hosts read it back.
#include <string>
#include <vector>
struct ServerLogEntry {
  int type;
  int code;
  std::u16string text;
};
void AddMessageToOrvaneServerLog(int type, int code, const char16_t* text);
std::vector<ServerLogEntry> ServerLogEntries();

// The credits texts of the map's service layers (those answering the service
// layer credits of platform/objectmodel/OverlayElements.h), in map order,
// empty ones left out, joined with the separator after the prefix. With
// unique, a text met again is left out. Empty for a null map.
#include "platform/plinthos/BString.h"
BString GetServiceLayerCredits(IMap* map, const char16_t* prefix, bool unique, const char16_t* separator);
