/*
 * Provides two objects created by class id: one keeps a message and a position for callers to read
 * back, the other measures elapsed seconds for several timers at once. Show, Hide and the range
 * and step setters of the first succeed and keep nothing. A mutex guards the message text and the
 * timer map, while the position and message count are atomics read without it. Elapsed needs an id
 * that Start of the same timer object gave out.
 */
#include "platform/objectmodel/ProgressObjects.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/com/Bstr.h"

namespace nimbrel::om {
namespace {

class StepProgressor final : public IStepProgressor {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IStepProgressor::kIID) ? static_cast<IStepProgressor*>(this) : nullptr;
  }
  HRESULT put_Message(BSTR message) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The length comes from SysStringLen, so embedded null characters survive. A null message is
    // stored as empty text and still counts as a message.
    m_message = message ? std::u16string(message, SysStringLen(message)) : std::u16string();
    ++m_messages;
    return S_OK;
  }
  HRESULT Show() override { return S_OK; }
  HRESULT Hide() override { return S_OK; }
  HRESULT put_MinRange(LONG) override { return S_OK; }
  HRESULT put_MaxRange(LONG) override { return S_OK; }
  HRESULT put_StepValue(LONG) override { return S_OK; }
  HRESULT put_Position(LONG value) override {
    m_position = value;
    return S_OK;
  }
  HRESULT get_Message(BSTR* message) override {
    if (message == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_mutex);
    *message = SysAllocStringLen(m_message.data(), static_cast<UINT>(m_message.size()));
    return S_OK;
  }
  HRESULT get_Position(LONG* value) override { return value ? (*value = m_position, S_OK) : E_POINTER; }
  HRESULT get_MessageCount(LONG* count) override { return count ? (*count = m_messages, S_OK) : E_POINTER; }

 private:
  ~StepProgressor() = default;
  std::mutex m_mutex;
  std::u16string m_message;
  std::atomic<LONG> m_position{0};
  std::atomic<LONG> m_messages{0};
};

class ProgressTimer final : public IProgressTimer {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IProgressTimer::kIID) ? static_cast<IProgressTimer*>(this) : nullptr;
  }
  HRESULT Start(LONG* id) override {
    if (id == nullptr) return E_POINTER;
    // One lock covers both the new id and its start time. The first id is 1.
    std::lock_guard<std::mutex> guard(m_mutex);
    *id = ++m_next;
    m_starts[*id] = std::chrono::steady_clock::now();
    return S_OK;
  }
  HRESULT Elapsed(LONG id, double* seconds) override {
    if (seconds == nullptr) return E_POINTER;
    *seconds = 0.0;
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_starts.find(id);
    // An unknown id fails with seconds already at 0.0. A found entry stays in the map, so the same
    // id can be read repeatedly.
    if (found == m_starts.end()) return E_INVALIDARG;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - found->second).count();
    return S_OK;
  }

 private:
  ~ProgressTimer() = default;
  std::mutex m_mutex;
  LONG m_next = 0;
  std::map<LONG, std::chrono::steady_clock::time_point> m_starts;
};

}  // namespace

void RegisterProgressObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<StepProgressor>(CLSID_StepProgressor);
    RegisterCreatable<ProgressTimer>(CLSID_ProgressTimer);
  });
}

}  // namespace nimbrel::om
