#pragma once
// Runs the independent reader (node with @loaders.gl/i3s) and the tree's
// HTTP server (python3) for the writer tests.
#include <string>

namespace writertest {

// Where the reader lives in the source tree, and whether node and the
// installed reader are there.
std::string ReaderFolder();
bool HaveNode();
bool HaveReaderModules();
// Runs a command, returning its standard output; *status gets its exit code.
std::string RunCommand(const std::string& command, int* status);
// A shell-quoted argument.
std::string Quote(const std::string& s);

// The tree server: started on a free port of 127.0.0.1, stopped with the object.
class TreeServer {
 public:
  explicit TreeServer(const std::string& folder);
  ~TreeServer();
  TreeServer(const TreeServer&) = delete;
  TreeServer& operator=(const TreeServer&) = delete;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace writertest
