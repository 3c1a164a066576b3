#pragma once
// Winsock start-up. Sockets on Linux need no start-up, so WSAStartup only
// reports the version asked for (up to 2.2), as a successful start does.
#include <cstring>

#include "platform/windows/WinTypes.h"

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
#ifndef MAKEWORD
#define MAKEWORD(low, high) (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#endif
#define WSAVERNOTSUPPORTED 10092

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

inline int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (LOBYTE(versionRequested) < 1) return WSAVERNOTSUPPORTED;
  if (data) {
    std::memset(data, 0, sizeof(*data));
    const WORD highest = MAKEWORD(2, 2);
    // The version used is the lower of the requested and the highest supported.
    const BYTE major = LOBYTE(versionRequested);
    const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    const bool above = major > 2 || (major == 2 && minor > 2);
    data->wVersion = above ? highest : versionRequested;
    data->wHighVersion = highest;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
  }
  return 0;
}

inline int WSACleanup() { return 0; }
