#pragma once
// A document store of one test alone: pouchdb-server on a free port of
// 127.0.0.1, made a secured server whose one admin is the given user.
// pouchdb-server 4.2.0 stops on a database created by a user who is not an
// admin, so a test whose store item holds a user's password gives that user
// a peer of its own and the shared peer stays as it is.
#include <filesystem>
#include <string>
#include <sys/types.h>

class PrivateCouchPeer {
 public:
  PrivateCouchPeer(const std::filesystem::path& folder, const std::string& user, const std::string& password);
  ~PrivateCouchPeer();
  PrivateCouchPeer(const PrivateCouchPeer&) = delete;
  PrivateCouchPeer& operator=(const PrivateCouchPeer&) = delete;
  std::string url, reason, log;  // url empty when the peer is not there
  int port = 0;

 private:
  pid_t pid_ = -1;
};
