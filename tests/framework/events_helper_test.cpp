// The display events helper: connecting to a display's event point,
// forwarding its ten events, and the connection's life cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/ComPtr.h"
#include "framework/ConnectionPoint.h"
#include "framework/ConnectionPointContainer.h"
#include "framework/SkyvaneEventsHelper.h"
#include "platform/com/Bstr.h"

namespace {

using velmar::ComPtr;

// A display stand-in: a container with the ISkyvaneEvents point.
class Display final : public velmar::ConnectionPointContainer {
 public:
  // The point is added on construction, so Point can rely on index 0 being there.
  Display() { AddConnectionPoint(IID_ISkyvaneEvents); }
  velmar::ConnectionPoint* Point() { return static_cast<velmar::ConnectionPoint*>(ConnectionPoints()[0]); }
  // Calls each advised sink, as the display fires an event.
  template <class Fire>
  void FireAll(Fire fire) {
    auto& sinks = Point()->Sinks();
    // The cast holds because Advise accepts only sinks that answer the point's interface. The loop
    // walks the point's own list, not a copy, so a callback that connects or disconnects would
    // change it underway.
    for (int i = 0; i < sinks.GetCount(); ++i) fire(static_cast<ISkyvaneEvents*>(sinks[i].sink));
  }
  int SinkCount() { return Point()->Sinks().GetCount(); }
};

// The non-delegating IUnknown stands for the object itself. The tests pass it as the event source
// and also release objects through it.
IUnknown* Identity(velmar::Unknown* object) { return object->GetNonDelegatingUnknown(); }

// A client that records the events it receives.
class Client final : public ISkyvaneEvents {
 public:
  // The count starts at 1 for the creator. The flag, when given, is set just before deletion, so a
  // test can see the end of the object without touching it.
  explicit Client(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISkyvaneEvents) {
      *ppv = static_cast<ISkyvaneEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes the object. A Client on the stack therefore must never lose its initial
  // reference, so each AddRef on it has to be paired exactly.
  ULONG Release() override {
    const ULONG left = --refs;
    if (left == 0) {
      if (destroyed_) *destroyed_ = true;
      delete this;
    }
    return left;
  }
  HRESULT OnActiveViewerChanged(ISceneViewer* v) override { return Log("active", v); }
  HRESULT OnViewerAdded(ISceneViewer* v) override { return Log("added", v); }
  HRESULT OnViewerRemoved(ISceneViewer* v) override { return Log("removed", v); }
  HRESULT OnNavigationStopped() override { return Log("stopped", nullptr); }
  HRESULT OnLayerCachingStarted(BSTR name) override {
    // Each UTF-16 unit is narrowed to one char, which is good enough for plain ASCII names. This
    // event adds no entry to arguments, so that list is one shorter than calls after all ten
    // events.
    calls.push_back("caching " + std::string(name, name + SysStringLen(name)));
    return S_OK;
  }
  HRESULT OnLayerCachingFinished() override { return Log("finished", nullptr); }
  HRESULT Event9(ISceneViewer* v, VARIANT_BOOL* handled) override {
    *handled = VARIANT_TRUE;
    return Log("9", v);
  }
  HRESULT Event10(ISceneViewer* v) override { return Log("10", v); }
  HRESULT Event11(ILayer* layer) override { return Log("11", layer); }
  HRESULT Event12(ILayer* layer) override { return Log("12", layer); }

  ULONG refs = 1;
  std::vector<std::string> calls;
  std::vector<const void*> arguments;

 private:
  HRESULT Log(const char* what, const void* argument) {
    calls.push_back(what);
    arguments.push_back(argument);
    // The answer is the number of calls so far, a positive and so successful HRESULT. The first
    // call returns 1, the second 2, which lets tests tell a forwarded answer from a plain S_OK.
    return static_cast<HRESULT>(calls.size());  // each call's own answer
  }
  bool* destroyed_;
};

// The helper under test is held through its interface pointer and the display through a raw
// pointer carrying the creation reference.
class EventsHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = new Display();
    auto* helper = new SkyvaneEventsHelper();
    // Attach takes over the creation reference without adding one, so one Release of the pointer
    // gives it back.
    helper_.Attach(static_cast<IConnectionHelper*>(helper));
  }
  void TearDown() override {
    // A test may already have emptied this pointer. Releasing it again then has nothing to do.
    helper_.Release();
    Identity(display_)->Release();
  }
  IUnknown* Source() { return Identity(display_); }

  Display* display_ = nullptr;
  ComPtr<IConnectionHelper> helper_;
};

// Fires the ten events at the sink the helper advised and checks that names, arguments, the out
// value and return codes pass through unchanged.
TEST_F(EventsHelperTest, ForwardsTheTenEventsToTheTarget) {
  Client client;
  ASSERT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, Source()), S_OK);
  EXPECT_EQ(client.refs, 1u);  // held without a reference
  ASSERT_EQ(display_->SinkCount(), 1);

  // These addresses are only compared, never dereferenced, so no real viewer or layer is needed.
  auto* viewer = reinterpret_cast<ISceneViewer*>(0x1000);
  auto* layer = reinterpret_cast<ILayer*>(0x2000);
  BSTR name = SysAllocString(u"Roads");
  std::vector<HRESULT> answers;
  display_->FireAll([&](ISkyvaneEvents* sink) {
    answers.push_back(sink->OnActiveViewerChanged(viewer));
    answers.push_back(sink->OnViewerAdded(viewer));
    answers.push_back(sink->OnViewerRemoved(viewer));
    answers.push_back(sink->OnNavigationStopped());
    // Its answer is not collected because the client returns S_OK here. It is still the fifth
    // recorded call, so the collected answers jump from 4 to 6.
    sink->OnLayerCachingStarted(name);
    answers.push_back(sink->OnLayerCachingFinished());
    VARIANT_BOOL handled = VARIANT_FALSE;
    answers.push_back(sink->Event9(viewer, &handled));
    EXPECT_EQ(handled, VARIANT_TRUE);
    answers.push_back(sink->Event10(viewer));
    answers.push_back(sink->Event11(layer));
    answers.push_back(sink->Event12(layer));
  });
  SysFreeString(name);
  EXPECT_EQ(client.calls, (std::vector<std::string>{"active", "added", "removed", "stopped", "caching Roads",
                                                    "finished", "9", "10", "11", "12"}));
  EXPECT_EQ(answers, (std::vector<HRESULT>{1, 2, 3, 4, 6, 7, 8, 9, 10}));  // the target's answers
  EXPECT_EQ(client.arguments.front(), viewer);
  EXPECT_EQ(client.arguments.back(), layer);
}

// Walks one helper through refused calls, connect, a second connect, disconnect and reconnect. It
// serves one connection at a time.
TEST_F(EventsHelperTest, ConnectionLifeCycle) {
  Client client;
  EXPECT_EQ(helper_->Connect(nullptr, IID_ISkyvaneEvents, Source()), E_POINTER);
  EXPECT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, nullptr), E_POINTER);
  EXPECT_EQ(helper_->Disconnect(Source()), E_UNEXPECTED);  // not connected

  ASSERT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, Source()), S_OK);
  // A second Connect is refused even with the same client and source, and the first connection
  // stays in force.
  EXPECT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, Source()), E_UNEXPECTED);

  // The connection IID gives the forwarder.
  ISkyvaneEvents* forwarder = nullptr;
  ASSERT_EQ(helper_->QueryInterface(IID_ISkyvaneEvents, reinterpret_cast<void**>(&forwarder)), S_OK);
  // The answer 1 is the client's own first call, so the forwarder really reached it.
  EXPECT_EQ(forwarder->OnNavigationStopped(), 1);
  forwarder->Release();

  IUnknown* target = nullptr;
  ASSERT_EQ(helper_->GetTarget(&target), S_OK);
  EXPECT_EQ(target, static_cast<IUnknown*>(&client));
  // GetTarget added a reference for the caller. Dropping it returns the stack client to its
  // initial count.
  target->Release();

  // Another display: E_POINTER, and the connection stays.
  auto* other = new Display();
  // The source must be the display that was connected. A wrong one changes nothing, as the sink
  // count of 1 shows.
  EXPECT_EQ(helper_->Disconnect(Identity(other)), E_POINTER);
  EXPECT_EQ(display_->SinkCount(), 1);
  Identity(other)->Release();

  EXPECT_EQ(helper_->Disconnect(Source()), S_OK);
  EXPECT_EQ(display_->SinkCount(), 0);
  // Having no target is not an error: the call succeeds and gives null.
  ASSERT_EQ(helper_->GetTarget(&target), S_OK);
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(helper_->GetTarget(nullptr), E_POINTER);

  // Connectable again afterwards.
  EXPECT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, Source()), S_OK);
  EXPECT_EQ(helper_->Disconnect(Source()), S_OK);
}

TEST_F(EventsHelperTest, RefusalsLeaveItUnconnected) {
  Client client;
  // A source without connection points.
  EXPECT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, &client), E_UNEXPECTED);
  // A point the source does not have.
  EXPECT_TRUE(FAILED(helper_->Connect(&client, IID_IConnectionHelper, Source())));
  // A target without the interface: the point's own check refuses before.
  auto* bare = new Display();
  EXPECT_EQ(helper_->Connect(Identity(bare), IID_ISkyvaneEvents, Source()), E_NOINTERFACE);
  Identity(bare)->Release();
  EXPECT_EQ(display_->SinkCount(), 0);
  ISkyvaneEvents* forwarder = nullptr;
  // The helper answers for the events interface only while connected, so a refused Connect must
  // not leave that IID behind.
  EXPECT_EQ(helper_->QueryInterface(IID_ISkyvaneEvents, reinterpret_cast<void**>(&forwarder)), E_NOINTERFACE);
  // After three refusals a correct Connect still works, so none of them left the helper half
  // connected.
  EXPECT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, Source()), S_OK);
  EXPECT_EQ(helper_->Disconnect(Source()), S_OK);
}

// A point whose Advise fails: Connect reports it and stays unconnected.
class RefusingPoint final : public IConnectionPoint, public IConnectionPointContainer {
 public:
  // Answers without AddRef, which is possible only because the object lives on the stack and its
  // counts are constants.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer) {
      *ppv = static_cast<IConnectionPointContainer*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The fixed counts never reach zero, so no caller's Release can end this stack object.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT FindConnectionPoint(REFIID, IConnectionPoint** point) override {
    *point = this;
    return S_OK;
  }
  HRESULT GetConnectionInterface(IID*) override { return E_NOTIMPL; }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
  // Everything up to this point succeeds, so Connect gets as far as Advise and fails there.
  HRESULT Advise(IUnknown*, DWORD* cookie) override {
    *cookie = 0;
    return CONNECT_E_CANNOTCONNECT;
  }
  HRESULT Unadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }
};

TEST_F(EventsHelperTest, FailedAdviseIsReported) {
  Client client;
  RefusingPoint source;
  EXPECT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, static_cast<IConnectionPointContainer*>(&source)),
            CONNECT_E_CANNOTCONNECT);
  // The non-null start value shows that GetTarget writes null instead of leaving the variable as
  // it was.
  IUnknown* target = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(helper_->GetTarget(&target), S_OK);
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(helper_->Connect(&client, IID_ISkyvaneEvents, Source()), S_OK);  // still usable
  EXPECT_EQ(helper_->Disconnect(Source()), S_OK);
}

// Covers the order a client must keep when it goes away while still advised: clear the target
// first, then drop the last reference.
TEST_F(EventsHelperTest, TheClientIsNotKeptAliveAndClearTargetDropsEvents) {
  bool destroyed = false;
  auto* client = new Client(&destroyed);
  ASSERT_EQ(helper_->Connect(client, IID_ISkyvaneEvents, Source()), S_OK);
  // The helper lives on through the display's point alone.
  ComPtr<IConnectionHelper> kept = helper_;
  // The copy in kept has a reference of its own, so this only empties helper_, and the calls below
  // go through kept.
  helper_.Release();
  EXPECT_EQ(helper_.GetInterfacePtr(), nullptr);
  // A client clears the target before it goes.
  EXPECT_EQ(kept->ClearTarget(), S_OK);
  client->Release();
  EXPECT_TRUE(destroyed);
  // The sink is still advised and still called, but without a target it answers S_OK by itself.
  // The client's own answers start at 1, so 0 cannot have come from it.
  display_->FireAll([](ISkyvaneEvents* sink) { EXPECT_EQ(sink->OnNavigationStopped(), S_OK); });
  EXPECT_EQ(kept->Disconnect(Source()), E_UNEXPECTED);  // no target any more: not connected
  kept.Release();
  // The display still holds the helper through its point until it goes.
  EXPECT_EQ(display_->SinkCount(), 1);
}

}  // namespace
