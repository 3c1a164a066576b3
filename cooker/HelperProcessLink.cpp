#include "cooker/HelperProcessLink.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/plinthos/Installation.h"
#include "platform/windows/Files.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Sync.h"

uint32_t HelperProcessLink::startAnswerLimitMs = 15000;
uint32_t HelperProcessLink::closeLimitMs = 5000;

namespace {

constexpr DWORD kReplyLimit = 1024;
constexpr size_t kCommandLineUnits = 4096;  // with its NUL
constexpr size_t kCommandLimit = 254;

const char16_t* ModeWord(uint32_t mode) {
  switch (mode) {
    case 0: return u"velmarLayerAnalyzer";
    case 2: return u"velmarTileCooker";
    case 3: return u"velmarMLTCooker";
    default: return nullptr;
  }
}

void CloseIfSet(HANDLE* handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

bool WriteAll(HANDLE pipe, const void* bytes, DWORD size) {
  DWORD done = 0;
  return WriteFile(pipe, bytes, size, &done, nullptr) && done == size;
}

// One read into the reply buffer, NUL-terminated; the bytes read, 0 when the
// read failed or gave nothing. With a limit, a child that writes nothing in
// that time counts as failed.
DWORD ReadReply(HelperProcessLink* link, uint32_t limitMs) {
  link->reply[0] = 0;
  if (limitMs != INFINITE && !nimbrel::win::WaitForPipeInput(link->readPipe, limitMs)) return 0;
  DWORD done = 0;
  if (!ReadFile(link->readPipe, link->reply, kReplyLimit, &done, nullptr)) done = 0;
  link->reply[done] = 0;
  return done;
}

// Ends the child of the link, bounded: its input ends, it gets the limit to
// exit, then it is terminated; it is always reaped.
void EndChild(HelperProcessLink* link, uint32_t limitMs) {
  CloseIfSet(&link->readPipe);
  CloseIfSet(&link->writePipe);
  if (link->process.hProcess != nullptr) {
    if (WaitForSingleObject(link->process.hProcess, limitMs) != WAIT_OBJECT_0) {
      TerminateProcess(link->process.hProcess, 1);
      WaitForSingleObject(link->process.hProcess, INFINITE);
    }
    CloseHandle(link->process.hProcess);
  }
  if (link->process.hThread != nullptr) CloseHandle(link->process.hThread);
  link->process = PROCESS_INFORMATION{};
  link->awaitingReply = false;
}

bool IsProgressLine(const char* reply, DWORD size) {
  static const char kWord[] = "progress:";
  if (size <= 9) return false;
  for (int i = 0; i < 9; ++i) {
    char c = reply[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

// After a failed read the child is gone. The main link (mode 1) comes back
// in mode 1; the analyzer, tile cooker and tree cooker links in their own
// mode, so that their holders keep talking to the kind of child they need.
uint32_t RestartMode(uint32_t mode) { return (mode == 0 || mode == 2 || mode == 3) ? mode : 1; }

}  // namespace

bool HelperProcessLink::Start(HelperProcessLink* link, uint32_t mode) {
  if (!link) return false;
  link->mode = mode;
  // 2. A running child that answers the probe is kept, whatever its mode.
  if (link->readPipe != nullptr && link->writePipe != nullptr && link->process.hProcess != nullptr) {
    if (WriteAll(link->writePipe, "Test\n", 5) && ReadReply(link, startAnswerLimitMs) >= 1) return true;
    // It does not answer: it is ended and reaped, never left running.
    EndChild(link, 0);
  }
  EndChild(link, 0);  // whatever part of a link was left

  // 3. The command line (for the log; the child gets it split into words).
  const String executable = VELMARSxS::GetHelperExecutablePath();
  if (executable.IsEmpty()) return false;
  std::u16string line = u"\"" + std::u16string(executable.View()) + u"\"";
  if (const char16_t* word = ModeWord(mode)) line += std::u16string(u" ") + word;
  if (line.size() + 1 > kCommandLineUnits) return false;
  char16_t commandLine[kCommandLineUnits];
  std::memcpy(commandLine, line.c_str(), (line.size() + 1) * sizeof(char16_t));

  // 4. The pipes: the child's ends stay as made, the client's are duplicates.
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr, errWrite = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto fail = [&]() {
    CloseIfSet(&outRead);
    CloseIfSet(&outWrite);
    CloseIfSet(&inRead);
    CloseIfSet(&inWrite);
    CloseIfSet(&errWrite);
    EndChild(link, 0);
    return false;
  };
  if (!CreatePipe(&outRead, &outWrite, &inherit, 512) || !CreatePipe(&inRead, &inWrite, &inherit, 512)) return fail();
  if (!DuplicateHandle(nullptr, outWrite, nullptr, &errWrite, 0, TRUE, DUPLICATE_SAME_ACCESS) ||
      !DuplicateHandle(nullptr, outRead, nullptr, &link->readPipe, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
      !DuplicateHandle(nullptr, inWrite, nullptr, &link->writePipe, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return fail();
  CloseIfSet(&outRead);
  CloseIfSet(&inWrite);

  // 5. The child.
  link->process = PROCESS_INFORMATION{};
  link->awaitingReply = false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  if (!CreateProcessW(executable.c_str(), commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &link->process)) {
    link->process = PROCESS_INFORMATION{};
    return fail();
  }
  // 6. Only the child holds its ends now, so its exit ends the client's reads.
  CloseHandle(link->process.hThread);
  link->process.hThread = nullptr;
  CloseIfSet(&inRead);
  CloseIfSet(&outWrite);
  CloseIfSet(&errWrite);
  // 7. 8. The handshake, bounded: a child that hangs while starting fails the start.
  WaitForInputIdle(link->process.hProcess, 3333);
  if (!WriteAll(link->writePipe, "Test\n", 5) || ReadReply(link, startAnswerLimitMs) < 1) return fail();
  return true;
}

bool HelperProcessLink::SendCommand(HelperProcessLink* link, const String& text) {
  if (!link) return false;
  PollReply(link, true);
  if (link->awaitingReply) return false;
  if (text.IsEmpty()) return true;
  std::string bytes = text.ToUtf8();
  if (bytes.size() > kCommandLimit) return false;
  bytes.push_back('\n');
  link->commandFailed = false;
  if (link->writePipe == nullptr || !WriteAll(link->writePipe, bytes.data(), static_cast<DWORD>(bytes.size()))) {
    link->awaitingReply = false;
    return false;
  }
  link->awaitingReply = true;
  return true;
}

int HelperProcessLink::PollReply(HelperProcessLink* link, bool keepGoing) {
  if (!link) return 1;
  if (link->process.hProcess == nullptr) {
    Start(link, 1);
    return link->awaitingReply ? 0 : 1;
  }
  if (!link->awaitingReply) return 1;
  const DWORD size = ReadReply(link, INFINITE);
  if (size == 0) {
    link->gpuCompression = false;
    link->commandFailed = true;
    EndChild(link, 0);
    Start(link, RestartMode(link->mode));
    return link->awaitingReply ? 0 : 1;
  }
  if (IsProgressLine(link->reply, size)) {
    if (keepGoing) {
      WriteAll(link->writePipe, link->reply, size);
    } else {
      WriteAll(link->writePipe, "CANCEL!\n", 8);
    }
    return 0;
  }
  link->awaitingReply = false;
  return 1;
}

bool HelperProcessLink::Close(HelperProcessLink* link) {
  if (link) EndChild(link, closeLimitMs);
  return true;
}

bool HelperProcessLink::WriteWord(HelperProcessLink* link, const char* word) {
  if (!HasChild(link) || link->writePipe == nullptr || word == nullptr) return false;
  return WriteAll(link->writePipe, word, static_cast<DWORD>(std::strlen(word)));
}
