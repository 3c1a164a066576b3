#pragma once
// The real peers of the store tests: pouchdb-server (document store) and
// s3rver (S3), started on 127.0.0.1 on a free port by the first test that
// needs them and stopped by process id when the test program ends. A peer
// already running is taken from NIMBREL_TEST_COUCHDB_URL (http://host:port)
// or NIMBREL_TEST_S3 (http://host:port, bucket "scenes" configured, keys
// S3RVER/S3RVER) instead.
#include <string>

namespace storetest {

struct PeerAddress {
  std::string url;     // http://127.0.0.1:PORT, empty when the peer is not there
  std::string reason;  // why not
};

// The folder of the peers' node_modules (tests/i3s/peers).
std::string PeersFolder();
PeerAddress CouchPeer();
PeerAddress S3Peer();
inline constexpr char kS3Bucket[] = "scenes";

// The scratch output folder of a test (emptied).
std::string OutputFolder(const std::string& name);

}  // namespace storetest
