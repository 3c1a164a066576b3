/*
 * Shows the progress of full caching as a text bar and holds the setting and the display links
 * this needs for the life of one FullCachingRun. The constructor hands the bar to a cancel tracker
 * and the tracker to the display, so positions put on the tracker's progressor reach the bar and
 * are drawn. The destructor undoes both links before State, which holds the bar by value, goes
 * away. Ask and Report use none of that state.
 */
#include "host/FullCaching.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "display/IScreenDisplay.h"
#include "host/ScopedSetting.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/windows/Utf.h"
#include "tilecache/CacheControl.h"

namespace nimbrel::host {
namespace {

constexpr int kBarWidth = 40;

// A step progressor drawn as one bar line on standard error: redrawn in
// place on a terminal, else one line each time the position moves on by a
// tenth.
class ProgressBar final : public IStepProgressor {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (iid != IID_IUnknown && iid != IProgressor::kIID && iid != IStepProgressor::kIID) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IStepProgressor*>(this);
    AddRef();
    return S_OK;
  }
  // Owned by the run, which outlives every holder.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT put_Message(BSTR message) override {
    // A null message counts as empty. Trailing newlines are cut because the message ends the bar's
    // line, and a newline there would move a terminal off the line being redrawn.
    message_ = nimbrel::win::Utf16ToUtf8(message ? message : u"");
    while (!message_.empty() && (message_.back() == '\n' || message_.back() == ' ')) message_.pop_back();
    return S_OK;
  }
  HRESULT get_Message(BSTR*) override { return E_NOTIMPL; }
  HRESULT Show() override {
    shown_ = true;
    // A tenth is 0 to 10, so -1 matches none and the first position after Show prints a line even
    // at 0 percent.
    lastTenth_ = -1;
    return S_OK;
  }
  HRESULT Step() override { return put_Position(position_ + step_); }
  HRESULT Hide() override {
    // A bar on a terminal is left without a line end, so it gets one here. Elsewhere each line has
    // already ended and drawn_ is false.
    if (shown_ && drawn_) std::fputc('\n', stderr);
    shown_ = drawn_ = false;
    return S_OK;
  }
  HRESULT put_MinRange(LONG v) override { return minimum_ = v, S_OK; }
  HRESULT get_MinRange(LONG* v) override { return v ? (*v = minimum_, S_OK) : E_POINTER; }
  HRESULT put_MaxRange(LONG v) override { return maximum_ = v, S_OK; }
  HRESULT get_MaxRange(LONG* v) override { return v ? (*v = maximum_, S_OK) : E_POINTER; }
  HRESULT put_StepValue(LONG v) override { return step_ = v, S_OK; }
  HRESULT get_StepValue(LONG* v) override { return v ? (*v = step_, S_OK) : E_POINTER; }
  HRESULT put_Position(LONG v) override {
    position_ = v;
    if (shown_) Draw();
    return S_OK;
  }
  HRESULT get_Position(LONG* v) override { return v ? (*v = position_, S_OK) : E_POINTER; }
  HRESULT get_MessageCount(LONG*) override { return E_NOTIMPL; }
  HRESULT GetPutCounts(LONG*, LONG*) override { return E_NOTIMPL; }

 private:
  // With a range of 0 to 200, position 25 gives 25 * 100 / 200 = 12 percent, tenth 1 and 12 * 40 /
  // 100 = 4 filled cells. An empty or reversed range counts as 1 wide, which avoids dividing by
  // zero.
  void Draw() {
    const LONG span = maximum_ > minimum_ ? maximum_ - minimum_ : 1;
    LONG percent = (position_ - minimum_) * 100 / span;
    percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    const bool terminal = isatty(fileno(stderr)) != 0;
    if (!terminal && percent / 10 == lastTenth_) return;
    lastTenth_ = percent / 10;
    const int filled = int(percent) * kBarWidth / 100;
    std::fprintf(stderr, "%s[%s%s] %3ld%% %s%s", terminal ? "\r" : "", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(kBarWidth - filled), ' ').c_str(), long(percent), message_.c_str(),
                 terminal ? "\033[K" : "\n");
    drawn_ = terminal;
    std::fflush(stderr);
  }
  std::string message_;
  LONG minimum_ = 0, maximum_ = 100, step_ = 1, position_ = 0;
  long lastTenth_ = -1;
  bool shown_ = false, drawn_ = false;
};

}  // namespace

// Members are destroyed last to first, so the propagation setting is let go after the bar.
struct FullCachingRun::State {
  ScopedSettingsDword propagation{kFullCachePropagationModeValue, 1};
  ProgressBar bar;
  ICancelTracker* dialog = nullptr;
  IScreenDisplay* display = nullptr;
};

FullCachingRun::FullCachingRun(IUnknown* display) : state_(std::make_unique<State>()) {
  if (display != nullptr)
    display->QueryInterface(__uuidof(IScreenDisplay), reinterpret_cast<void**>(&state_->display));
  // Returning early leaves the run without a bar but with the propagation mode set. The display
  // may be held while dialog is null, so the destructor tests each pointer by itself.
  if (state_->display == nullptr || FAILED(nimbrel::om::CreateCancelTracker(&state_->dialog)) ||
      state_->dialog == nullptr)
    return;
  state_->dialog->put_ShowDialog(VARIANT_FALSE);
  state_->dialog->putref_Progressor(&state_->bar);
  state_->display->putref_OverlayObject(state_->dialog);
}

FullCachingRun::~FullCachingRun() {
  if (state_->display != nullptr) {
    state_->display->putref_OverlayObject(nullptr);
    state_->display->Release();
  }
  if (state_->dialog != nullptr) {
    state_->dialog->putref_Progressor(nullptr);
    state_->dialog->Release();
  }
}

void FullCachingRun::Ask(ILayerGlobeProperties* properties) {
  if (properties != nullptr) properties->put_CacheFully(VARIANT_TRUE);
}

void FullCachingRun::Report(const std::string& folder, double seconds) {
  // Tile files are "T<face>/L<level>/R<row>/C<column>".
  size_t tiles = 0;
  std::error_code error;
  // A folder that cannot be opened sets error, so the loop never runs and the count is 0.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 9 && name[0] == 'C' && it->is_regular_file(error) &&
        it->path().parent_path().filename().string().rfind('R', 0) == 0)
      ++tiles;
  }
  std::printf("cache %s: %zu tiles cached fully in %.2f s\n", folder.c_str(), tiles, seconds);
}

}  // namespace nimbrel::host
