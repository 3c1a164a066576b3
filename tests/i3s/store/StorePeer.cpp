/*
 * Starts local store servers for the tests on demand and hands out their addresses. CouchPeer and
 * S3Peer each call Start once; it prefers an address from the environment, and otherwise launches
 * the installed tool on a free loopback port and waits until it answers HTTP. When that fails, the
 * caller gets an empty url with a reason, so a test can tell why the peer is absent.
 */
#include "StorePeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/nexolis/HttpTransport.h"

extern char** environ;

namespace storetest {
namespace {

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The socket is
// closed before returning, so the number is not reserved; the peer binds it itself. Returns 0 on
// failure.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

class Peer {
 public:
  Peer(const std::string& program, std::vector<std::string> args, const std::filesystem::path& folder,
       const std::string& probe) {
    std::filesystem::create_directories(folder);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const std::string log = (folder / "peer.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1, so that errors land in the same log as normal output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    args.insert(args.begin(), program);
    // The pointers refer to the strings in args, so they are collected after the program name is
    // inserted; inserting later would move the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;
    // Waits (bounded) until the peer answers HTTP.
    auto transport = nexolis::MakeCurlTransport(200, 1000);
    for (int i = 0; i < 150 && !up_; ++i) {
      nexolis::HttpRequest r;
      r.method = "GET";
      r.url = probe;
      nexolis::HttpReply reply;
      // Any HTTP status counts as up, even an error page. With 150 tries and 100 ms between them,
      // the pauses add up to at most 15 seconds.
      if (transport->Perform(r, &reply) && reply.status != 0) up_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits for the exit, so no zombie process is left behind.
      waitpid(pid_, &status, 0);
    }
  }
  bool up() const { return up_; }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
};

// The process id in the name keeps test programs running at the same time out of each other's
// folders.
std::filesystem::path PeerScratch(const char* name) {
  auto p = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "store_peers" /
           (std::string(name) + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(p);
  return p;
}

PeerAddress Start(const char* env, const char* tool, const char* name, std::unique_ptr<Peer>& holder,
                  const std::vector<std::string>& extra, const std::string& probePath) {
  if (const char* given = std::getenv(env); given && *given) return {given, ""};
  const std::string program = PeersFolder() + "/node_modules/.bin/" + tool;
  if (!std::filesystem::exists(program)) return {"", std::string(tool) + " is not installed (scripts/install-deps.sh)"};
  const int port = FreePort();
  std::vector<std::string> args = extra;
  // Only an argument that is exactly PORT is replaced, and likewise DIR below; text containing the
  // word is left alone.
  for (auto& a : args)
    if (a == "PORT") a = std::to_string(port);
  const auto folder = PeerScratch(name);
  for (auto& a : args)
    if (a == "DIR") a = (folder / "data").string();
  std::filesystem::create_directories(folder / "data");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The holder keeps the peer even if it never answers, so its process is still stopped at the
  // end.
  holder = std::make_unique<Peer>(program, args, folder, url + probePath);
  if (!holder->up()) return {"", std::string(tool) + " did not answer"};
  return {url, ""};
}

}  // namespace

std::string OutputFolder(const std::string& name) {
  auto p = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "output" / "store" / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

std::string PeersFolder() { return std::string(NIMBREL_SOURCE_DIR) + "/tests/i3s/peers"; }

PeerAddress CouchPeer() {
  // Declared before address because Start fills it while address is initialized. Both are static,
  // so a failed start is remembered too and not tried again.
  static std::unique_ptr<Peer> peer;
  static const PeerAddress address = Start("NIMBREL_TEST_COUCHDB_URL", "pouchdb-server", "couch", peer,
                                           {"--in-memory", "--host", "127.0.0.1", "--port", "PORT"}, "/");
  return address;
}

PeerAddress S3Peer() {
  static std::unique_ptr<Peer> peer;
  static const PeerAddress address =
      Start("NIMBREL_TEST_S3", "s3rver", "s3", peer,
            {"--directory", "DIR", "--address", "127.0.0.1", "--port", "PORT", "--configure-bucket", kS3Bucket}, "/");
  return address;
}

}  // namespace storetest
