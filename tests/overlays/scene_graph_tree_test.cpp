// The scene-graph container: paths, the tree it builds, drawing and the
// failure answers, against the container's COM interface.
#include <deque>
#include <string>
#include <vector>

#include "SceneGraphTestSupport.h"
#include "overlays/GvContainer.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Registration.h"

using namespace scene_graph_test;

namespace {

// Builds small trees through the container's interface and judges each walk by the names its
// drawables leave in one shared log, so both the order of a draw and the point where it stopped
// can be read back as a list. SetUp gives every test a container already initialised with an
// owner; the helpers turn paths into string arguments and hand out drawables that live in the
// fixture. TearDown releases the container while those drawables still exist, and clears the
// global allocation fault so that it cannot reach the next test.
struct Tree : ::testing::Test {
  std::vector<std::string> log;
  // A deque, because emplace_back leaves the elements already there in place. The container holds
  // raw interface pointers to them, which a growing vector would leave dangling.
  std::deque<LoggingDrawable> drawables;
  NotDrawable notDrawable;
  NotDrawable owner;
  NotDrawable context;
  IGvContainer* c = nullptr;

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    c = Make();
    ASSERT_EQ(c->Init(&owner), S_OK);
  }
  void TearDown() override {
    if (c) c->Release();
    scene_graph::FailAllocationForTests = 0;
  }
  static IGvContainer* Make() { return scene_graph_test::Make<GvContainer, IGvContainer>(); }
  IGvDrawable* D(const std::string& name) { return &drawables.emplace_back(name, &log); }
  HRESULT Add(const std::u16string& path, IUnknown* d) { return c->Add(Text(path), d); }
  HRESULT Draw(const std::u16string& path) { return c->Draw(Text(path), &context); }
  bool Exists(const std::u16string& path) {
    // Starts at 7, which is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so an answer left
    // unwritten fails the check below.
    VARIANT_BOOL e = 7;
    EXPECT_EQ(c->Exists(Text(path), &e), S_OK) << std::string(path.begin(), path.end());
    EXPECT_TRUE(e == VARIANT_TRUE || e == VARIANT_FALSE);
    return e != 0;
  }
};

TEST_F(Tree, AddCreatesGroupsAndGeodeAndDrawWalksThem) {
  IGvDrawable* d = D("d");
  ASSERT_EQ(Add(u"/a/b", d), S_OK);
  EXPECT_TRUE(Exists(u"/a"));
  EXPECT_TRUE(Exists(u"/a/b"));
  EXPECT_EQ(Draw(u"/a"), S_OK);
  EXPECT_EQ(log, std::vector<std::string>{"d"});
  EXPECT_EQ(drawables.front().seenContext, &context);
  EXPECT_EQ(Draw(u"/a/b"), E_INVALIDARG) << "a geode is not drawn by path";
  EXPECT_EQ(Draw(u"/"), S_OK);
  // The refused draw of /a/b logged nothing: one entry from /a and one from the root make two.
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(Tree, DrawablesAndSiblingsDrawInTheOrderAdded) {
  // Enough siblings that a hash table would reorder them.
  std::vector<std::string> expected;
  // The names run down from g39 to g0, so a walk in sorted order would fail here as well as one in
  // hash order.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "g" + std::to_string(39 - i);
    ASSERT_EQ(Add(u"/AfterDraw/" + std::u16string(name.begin(), name.end()), D(name)), S_OK);
    expected.push_back(name);
  }
  // The geode g39 exists already, so this drawable joins its list and is drawn right after the
  // first one, ahead of g38. Hence the insertion at position 1 of the expected names.
  ASSERT_EQ(Add(u"/AfterDraw/g39", D("second")), S_OK);
  expected.insert(expected.begin() + 1, "second");
  EXPECT_EQ(Draw(u"/AfterDraw"), S_OK);
  EXPECT_EQ(log, expected);
}

TEST_F(Tree, ConflictsBetweenGroupsAndGeodes) {
  ASSERT_EQ(Add(u"/a", D("d")), S_OK);
  // Each component before the last has to be a group, and the last has to be a geode or a free
  // name. The two conflicts answer differently: E_FAIL for a geode in the middle of the path,
  // E_INVALIDARG for a group at its end.
  EXPECT_EQ(Add(u"/a/b", D("e")), E_FAIL) << "a is a geode";
  ASSERT_EQ(Add(u"/g/x", D("d")), S_OK);
  EXPECT_EQ(Add(u"/g", D("e")), E_INVALIDARG) << "g is a group";
  EXPECT_EQ(Add(u"/", D("e")), E_INVALIDARG);
}

TEST_F(Tree, BadPathsAreRefusedByEveryOperation) {
  ASSERT_EQ(Add(u"/a/b", D("d")), S_OK);
  // In turn: empty, no leading slash, an empty component, a trailing slash, separators alone, and
  // an embedded NUL. The last needs its explicit length of 4, since a string read up to the NUL
  // would be the valid path /a.
  const std::u16string bad[] = {u"", u"a/b", u"/a//b", u"/a/", u"//", std::u16string(u"/a\0b", 4)};
  for (const std::u16string& path : bad) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    VARIANT_BOOL v = 0;
    IEnvelope* e = nullptr;
    EXPECT_EQ(Add(path, D("x")), E_INVALIDARG);
    EXPECT_EQ(Draw(path), E_INVALIDARG);
    EXPECT_EQ(c->put_Visible(Text(path), VARIANT_FALSE), E_INVALIDARG);
    EXPECT_EQ(c->get_Visible(Text(path), &v), E_INVALIDARG);
    EXPECT_EQ(c->Remove(Text(path)), E_INVALIDARG);
    EXPECT_EQ(c->Exists(Text(path), &v), E_INVALIDARG);
    EXPECT_EQ(c->get_Extent(Text(path), &e), E_INVALIDARG);
    EXPECT_EQ(e, nullptr);
  }
  EXPECT_TRUE(Exists(u"/a/b")) << "the tree is as it was";
  EXPECT_FALSE(Exists(u"/a/b/x"));
}

TEST_F(Tree, NullArgumentsAndCallsBeforeInit) {
  VARIANT_BOOL v = 0;
  IEnvelope* e = nullptr;
  double x = 0;
  // SetUp has initialised c, so only the null argument can decide these answers. The fresh
  // container further down gets valid arguments instead, so that only the absent Init can.
  EXPECT_EQ(c->Init(nullptr), E_POINTER);
  EXPECT_EQ(c->Add(nullptr, D("d")), E_POINTER);
  EXPECT_EQ(Add(u"/a", nullptr), E_POINTER);
  EXPECT_EQ(c->Draw(Text(u"/"), nullptr), E_POINTER);
  EXPECT_EQ(c->Draw(nullptr, &context), E_POINTER);
  EXPECT_EQ(c->get_Visible(Text(u"/"), nullptr), E_POINTER);
  EXPECT_EQ(c->Exists(Text(u"/"), nullptr), E_POINTER);
  EXPECT_EQ(c->get_Extent(Text(u"/"), nullptr), E_POINTER);
  EXPECT_EQ(c->ToScenePoint(0, 0, 1, &x, nullptr, &x), E_POINTER);

  IGvContainer* fresh = Make();
  EXPECT_EQ(fresh->Add(Text(u"/a"), D("d")), E_UNEXPECTED);
  EXPECT_EQ(fresh->Draw(Text(u"/"), &context), E_UNEXPECTED);
  EXPECT_EQ(fresh->put_Visible(Text(u"/"), 0), E_UNEXPECTED);
  EXPECT_EQ(fresh->get_Visible(Text(u"/"), &v), E_UNEXPECTED);
  EXPECT_EQ(fresh->Remove(Text(u"/")), E_UNEXPECTED);
  EXPECT_EQ(fresh->Exists(Text(u"/"), &v), E_UNEXPECTED);
  EXPECT_EQ(fresh->get_Extent(Text(u"/"), &e), E_UNEXPECTED);
  EXPECT_EQ(fresh->ToScenePoint(0, 0, 1, &x, &x, &x), E_UNEXPECTED);
  fresh->Release();
}

TEST_F(Tree, NamesAreExactAndCaseSensitive) {
  ASSERT_EQ(Add(u"/A", D("upper")), S_OK);
  ASSERT_EQ(Add(u"/a", D("lower")), S_OK);
  ASSERT_EQ(Add(u"/a b.c", D("spaced")), S_OK);
  EXPECT_TRUE(Exists(u"/a b.c"));
  EXPECT_FALSE(Exists(u"/a b"));
  EXPECT_EQ(c->Remove(Text(u"/A")), S_OK);
  EXPECT_TRUE(Exists(u"/a"));
  EXPECT_FALSE(Exists(u"/A"));
}

TEST_F(Tree, VisibilityOfGroupsAndGeodes) {
  ASSERT_EQ(Add(u"/g/leaf", D("in g")), S_OK);
  ASSERT_EQ(Add(u"/g/inner/leaf", D("in inner")), S_OK);
  ASSERT_EQ(Add(u"/h", D("in h")), S_OK);
  struct Case {
    const char16_t* path;
    VARIANT_BOOL stored;
    std::vector<std::string> drawn;
  };
  // With everything visible the walk gives "in g", "in inner", "in h". Each case changes one node,
  // so hiding /g/inner drops just the middle name.
  const Case cases[] = {
      {u"/g", 0, {"in h"}},                                  // a hidden group hides its subtree
      {u"/g/inner", 0, {"in g", "in h"}},
      {u"/g/leaf", 0, {"in g", "in inner", "in h"}},         // a hidden geode still draws
      {u"/h", 5, {"in g", "in inner", "in h"}},              // any non-zero value is visible
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path, k.path + std::char_traits<char16_t>::length(k.path)));
    ASSERT_EQ(c->put_Visible(Text(k.path), k.stored), S_OK);
    VARIANT_BOOL v = 7;
    ASSERT_EQ(c->get_Visible(Text(k.path), &v), S_OK);
    // The stored value is reduced to the two VARIANT_BOOL values: 5 goes in and VARIANT_TRUE comes
    // back.
    EXPECT_EQ(v, k.stored ? VARIANT_TRUE : VARIANT_FALSE);
    log.clear();
    EXPECT_EQ(Draw(u"/"), S_OK);
    EXPECT_EQ(log, k.drawn);
    // Puts the node back, so that the next case starts from a fully visible tree.
    c->put_Visible(Text(k.path), VARIANT_TRUE);
  }
  VARIANT_BOOL v = 0;
  EXPECT_EQ(c->get_Visible(Text(u"/missing"), &v), E_INVALIDARG);
}

TEST_F(Tree, ExistsRemoveAndExtentOfMissingNodes) {
  ASSERT_EQ(Add(u"/a/b", D("d")), S_OK);
  EXPECT_TRUE(Exists(u"/"));
  EXPECT_FALSE(Exists(u"/x"));
  EXPECT_FALSE(Exists(u"/x/y")) << "below a missing group";
  EXPECT_FALSE(Exists(u"/a/b/c")) << "below a geode";
  // A missing last name in an existing group is only S_FALSE; a missing group on the way to it
  // makes the path itself invalid.
  EXPECT_EQ(c->Remove(Text(u"/a/x")), S_FALSE);
  EXPECT_EQ(c->Remove(Text(u"/x/y")), E_INVALIDARG);

  // Starts as a non-null value that is never dereferenced, so the null found afterwards must have
  // been written by the call. A missing node gives S_OK and null, an existing one an envelope
  // object even when that is empty.
  IEnvelope* e = reinterpret_cast<IEnvelope*>(1);
  EXPECT_EQ(c->get_Extent(Text(u"/x"), &e), S_OK);
  EXPECT_EQ(e, nullptr);
  ASSERT_EQ(c->get_Extent(Text(u"/a"), &e), S_OK);
  ASSERT_NE(e, nullptr);
  VARIANT_BOOL empty = 0;
  EXPECT_EQ(e->get_IsEmpty(&empty), S_OK);
  EXPECT_NE(empty, 0);
  e->Release();

  EXPECT_EQ(c->Remove(Text(u"/a/b")), S_OK);
  EXPECT_EQ(drawables.front().refs, 1u) << "the geode's list let go of the drawable";
  ASSERT_EQ(Add(u"/a/b", D("d2")), S_OK);
  ASSERT_EQ(Add(u"/z", D("d3")), S_OK);
  // Removing the root empties it but keeps the node, which is why it still exists and still draws,
  // with nothing logged.
  EXPECT_EQ(c->Remove(Text(u"/")), S_OK);
  EXPECT_FALSE(Exists(u"/a"));
  EXPECT_FALSE(Exists(u"/z"));
  EXPECT_TRUE(Exists(u"/"));
  log.clear();
  EXPECT_EQ(Draw(u"/"), S_OK);
  EXPECT_TRUE(log.empty());
}

TEST_F(Tree, AMemberThatIsNoDrawableFailsTheDrawAndStopsIt) {
  ASSERT_EQ(Add(u"/g/first", D("before")), S_OK);
  ASSERT_EQ(Add(u"/g/bad", D("d1")), S_OK);
  ASSERT_EQ(Add(u"/g/bad", &notDrawable), S_OK) << "adding does not check";
  ASSERT_EQ(Add(u"/g/bad", D("after in list")), S_OK);
  ASSERT_EQ(Add(u"/g/last", D("after in group")), S_OK);
  EXPECT_EQ(Draw(u"/g"), E_NOINTERFACE);
  // Members are checked only when the walk reaches them: d1, ahead of the bad one in the same
  // list, has been drawn by then, and neither the rest of the list nor the next sibling is.
  EXPECT_EQ(log, (std::vector<std::string>{"before", "d1"}));
  IEnvelope* e = nullptr;
  EXPECT_EQ(c->get_Extent(Text(u"/g"), &e), E_NOINTERFACE);
  EXPECT_EQ(e, nullptr);
}

TEST_F(Tree, AFailingDrawableEndsTheWalkWithItsError) {
  ASSERT_EQ(Add(u"/g/a", D("a")), S_OK);
  ASSERT_EQ(Add(u"/g/b", D("b")), S_OK);
  drawables.front().result = E_ACCESSDENIED;
  EXPECT_EQ(Draw(u"/"), E_ACCESSDENIED);
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

TEST_F(Tree, ASecondInitKeepsTheTree) {
  ASSERT_EQ(Add(u"/AfterDraw/Track", D("track")), S_OK);
  NotDrawable secondOwner;
  // Attaching another viewer initialises the display's root again, so a repeated Init has to
  // succeed without resetting what hosts have added.
  ASSERT_EQ(c->Init(&secondOwner), S_OK);
  EXPECT_TRUE(Exists(u"/AfterDraw/Track"));
  EXPECT_EQ(Draw(u"/AfterDraw"), S_OK);
  EXPECT_EQ(log, std::vector<std::string>{"track"});
}

TEST_F(Tree, OutOfMemoryAddsNothingHalfWay) {
  // In turn: the path copy, the component list, the group, its name, the
  // geode's list, the geode's name.
  const std::u16string longer = u"/group-with-a-long-name/geode-with-a-long-name";
  for (int failAt = 1; failAt <= 6; ++failAt) {
    SCOPED_TRACE(failAt);
    IGvContainer* fresh = Make();
    ASSERT_EQ(fresh->Init(&owner), S_OK);
    VARIANT_BOOL e = 0;
    ASSERT_EQ(fresh->Exists(Text(u"/x"), &e), S_OK);  // a short path buffer exists now
    // Armed only around the Add, so that allocations made by Make, Init and the Exists call are
    // not counted.
    scene_graph::FailAllocationForTests = failAt;
    const HRESULT hr = fresh->Add(Text(longer), D("d"));
    scene_graph::FailAllocationForTests = 0;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    ASSERT_EQ(fresh->Exists(Text(longer), &e), S_OK);
    EXPECT_EQ(e, VARIANT_FALSE);
    ASSERT_EQ(fresh->Exists(Text(u"/group-with-a-long-name"), &e), S_OK);
    // At 3 and 4 the group or its name fails and nothing is linked; at 5 and 6 the finished group
    // stays behind without its geode, and the retry below goes through it.
    EXPECT_EQ(e != 0, failAt > 4) << "only groups made before the failure stay";
    EXPECT_EQ(fresh->Add(Text(longer), D("d")), S_OK) << "works once memory is back";
    fresh->Release();
  }
}

TEST_F(Tree, DeepPathsDrawAndGoWithoutRecursion) {
  std::u16string path;
  // Gives 199,999 nested groups and one geode. A walk or a release that used a stack frame per
  // level would risk overflowing the stack; removing the top group has to free the whole chain.
  for (int i = 0; i < 200000; ++i) path += u"/n";
  ASSERT_EQ(Add(path, D("deep")), S_OK);
  EXPECT_EQ(Draw(u"/"), S_OK);
  EXPECT_EQ(log, std::vector<std::string>{"deep"});
  EXPECT_EQ(c->Remove(Text(u"/n")), S_OK);
}

}  // namespace
