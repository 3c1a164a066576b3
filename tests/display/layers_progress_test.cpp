// The progress-and-cancel callback of long tile work and the helper's
// progress lines, against the host's tracker and step progressor.
#include <gtest/gtest.h>

#include <string>

#include "DisplayTestSupport.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/OverlayObject.h"
#include "platform/objectmodel/ProgressObjects.h"

using namespace display_test;

namespace {

// The class registration runs on each call, so a test can create objects without setup of its own.
// A failed creation leaves the result null, which SetUp asserts on; otherwise the caller owns one
// reference.
template <class I>
I* Make(REFCLSID clsid) {
  nimbrel::om::RegisterProgressObjectClasses();
  nimbrel::om::RegisterOverlayObjectClasses();
  I* out = nullptr;
  PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::kIID, reinterpret_cast<void**>(&out));
  return out;
}

class ProgressFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    unknown = NewSkyvane();
    unknown->QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&sky3));
    sky = static_cast<Skyvane*>(sky3);
    tracker = Make<ICancelTracker>(CLSID_CancelTracker);
    progressor = Make<IStepProgressor>(CLSID_StepProgressor);
    ASSERT_NE(tracker, nullptr);
    ASSERT_NE(progressor, nullptr);
    // The chain is display to tracker to progressor: the callback is handed only the display and
    // has to reach the progressor through the tracker.
    tracker->putref_Progressor(progressor);
    sky->putref_OverlayObject(tracker);
    // ParseProgressLine takes no display argument, so it finds its display through this static
    // target.
    Skyvane::ProgressLineTargetState() = {sky, nullptr, 0};
  }
  void TearDown() override {
    // The static target is cleared first, so it does not keep a pointer to the display after the
    // releases below.
    Skyvane::ProgressLineTargetState() = {};
    sky->putref_OverlayObject(nullptr);
    tracker->Release();
    progressor->Release();
    sky3->Release();
    unknown->Release();
  }
  std::u16string Message() {
    BSTR text = nullptr;
    progressor->get_Message(&text);
    std::u16string out(text, SysStringLen(text));
    SysFreeString(text);
    return out;
  }
  // Counts writes of the message. This tells a message written again with the same text from one
  // that was left alone, which comparing texts cannot do.
  LONG Messages() {
    LONG n = 0;
    progressor->get_MessageCount(&n);
    return n;
  }
  LONG Position() {
    // Starting at -1 keeps a failed read from passing as the expected position 0.
    LONG n = -1;
    progressor->get_Position(&n);
    return n;
  }

  ScratchRegistry registry;
  IUnknown* unknown = nullptr;
  ISkyvane3* sky3 = nullptr;
  Skyvane* sky = nullptr;
  ICancelTracker* tracker = nullptr;
  IStepProgressor* progressor = nullptr;
};

TEST_F(ProgressFixture, CountedMessagesAndPositions) {
  // The rows share one progressor and run in order, so a row that is not rewritten expects the
  // text of the row before it. The position still moves: 60500 of 70000 keeps the tile message but
  // goes to 86. Positions are whole percentages rounded down, so 7 of 9 is 77.
  struct Case {
    ULONG done, total;
    int kind;
    bool rewritten;
    const char16_t* message;
    LONG position;
  } cases[] = {
      {0, 20000, 0, true, u"Processing 0 of 20000\n", 0},
      {150, 20000, 0, false, u"Processing 0 of 20000\n", 0},
      {200, 20000, 0, true, u"Processing 200 of 20000\n", 1},
      {7, 9, 1, true, u"Saving tile 7 of 9\n", 77},
      {60500, 70000, 2, false, u"Saving tile 7 of 9\n", 86},
      {61000, 70000, 2, true, u"Validating feature 61000 of 70000", 87},
      {60000, 60000, 2, true, u"Validating feature 60000 of 60000", 100},
      {60500, 70000, 0, true, u"Processing 60500 of 70000\n", 86},
      // A total of 0 has no share done.
      {0, 0, 0, true, u"Processing 0 of 0\n", 0},
  };
  for (const Case& c : cases) {
    const LONG before = Messages();
    EXPECT_TRUE(Skyvane::CachingProgressCallback(sky, nullptr, c.done, c.total, c.kind));
    EXPECT_EQ(Messages() - before, c.rewritten ? 1 : 0) << c.done << " of " << c.total;
    EXPECT_EQ(Message(), c.message) << c.done << " of " << c.total;
    EXPECT_EQ(Position(), c.position) << c.done << " of " << c.total;
  }
}

TEST_F(ProgressFixture, StopsWithoutDisplayTrackerOrWhenCancelled) {
  EXPECT_FALSE(Skyvane::CachingProgressCallback(nullptr, nullptr, 1, 2, 0));
  sky->putref_OverlayObject(nullptr);
  EXPECT_FALSE(Skyvane::CachingProgressCallback(sky, nullptr, 1, 2, 0));
  sky->putref_OverlayObject(tracker);
  // A tracker without a progressor does not stop the work; there is just nothing to write to, so
  // the message count stays 0.
  tracker->putref_Progressor(nullptr);
  EXPECT_TRUE(Skyvane::CachingProgressCallback(sky, nullptr, 1, 2, 0));
  EXPECT_EQ(Messages(), 0);
  tracker->Cancel();
  EXPECT_FALSE(Skyvane::CachingProgressCallback(sky, nullptr, 1, 2, 0));
}

TEST_F(ProgressFixture, HelperLinesRewriteEveryTime) {
  // Unlike the counted callback, 150 of 20000 is written here. The large pair is divided by 4 so
  // that 10000000000 becomes 2500000000, which fits in 32 unsigned bits. Negative numbers, missing
  // numbers and a total too long for 64 bits each read as 0.
  struct Case {
    const char* line;
    const char16_t* message;
    LONG position;
  } cases[] = {
      {"PROGRESS: 7, 9", u"Processing 7 of 9\n", 77},
      {"PROGRESS: 150, 20000", u"Processing 150 of 20000\n", 0},
      // The helper prints the total as a 64-bit number: both scale, keeping the ratio.
      {"PROGRESS: 5000000000, 10000000000", u"Processing 1250000000 of 2500000000\n", 50},
      {"PROGRESS:", u"Processing 0 of 0\n", 0},
      {"PROGRESS: 3", u"Processing 3 of 0\n", 0},
      {"PROGRESS: -5, -7", u"Processing 0 of 0\n", 0},
      {"PROGRESS: 1, 99999999999999999999", u"Processing 1 of 0\n", 0},
      {"something else", u"Processing 0 of 0\n", 0},
      {"", u"Processing 0 of 0\n", 0},
  };
  for (const Case& c : cases) {
    const LONG before = Messages();
    EXPECT_TRUE(Skyvane::ParseProgressLine(c.line)) << c.line;
    EXPECT_EQ(Messages() - before, 1) << c.line;
    EXPECT_EQ(Message(), c.message) << c.line;
    EXPECT_EQ(Position(), c.position) << c.line;
  }
  // A null line is no reason to stop; only the cancelled tracker below turns the answer to false.
  EXPECT_TRUE(Skyvane::ParseProgressLine(nullptr));
  tracker->Cancel();
  EXPECT_FALSE(Skyvane::ParseProgressLine("PROGRESS: 1, 2"));
}

}  // namespace
