/*
 * Runs a pouchdb-server as a child process for as long as the object lives. The constructor picks
 * a port, starts the server, polls it until it answers and then creates the admin; the destructor
 * ends the process. Failure is not thrown: url stays or becomes empty and reason says why, so
 * callers check url first.
 */
#include "tests/jobs/PrivateCouchPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/nexolis/HttpTransport.h"
#include "tests/i3s/store/StorePeer.h"

extern char** environ;

PrivateCouchPeer::PrivateCouchPeer(const std::filesystem::path& folder, const std::string& user,
                                   const std::string& password) {
  const std::string program = storetest::PeersFolder() + "/node_modules/.bin/pouchdb-server";
  if (!std::filesystem::exists(program)) {
    reason = program + " is missing (npm ci in tests/i3s/peers)";
    return;
  }
  // Binding to port 0 lets the system choose a free port, which getsockname reads back. The socket
  // is closed so that the server can bind the port itself.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  std::filesystem::create_directories(folder);
  std::vector<std::string> args = {program, "--in-memory", "--host", "127.0.0.1", "--port", std::to_string(port)};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change before the spawn.
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  log = (folder / "peer.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in the order added: stderr follows stdout into the log only because the log is
  // already open.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // With -1 the polling loop and the destructor both leave the process alone.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  url = "http://127.0.0.1:" + std::to_string(port);
  auto transport = nexolis::MakeCurlTransport(200, 1000);
  bool up = false;
  // Up to 150 tries with pauses of 100 ms, so at least 15 seconds before giving up.
  for (int i = 0; i < 150 && pid_ > 0 && !up; ++i) {
    nexolis::HttpRequest r;
    r.method = "GET";
    r.url = url + "/";
    nexolis::HttpReply reply;
    up = transport->Perform(r, &reply) && reply.status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  nexolis::HttpRequest admin;
  admin.method = "PUT";
  admin.url = url + "/_config/admins/" + user;
  admin.body = std::string("\"") + password + "\"";
  nexolis::HttpReply reply;
  if (!up || !transport->Perform(admin, &reply) || reply.status != 200) {
    reason = "pouchdb-server did not start";
    // pid_ is kept, so a server that started but failed later is still stopped.
    url.clear();
  }
}

PrivateCouchPeer::~PrivateCouchPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the exit, so no zombie process remains.
    waitpid(pid_, &status, 0);
  }
}
