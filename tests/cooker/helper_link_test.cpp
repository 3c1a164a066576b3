// The helper link against scripted children that play the helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "cooker/HelperProcessLink.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Processes.h"
#include "tests/cooker/HelperInstall.h"

namespace {

// Answers the handshake with its mode, every command with "reply <command>".
const char kEcho[] =
    "while True:\n"
    "    l = line()\n"
    "    if not l: break\n"
    "    l = l.rstrip(b'\\n')\n"
    "    if l == b'Test': say(b'ready ' + mode.encode() + b'\\n')\n"
    "    else: say(b'reply ' + l + b'\\n')\n";

// A command names its reply: "say:<text>" answers with <text> (\\n written
// as a line feed); "progress:<text>" writes <text> as a progress line, then
// answers with "answer:" and the client's answer; "stop" writes no reply
// (the child waits for input).
const char kScripted[] =
    "while True:\n"
    "    l = line()\n"
    "    if not l: break\n"
    "    l = l.rstrip(b'\\n')\n"
    "    if l == b'Test': say(b'ready ' + mode.encode() + b'\\n')\n"
    "    elif l.startswith(b'say:'): say(l[4:].replace(b'\\\\n', b'\\n'))\n"
    "    elif l.startswith(b'progress:'):\n"
    "        say(l[9:].replace(b'\\\\n', b'\\n'))\n"
    "        say(b'answer:' + answer())\n"
    "    elif l == b'stop': pass\n"
    "    else: say(b'reply ' + l + b'\\n')\n";

std::string Reply(const HelperProcessLink& link) { return link.reply; }

pid_t ChildPid(const HelperProcessLink& link) { return static_cast<pid_t>(link.process.dwProcessId); }

// A second handle to the link's child, to read its exit code after Close.
HANDLE KeepProcess(const HelperProcessLink& link) {
  HANDLE copy = nullptr;
  EXPECT_TRUE(DuplicateHandle(nullptr, link.process.hProcess, nullptr, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  return copy;
}

DWORD ExitCodeAfterClose(HANDLE copy) {
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(copy, &code));
  CloseHandle(copy);
  return code;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class HelperLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedStart_ = HelperProcessLink::startAnswerLimitMs;
    savedClose_ = HelperProcessLink::closeLimitMs;
  }
  void TearDown() override {
    HelperProcessLink::startAnswerLimitMs = savedStart_;
    HelperProcessLink::closeLimitMs = savedClose_;
  }
  HelperInstall install_;
  HelperProcessLink link_{};
  LinkGuard guard_{&link_};

 private:
  uint32_t savedStart_ = 0, savedClose_ = 0;
};

TEST_F(HelperLinkTest, StartsInEachModeWithItsWordAndKeepsAnAnsweringChild) {
  install_.Script(kEcho);
  const struct {
    uint32_t mode;
    const char* handshake;
  } cases[] = {{0, "ready velmarLayerAnalyzer\n"}, {1, "ready \n"},  {2, "ready velmarTileCooker\n"},
               {3, "ready velmarMLTCooker\n"},     {7, "ready \n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HelperProcessLink link{};
    LinkGuard guard{&link};
    ASSERT_TRUE(HelperProcessLink::Start(&link, c.mode));
    EXPECT_EQ(Reply(link), c.handshake);
    EXPECT_EQ(link.mode, c.mode);
    EXPECT_FALSE(link.awaitingReply);
  }
  // A second Start on an answering child keeps it, whatever the new mode.
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  const pid_t first = ChildPid(link_);
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 2));
  EXPECT_EQ(ChildPid(link_), first);
  EXPECT_EQ(link_.mode, 2u);
  EXPECT_EQ(Reply(link_), "ready \n");
}

TEST_F(HelperLinkTest, CommandsAndTheirFinalReplies) {
  install_.Script(kScripted);
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  // An empty text writes nothing and awaits nothing.
  EXPECT_TRUE(HelperProcessLink::SendCommand(&link_, String()));
  EXPECT_FALSE(link_.awaitingReply);
  // A text of 254 bytes is sent, one of 255 refused.
  const std::string longest(250, 'x');
  EXPECT_TRUE(HelperProcessLink::SendCommand(&link_, String::FromUtf8("say:" + longest)));
  EXPECT_EQ(HelperProcessLink::PollReply(&link_, true), 1);
  EXPECT_EQ(Reply(link_), longest);
  EXPECT_FALSE(HelperProcessLink::SendCommand(&link_, String::FromUtf8("say:" + longest + "y")));
  EXPECT_FALSE(link_.awaitingReply);
  // UTF-8 on the wire.
  EXPECT_TRUE(HelperProcessLink::SendCommand(&link_, String(u"\u00e9t\u00e9")));
  EXPECT_EQ(HelperProcessLink::PollReply(&link_, true), 1);
  EXPECT_EQ(Reply(link_), "reply \xc3\xa9t\xc3\xa9\n");
  // A second command while one runs reads the first one's (final) reply, then goes.
  ASSERT_TRUE(HelperProcessLink::SendCommand(&link_, u"first"));
  ASSERT_TRUE(HelperProcessLink::SendCommand(&link_, u"second"));
  EXPECT_EQ(Reply(link_), "reply first\n");
  EXPECT_TRUE(link_.awaitingReply);
  EXPECT_EQ(HelperProcessLink::PollReply(&link_, true), 1);
  EXPECT_EQ(Reply(link_), "reply second\n");
  // With nothing awaited PollReply answers 1 without reading.
  EXPECT_EQ(HelperProcessLink::PollReply(&link_, true), 1);
  EXPECT_FALSE(link_.commandFailed);
}

TEST_F(HelperLinkTest, ProgressLinesAreAnsweredAndOnlyLongerOnesCount) {
  install_.Script(kScripted);
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  const struct {
    const char* command;
    bool keepGoing;
    int first;              // PollReply's first answer
    const char* lastReply;  // the reply that ended the command
  } cases[] = {
      // Exactly "progress:" (9 bytes) is a final reply.
      {"say:progress:", true, 1, "progress:"},
      {"say:PROGRESS", true, 1, "PROGRESS"},
      // Longer, in any case: progress, echoed byte for byte.
      {"progress:PROGRESS:x", true, 0, "answer:PROGRESS:x"},
      {"progress:PrOgReSs: 3, 10\\n", true, 0, "answer:PrOgReSs: 3, 10\n"},
      // Not going on: "CANCEL!\n".
      {"progress:progress: 1, 2\\n", false, 0, "answer:CANCEL!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(HelperProcessLink::SendCommand(&link_, String::FromUtf8(c.command)));
    EXPECT_EQ(HelperProcessLink::PollReply(&link_, c.keepGoing), c.first);
    if (c.first == 0) {
      EXPECT_TRUE(link_.awaitingReply);
      EXPECT_EQ(HelperProcessLink::PollReply(&link_, true), 1);
    }
    EXPECT_EQ(Reply(link_), c.lastReply);
    EXPECT_FALSE(link_.awaitingReply);
  }
}

TEST_F(HelperLinkTest, AChildThatDiesDuringACommandIsRestartedAndTheCommandMarkedFailed) {
  install_.Script(kScripted);
  const struct {
    uint32_t mode;
    const char* restartedHandshake;
  } cases[] = {{1, "ready \n"}, {0, "ready velmarLayerAnalyzer\n"}, {2, "ready velmarTileCooker\n"},
               {3, "ready velmarMLTCooker\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HelperProcessLink link{};
    LinkGuard guard{&link};
    link.gpuCompression = true;
    ASSERT_TRUE(HelperProcessLink::Start(&link, c.mode));
    const pid_t first = ChildPid(link);
    ASSERT_TRUE(HelperProcessLink::SendCommand(&link, u"stop"));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_EQ(HelperProcessLink::PollReply(&link, true), 1);
    EXPECT_TRUE(link.commandFailed);
    EXPECT_FALSE(link.gpuCompression);
    EXPECT_FALSE(link.awaitingReply);
    ASSERT_TRUE(HelperProcessLink::HasChild(&link));
    EXPECT_NE(ChildPid(link), first);
    EXPECT_TRUE(Gone(first));  // reaped, not left a zombie
    EXPECT_EQ(Reply(link), c.restartedHandshake);
    // The new child serves the next command, which clears the mark.
    ASSERT_TRUE(HelperProcessLink::SendCommand(&link, u"again"));
    EXPECT_FALSE(link.commandFailed);
    EXPECT_EQ(HelperProcessLink::PollReply(&link, true), 1);
    EXPECT_EQ(Reply(link), "reply again\n");
  }
}

TEST_F(HelperLinkTest, AWriteToADeadChildFailsWithoutSignallingTheHost) {
  install_.Script(
      "l = line()\n"
      "say(b'ready\\n')\n");  // answers the handshake, then exits
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  HANDLE process = KeepProcess(link_);
  ASSERT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  EXPECT_FALSE(HelperProcessLink::SendCommand(&link_, u"anything"));
  EXPECT_FALSE(link_.awaitingReply);
  EXPECT_EQ(ExitCodeAfterClose(process), 0u);
}

TEST_F(HelperLinkTest, StartFailsCleanlyForChildrenThatCannotServe) {
  HelperProcessLink::startAnswerLimitMs = 300;
  const std::string pidFile = (install_.root() / "pid").string();
  const struct {
    const char* what;
    std::string script;  // empty: no executable
    bool executable;
  } cases[] = {
      {"missing", "", false},
      {"not executable", "say(b'ready\\n')\n", false},
      {"exits at once", "sys.exit(0)\n", true},
      {"never answers", "open('" + pidFile + "', 'w').write(str(os.getpid()))\ntime.sleep(3600)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(install_.executable());
    std::filesystem::remove(pidFile);
    if (!c.script.empty()) install_.Script(c.script);
    if (!c.executable && !c.script.empty()) std::filesystem::permissions(install_.executable(), std::filesystem::perms::owner_read);
    HelperProcessLink link{};
    LinkGuard guard{&link};
    EXPECT_FALSE(HelperProcessLink::Start(&link, 1));
    EXPECT_EQ(link.readPipe, nullptr);
    EXPECT_EQ(link.writePipe, nullptr);
    EXPECT_EQ(link.process.hProcess, nullptr);
    EXPECT_FALSE(link.awaitingReply);
    if (std::filesystem::exists(pidFile)) {
      std::ifstream in(pidFile);
      pid_t pid = 0;
      in >> pid;
      if (pid > 0) {
        EXPECT_TRUE(Gone(pid));  // terminated and reaped
      }
    }
  }
}

TEST_F(HelperLinkTest, CloseEndsTheInputAndTerminatesAChildThatStaysWithinItsBound) {
  HelperProcessLink::closeLimitMs = 300;
  // A child that exits at the end of its input: its own exit code.
  install_.Script(std::string(kEcho) + "sys.exit(5)\n");
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  HANDLE process = KeepProcess(link_);
  EXPECT_TRUE(HelperProcessLink::Close(&link_));
  EXPECT_FALSE(HelperProcessLink::HasChild(&link_));
  EXPECT_EQ(link_.readPipe, nullptr);
  EXPECT_EQ(ExitCodeAfterClose(process), 5u);
  // One that ignores the end of its input is terminated and reaped.
  install_.Script(std::string(kEcho) + "time.sleep(3600)\n");
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  const pid_t stays = ChildPid(link_);
  process = KeepProcess(link_);
  EXPECT_TRUE(HelperProcessLink::Close(&link_));
  EXPECT_TRUE(Gone(stays));
  EXPECT_EQ(ExitCodeAfterClose(process), 1u);
  // Closing a link without a child is harmless.
  EXPECT_TRUE(HelperProcessLink::Close(&link_));
}

TEST_F(HelperLinkTest, ASecondLinksChildDoesNotHoldTheFirstOnesInput) {
  HelperProcessLink::closeLimitMs = 30000;
  install_.Script(std::string(kEcho) + "sys.exit(0)\n");
  HelperProcessLink second{};
  LinkGuard secondGuard{&second};
  ASSERT_TRUE(HelperProcessLink::Start(&link_, 1));
  ASSERT_TRUE(HelperProcessLink::Start(&second, 2));
  HANDLE process = KeepProcess(link_);
  // The first child sees the end of its input and exits by itself (code
  // 0), not terminated at the bound (code 1).
  HelperProcessLink::Close(&link_);
  EXPECT_EQ(ExitCodeAfterClose(process), 0u);
  ASSERT_TRUE(HelperProcessLink::SendCommand(&second, u"still"));
  EXPECT_EQ(HelperProcessLink::PollReply(&second, true), 1);
  EXPECT_EQ(Reply(second), "reply still\n");
}

TEST_F(HelperLinkTest, PollReplyOnALinkWithoutAChildStartsTheMainHelper) {
  install_.Script(kEcho);
  EXPECT_EQ(HelperProcessLink::PollReply(&link_, true), 1);
  EXPECT_TRUE(HelperProcessLink::HasChild(&link_));
  EXPECT_EQ(link_.mode, 1u);
}

TEST(HelperLinkPaths, AnInstallationPathWithBlanksStartsTheRightExecutable) {
  HelperInstall install(true);
  install.Script(std::string("line()\nsay(b'ready ' + sys.argv[0].encode() + b' ' + mode.encode() + b'\\n')\n") + kEcho);
  HelperProcessLink link{};
  LinkGuard guard{&link};
  ASSERT_TRUE(HelperProcessLink::Start(&link, 2));
  EXPECT_EQ(Reply(link), "ready " + install.executable().string() + " velmarTileCooker\n");
}

}  // namespace
