/*
 * Ties a data set to its cache folder: the constructor reads voz.xml into the fields, setters mark
 * changes, and activation or destruction writes the file back. Which tiles exist is held in six
 * quadtrees, filled from the folder on the first lookup and afterwards as tiles are loaded or
 * marked empty. Sets, display records and views each enter a process-wide table while they live,
 * so an id, a raw address or a dying set can be matched to live objects. Each table has its own
 * mutex; the trees and the extent have one each per set.
 */
#include "platform/orbicon/DataSet.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/orbicon/Manager.h"
#include "platform/orbicon/MiniXml.h"
#include "platform/orbicon/Scene.h"
#include "platform/windows/Utf.h"

using nimbrel::win::Utf16ToUtf8;
using nimbrel::win::Utf8ToUtf16;

// ---------------------------------------------------------------- vozStatus

void vozStatus::SetError(int code, const char* text) {
  errorCode_ = code;
  errorText_ = text ? text : "";
}
void vozStatus::SetError(int code, const char16_t* text) {
  errorCode_ = code;
  errorText_ = Utf16ToUtf8(text);
}
void vozStatus::ClearError() {
  errorCode_ = 0;
  errorText_.clear();
}

// ---------------------------------------------------------------- vozLabel

vozLabel::vozLabel() {
  // The bits are copied rather than assigned from a NaN constant so that this exact pattern, low
  // bit included, is stored. A NaN compares unequal even to itself, so test for "none" with isnan,
  // not with ==.
  uint64_t bits = 0x7FF8000000000001ull;
  std::memcpy(&angle, &bits, sizeof angle);
}
vozLabel::~vozLabel() {
  if (evaluator) evaluator->Release();
}

// ---------------------------------------------------------------- registry of live sets

namespace {
// A function-local static is built on the first call, so a data set made during static
// initialisation still finds the lock and the map ready.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<uint64_t, vozDataSet*>& Registry() {
  static std::map<uint64_t, vozDataSet*> r;
  return r;
}
// fetch_add hands each set a different id even when sets are made on several threads, and an id is
// not given out again after its set is gone.
std::atomic<uint64_t> g_nextSelectionId{0x5E7000000001ull};

// Accepts blanks before and after the number, since element text may be padded or broken over
// lines: "12 \n" gives 12 and "12x" fails. On failure out keeps its value, which lets callers hold
// on to a default.
bool ParseInt(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it on success, so an old error
  // would make a good number fail.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || !end) return false;
  while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t') ++end;
  if (*end) return false;
  out = v;
  return true;
}
bool ParseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // Stricter than ParseInt: the number must end the string, so a trailing blank fails too. Only
  // ERANGE counts as an error from errno.
  if (errno == ERANGE || !end || *end) return false;
  out = v;
  return true;
}
std::string FormatDouble(double v) {
  char buf[40];
  // Seventeen significant digits bring any finite double back unchanged when it is read again. The
  // longest such text, like -1.7976931348623157e+308, is 24 characters, well inside the buffer.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
}  // namespace

// The lock covers only the lookup, so the caller must see to it that the set outlives its use of
// the returned pointer.
vozDataSet* vozDataSet::FindBySelectionId(uint64_t id) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(id);
  return it == Registry().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- vozDataSet

vozDataSet::vozDataSet(vozManager* manager, const char16_t* dataPath)
    : manager_(manager), dataPath_(dataPath ? dataPath : u""), selectionId_(g_nextSelectionId.fetch_add(1)) {
  while (dataPath_.size() > 1 && (dataPath_.back() == u'/' || dataPath_.back() == u'\\')) dataPath_.pop_back();
  // Made with a null display, so the record takes its owner from this set's manager. manager_ is
  // already set here, because the initialiser list has run.
  internal_ = std::make_unique<gmxiDataSet>(nullptr, this);
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry()[selectionId_] = this;
  }
  // The result is dropped on purpose of the flow: a folder without voz.xml just leaves the
  // defaults, and a malformed file leaves its error in the status.
  Load();
}

vozDataSet::~vozDataSet() {
  // Saving comes first, while every field is still intact. A set that was changed but never
  // activated is not written.
  if (dirty_ && active_) Save();
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(selectionId_);
  }
  // Views may outlive the set; clearing their pointer keeps GetDataSet from handing out a dead
  // set. ViewsOf returns a copy, so the view lock is not held during the loop.
  for (vozDataView* v : vozDataView::ViewsOf(this)) v->ForgetDataSet();
  ClearLabels();
  if (connection_) connection_->Release();
  if (overlayList_) overlayList_->Release();
}

// Counts the halvings of n / 2 down to zero. An image tile of 256 gives 128 and so 8 bits: engine
// level 8 is grid level 0. With a tile size of 31, an image gives 15 and 4 bits, while elevation
// has 32 samples, giving 16 and 5 bits.
int vozDataSet::GetTileLogSize() const {
  const int n = dataType_ == 1 ? tileSize_ + 1 : tileSize_;
  int half = n / 2, bits = 0;
  while (half > 0) {
    ++bits;
    half >>= 1;
  }
  return bits;
}

int vozDataSet::GetTileBytes() const {
  // Elevation tiles have one more sample per side than the tile size: size 150 gives 151 * 151
  // samples, 45602 bytes in format 6 and 91204 otherwise. Feature types 2 to 5 have no fixed
  // buffer and fall through to 0.
  if (dataType_ == 1) return (tileSize_ + 1) * (tileSize_ + 1) * (dataFormat_ == 6 ? 2 : 4);
  if (dataType_ == 0 || dataType_ == 6) return tileSize_ * tileSize_ * 4;
  return 0;
}

void vozDataSet::SetExtent(double south, double north, double west, double east, double low, double high) {
  const double v[6] = {south, north, west, east, low, high};
  // One lock spans all six values, so a reader on another thread never gets a mix of the old and
  // the new extent.
  std::lock_guard<std::mutex> hold(extentMutex_);
  for (int i = 0; i < 6; ++i) {
    // Writing back equal values does not cause a save. A NaN always counts as a change, because it
    // differs from itself.
    if (extent_[i] != v[i]) dirty_ = true;
    extent_[i] = v[i];
  }
}
void vozDataSet::GetExtent(double* south, double* north, double* west, double* east, double* low,
                           double* high) const {
  double* out[6] = {south, north, west, east, low, high};
  std::lock_guard<std::mutex> hold(extentMutex_);
  for (int i = 0; i < 6; ++i)
    if (out[i]) *out[i] = extent_[i];
}
void vozDataSet::GetExtent(double values[6]) const {
  std::lock_guard<std::mutex> hold(extentMutex_);
  for (int i = 0; i < 6; ++i) values[i] = extent_[i];
}

void vozDataSet::SetLevelLimits(int16_t minLevel, int16_t maxLevel) {
  Touch(minLimit_, minLevel);
  Touch(maxLimit_, maxLevel);
}
void vozDataSet::GetLevelLimits(int16_t* minLevel, int16_t* maxLevel) const {
  if (minLevel) *minLevel = minLimit_;
  if (maxLevel) *maxLevel = maxLimit_;
}

int vozDataSet::GetFaceDepth(int face) {
  if (face < 0 || face >= 6) return 0;
  // Tiles already on disk can raise the depth, so the folder has to be scanned before the value is
  // read.
  ScanFolderOnce();
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  return faceDepth_[size_t(face)];
}
void vozDataSet::SetFaceDepth(int face, int depth) {
  if (face < 0 || face >= 6) return;
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  if (faceDepth_[size_t(face)] != depth) dirty_ = true;
  faceDepth_[size_t(face)] = depth;
}

bool vozDataSet::GetHasLabels(bool definitionsOnly) const {
  // The two answers are independent: this one looks at the label records held in memory, the other
  // at the flag kept in voz.xml.
  if (definitionsOnly) return !labels_.empty();
  return hasLabels_;
}

void vozDataSet::SetConnection(IUnknown* connection) {
  // The new reference is taken before the old one is dropped. When the same object is set again,
  // the reverse order could destroy it in between.
  if (connection) connection->AddRef();
  if (connection_) connection_->Release();
  connection_ = connection;
}

void vozDataSet::SetGroundOverlay(const void* block) {
  if (!block) {
    groundOverlay_.clear();
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(block);
  // Copies exactly kGroundOverlaySize bytes, so the block must be at least that long; the caller
  // may free it afterwards.
  groundOverlay_.assign(p, p + kGroundOverlaySize);
}
void vozDataSet::SetGroundOverlayList(IUnknown* list) {
  if (list) list->AddRef();
  if (overlayList_) overlayList_->Release();
  overlayList_ = list;
}
void vozDataSet::SetVideoOverlayState(const void* state) {
  if (!state) {
    videoState_.clear();
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(state);
  videoState_.assign(p, p + kVideoStateSize);
  // No video decoding here: the state is kept and the error says so.
  videoError_ = 1;
}
bool vozDataSet::GetVideoOverlayState(void* state) const {
  if (!state || videoState_.empty()) return false;
  // The buffer must hold kVideoStateSize bytes, the length SetVideoOverlayState stored. When no
  // state is kept the buffer is left untouched.
  std::memcpy(state, videoState_.data(), videoState_.size());
  return true;
}
void vozDataSet::GetVideoProperties(void* properties) const {
  if (properties) std::memset(properties, 0, kVideoPropertiesSize);
}
const char16_t* vozDataSet::GetVideoErrorMessage(int code) {
  switch (code) {
    case 1: return u"Video decoding is not supported on this platform.";
    case 2: return u"VideoLayer is missing frames.";
    case 3: return u"Uknown error occured while creating RevAvuze layer.";
    default: return nullptr;
  }
}

void vozDataSet::ClearLabels() {
  // The set owns its labels, and deleting one also releases its evaluator. Pointers taken earlier
  // through GetLabels are dead after this.
  for (vozLabel* l : labels_) delete l;
  labels_.clear();
}
void vozDataSet::AddLabel(vozLabel* label) {
  if (label) labels_.push_back(label);
}
bool vozDataSet::LoadLabelDefinitions() {
  std::vector<uint8_t> bytes;
  return orbicon::ReadWholeFile(orbicon::PathToUtf8((dataPath_ + u"/labels.dat").c_str()), bytes, 1u << 24);
}

void vozDataSet::SetDataPath(const char16_t* path, bool reload) {
  dataPath_ = path ? path : u"";
  while (dataPath_.size() > 1 && (dataPath_.back() == u'/' || dataPath_.back() == u'\\')) dataPath_.pop_back();
  // The nodes describe the old folder. Dropping them also clears the scan flag, so the next lookup
  // reads the new folder; without reload the settings stay as they are.
  ClearMQT();
  if (reload) Load();
}

void vozDataSet::Activate() {
  // The set counts as active even if the save below fails. Only a successful save clears dirty_,
  // so a changed set gets another try in the destructor.
  active_ = true;
  internal_->Activate();
  Save();
}

// ---- voz.xml

std::string vozDataSet::XmlText() const {
  using orbicon::xml::Escape;
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vozDataSet formatVersion=\"1\">\n";
  // Values are escaped but element names are not, so names must be plain literals. Load looks the
  // elements up by these same names, and the two must be changed together.
  auto el = [&](const char* name, const std::string& value) {
    x += "  <";
    x += name;
    x += ">" + Escape(value) + "</";
    x += name;
    x += ">\n";
  };
  el("DataType", std::to_string(dataType_));
  el("Name", Utf16ToUtf8(name_.c_str()));
  el("CacheID", Utf16ToUtf8(cacheId_.c_str()));
  el("TileSize", std::to_string(tileSize_));
  el("DataFormat", std::to_string(dataFormat_));
  el("CompressionType", std::to_string(compressionType_));
  el("CompressionQuality", std::to_string(compressionQuality_));
  el("Version", std::to_string(version_));
  double extent[6];
  // Taken through the locking getter, so the six numbers written belong to one extent even if
  // another thread is setting it.
  GetExtent(extent);
  x += "  <Extent south=\"" + FormatDouble(extent[0]) + "\" north=\"" + FormatDouble(extent[1]) + "\" west=\"" +
       FormatDouble(extent[2]) + "\" east=\"" + FormatDouble(extent[3]) + "\" low=\"" + FormatDouble(extent[4]) +
       "\" high=\"" + FormatDouble(extent[5]) + "\"/>\n";
  x += "  <Levels min=\"" + std::to_string(minLimit_) + "\" max=\"" + std::to_string(maxLimit_) + "\" maxLevel=\"" +
       std::to_string(maxLevel_) + "\" cut=\"" + std::to_string(cutLevel_) + "\"/>\n";
  el("Draped", draped_ ? "1" : "0");
  el("HasLabels", hasLabels_ ? "1" : "0");
  el("TextureMode", std::to_string(textureMode_));
  el("HasAlpha", hasAlpha_ ? "1" : "0");
  el("FullyCached", fullyCached_ ? "1" : "0");
  el("IsOpenGL", isOpenGL_ ? "1" : "0");
  el("IsGraphics", isGraphics_ ? "1" : "0");
  el("SymbolTableSize", std::to_string(symbolTableSize_));
  el("TextureTableSize", std::to_string(textureTableSize_));
  std::string depths;
  // Gives six numbers parted by single blanks, such as "3 2 0 0 0 1", which Load reads back in the
  // same face order.
  for (int i = 0; i < 6; ++i) depths += (i ? " " : "") + std::to_string(faceDepth_[size_t(i)]);
  el("FaceDepth", depths);
  x += "</vozDataSet>\n";
  return x;
}

bool vozDataSet::Save() {
  if (dataPath_.empty()) return false;
  const std::string folder = orbicon::PathToUtf8(dataPath_.c_str());
  struct stat st;
  // The folder is never created here. A missing one returns false without setting an error, unlike
  // a failed write, which sets code 3.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string text = XmlText();
  if (!orbicon::WriteFileAtomically(folder + "/voz.xml", text.data(), text.size())) {
    SetError(3, "vozDataSet: voz.xml could not be written");
    return false;
  }
  // Reached only after the write succeeded; after a failure the flag stays as it was.
  dirty_ = false;
  return true;
}

// Undoes a partly applied voz.xml, since Load stores values while it parses. These values must
// match the member initialisers in the header, and a setting newly read by Load must be added here
// too.
void vozDataSet::ResetSettings() {
  dataType_ = 0;
  name_ = String();
  cacheId_ = String();
  tileSize_ = 256;
  dataFormat_ = 0;
  compressionType_ = 0;
  compressionQuality_ = 75;
  version_ = 5;
  const double defaults[6] = {-90, 90, -180, 180, 0, 0};
  for (int i = 0; i < 6; ++i) extent_[i] = defaults[i];
  minLimit_ = 0;
  maxLimit_ = 31;
  maxLevel_ = -1;
  cutLevel_ = 0;
  draped_ = hasLabels_ = fullyCached_ = isOpenGL_ = isGraphics_ = hasAlpha_ = false;
  textureMode_ = symbolTableSize_ = textureTableSize_ = 0;
  faceDepth_.fill(0);
}

bool vozDataSet::Load() {
  if (dataPath_.empty()) return false;
  std::vector<uint8_t> bytes;
  // A missing or unreadable file is no error for the status: the fields simply keep their present
  // values.
  if (!orbicon::ReadWholeFile(orbicon::PathToUtf8(dataPath_.c_str()) + "/voz.xml", bytes, 1u << 20)) return false;
  std::string error;
  auto root = orbicon::xml::Parse(std::string(bytes.begin(), bytes.end()), &error);
  if (!root || root->name != "vozDataSet") {
    SetError(2, ("vozDataSet: malformed voz.xml: " + (root ? std::string("wrong root") : error)).c_str());
    return false;
  }
  bool ok = true;
  // A missing element keeps the field. A bad number clears ok but lets parsing go on, because the
  // check at the end resets everything at once.
  auto intOf = [&](const char* name, auto& field) {
    const orbicon::xml::Element* e = root->Child(name);
    if (!e) return;
    long long v = 0;
    if (!ParseInt(e->text, v)) {
      ok = false;
      return;
    }
    field = static_cast<std::remove_reference_t<decltype(field)>>(v);
  };
  auto boolOf = [&](const char* name, bool& field) {
    // Starting from the current value makes a missing element keep it. Any number other than 0
    // reads as true.
    int v = field ? 1 : 0;
    intOf(name, v);
    field = v != 0;
  };
  intOf("DataType", dataType_);
  if (const auto* e = root->Child("Name")) name_ = String(Utf8ToUtf16(e->text));
  if (const auto* e = root->Child("CacheID")) cacheId_ = String(Utf8ToUtf16(e->text));
  intOf("TileSize", tileSize_);
  intOf("DataFormat", dataFormat_);
  intOf("CompressionType", compressionType_);
  intOf("CompressionQuality", compressionQuality_);
  intOf("Version", version_);
  if (const auto* e = root->Child("Extent")) {
    const char* keys[6] = {"south", "north", "west", "east", "low", "high"};
    for (int i = 0; i < 6; ++i) {
      const std::string* a = e->Attribute(keys[i]);
      // A missing attribute is accepted and keeps its default; only one that is present and
      // unreadable spoils the load.
      if (a && !ParseDouble(*a, extent_[i])) ok = false;
    }
  }
  if (const auto* e = root->Child("Levels")) {
    long long v = 0;
    // ParseInt stands before "&& ok" so that it runs even after an earlier failure. A failed parse
    // stores whatever v held before, which does no harm because ResetSettings then wipes it.
    if (const std::string* a = e->Attribute("min")) ok = ParseInt(*a, v) && ok, minLimit_ = int16_t(v);
    if (const std::string* a = e->Attribute("max")) ok = ParseInt(*a, v) && ok, maxLimit_ = int16_t(v);
    if (const std::string* a = e->Attribute("maxLevel")) ok = ParseInt(*a, v) && ok, maxLevel_ = int(v);
    if (const std::string* a = e->Attribute("cut")) ok = ParseInt(*a, v) && ok, cutLevel_ = int(v);
  }
  boolOf("Draped", draped_);
  boolOf("HasLabels", hasLabels_);
  intOf("TextureMode", textureMode_);
  boolOf("HasAlpha", hasAlpha_);
  boolOf("FullyCached", fullyCached_);
  boolOf("IsOpenGL", isOpenGL_);
  boolOf("IsGraphics", isGraphics_);
  intOf("SymbolTableSize", symbolTableSize_);
  intOf("TextureTableSize", textureTableSize_);
  if (const auto* e = root->Child("FaceDepth")) {
    const char* p = e->text.c_str();
    // Exactly six numbers are needed, though text after the sixth is ignored. With "3 2 1" the
    // fourth strtol finds no digits and leaves end at p, so the file is rejected.
    for (int i = 0; i < 6 && ok; ++i) {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p) ok = false;
      faceDepth_[size_t(i)] = int(v);
      p = end;
    }
  }
  // The upper bound keeps GetTileBytes within an int: 8192 * 8192 * 4 is 268435456, whereas a side
  // of 32768 would need 2^32 bytes.
  if (tileSize_ < 0 || tileSize_ > 8192) ok = false;
  if (!ok) {
    ResetSettings();
    SetError(2, "vozDataSet: malformed voz.xml: bad value");
    return false;
  }
  active_ = true;  // an existing cache was prepared before
  // Cleared so that the destructor leaves the file alone unless a setter changes something later.
  dirty_ = false;
  return true;
}

bool vozDataSet::ValidOldVersion(const char* folder, int minVersion, int* version) {
  // Set first, so that every failure below reports -1. A file that is readable but too old still
  // gives its number: version 5 against a minimum of 6 returns false with 5 in *version.
  if (version) *version = -1;
  if (!folder) return false;
  std::vector<uint8_t> bytes;
  std::string path = folder;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (!orbicon::ReadWholeFile(path + "/voz.xml", bytes, 1u << 20)) return false;
  auto root = orbicon::xml::Parse(std::string(bytes.begin(), bytes.end()), nullptr);
  if (!root || root->name != "vozDataSet") return false;
  long long v = 0;
  const auto* e = root->Child("Version");
  if (!e || !ParseInt(e->text, v)) return false;
  if (version) *version = int(v);
  return v >= minVersion;
}

// ---- the quadtree

vozDataSet::MQTNode* vozDataSet::Descend(int face, int gridLevel, int row, int col, bool create) {
  // Callers hold nodeMutex_. The limit of 30 matches the one in FindMQTNode, where 1 << 30 still
  // fits in an int.
  if (face < 0 || face >= 6 || gridLevel < 0 || gridLevel > 30) return nullptr;
  auto& root = roots_[size_t(face)];
  if (!root) {
    if (!create) return nullptr;
    root = std::make_unique<MQTNode>();
  }
  MQTNode* node = root.get();
  for (int l = 1; l <= gridLevel; ++l) {
    const int shift = gridLevel - l;
    // Each step takes one bit of row and column, highest first, with the row bit as the upper half
    // of the child index. For grid level 2, row 2, column 1 the path is child 2, then child 1.
    // Nodes created on the way stay marked as not existing.
    const int q = (((row >> shift) & 1) << 1) | ((col >> shift) & 1);
    if (!node->child[q]) {
      if (!create) return nullptr;
      node->child[q] = std::make_unique<MQTNode>();
    }
    node = node->child[q].get();
  }
  return node;
}

void vozDataSet::AddMQTNode(int face, int level, int row, int col) {
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  // Levels above the tree's top are clamped to grid level 0. The tile log size is applied at this
  // moment, so data type and tile size must be settled before nodes are added; nodes already
  // stored are not moved when either changes.
  const int gl = std::max(0, level - GetTileLogSize());
  MQTNode* node = Descend(face, gl, row, col, true);
  if (!node) return;
  node->exists = true;
  // The depth is only ever raised here. With 256-sample image tiles, level 10 is grid level 2 and
  // gives a depth of 3. The face is known to be valid, as Descend would have returned null
  // otherwise.
  if (gl + 1 > faceDepth_[size_t(face)]) faceDepth_[size_t(face)] = gl + 1;
}

void vozDataSet::SetVirtualTileAsEmpty(int face, int level, int row, int col) {
  // The mutex is recursive, so AddMQTNode can lock it again; holding it across both steps keeps
  // another thread from seeing the node without its empty mark.
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  AddMQTNode(face, level, row, col);
  if (MQTNode* node = Descend(face, std::max(0, level - GetTileLogSize()), row, col, false)) node->virtualEmpty = true;
}

bool vozDataSet::IsVirtuallyEmpty(int face, int level, int row, int col) {
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  MQTNode* node = Descend(face, std::max(0, level - GetTileLogSize()), row, col, false);
  // Looks at this exact node only: an empty ancestor does not count, and the folder is not scanned
  // first.
  return node && node->virtualEmpty;
}

bool vozDataSet::FindMQTNode(int face, int level, int row, int col, int* outLevel, int* outRow, int* outCol, bool) {
  ScanFolderOnce();
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  // The outputs are set to -1 before any check, so each false return leaves them in that state.
  if (outLevel) *outLevel = -1;
  if (outRow) *outRow = -1;
  if (outCol) *outCol = -1;
  if (face < 0 || face >= 6 || !roots_[size_t(face)]) return false;
  const int s = GetTileLogSize();
  const int gl = std::min(30, std::max(0, level - s));
  // Rows and columns run from 0 to 2^gl - 1, for example 0 to 3 at grid level 2. Without this
  // check the walk would ignore the excess high bits and match some other tile.
  const int maxIndex = (1 << gl) - 1;
  if (row < 0 || col < 0 || row > maxIndex || col > maxIndex) return false;
  MQTNode* node = roots_[size_t(face)].get();
  int found = node->exists ? 0 : -1;
  for (int l = 1; l <= gl; ++l) {
    const int shift = gl - l;
    const int q = (((row >> shift) & 1) << 1) | ((col >> shift) & 1);
    node = node->child[q].get();
    if (!node) break;
    // Nodes that only lead to deeper ones are passed over, so found stays at the last level that
    // really exists, and at -1 when there is none.
    if (node->exists) found = l;
  }
  if (found < 0) return false;
  if (outLevel) *outLevel = found + s;
  // Dropping one bit per level climbs to the ancestor. With s = 8, level 11, row 5, column 6 and
  // the deepest node at grid level 1, the result is level 9, row 1, column 1.
  if (outRow) *outRow = row >> (gl - found);
  if (outCol) *outCol = col >> (gl - found);
  return true;
}

void vozDataSet::ClearMQT() {
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  for (auto& r : roots_) r.reset();
  // Makes the next FindMQTNode or GetFaceDepth read the folder again.
  scanned_ = false;
}

// Counts what the tree holds now, without starting a scan. Nodes that merely link to deeper ones
// are left out.
int vozDataSet::CountMQTNodes() {
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  int count = 0;
  std::vector<MQTNode*> stack;
  for (auto& r : roots_)
    if (r) stack.push_back(r.get());
  while (!stack.empty()) {
    MQTNode* n = stack.back();
    stack.pop_back();
    if (n->exists) ++count;
    for (auto& c : n->child)
      if (c) stack.push_back(c.get());
  }
  return count;
}

// Rebuilds the node tree from the tile files of the folder, once.
void vozDataSet::ScanFolderOnce() {
  {
    std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
    if (scanned_) return;
    // Set before the work so that the scan runs once. The lock is then released, so slow folder
    // reading does not block other node calls; they work with the tree as filled so far.
    scanned_ = true;
  }
  if (dataPath_.empty()) return;
  const std::string base = orbicon::PathToUtf8(dataPath_.c_str());
  // Collects entries made of the prefix and a number and nothing else, which also skips "." and
  // ".."; "C000f.tmp" fails because parsing stops at the dot. A folder that cannot be opened gives
  // an empty list.
  auto list = [](const std::string& dir, char prefix, std::vector<std::pair<std::string, long>>& out, int base16) {
    out.clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != prefix || !e->d_name[1]) continue;
      char* end = nullptr;
      const long v = std::strtol(e->d_name + 1, &end, base16);
      if (end && *end == 0 && v >= 0) out.emplace_back(e->d_name, v);
    }
    ::closedir(d);
  };
  // Three separate vectors are needed, since each outer one is still being walked while the inner
  // ones are refilled.
  std::vector<std::pair<std::string, long>> levels, rows, cols;
  for (int face = 0; face < 6; ++face) {
    // Levels are decimal, rows and columns hexadecimal: T0/L12/R000a/C000f is face 0, level 12,
    // row 10, column 15.
    const std::string faceDir = base + "/T" + std::to_string(face);
    list(faceDir, 'L', levels, 10);
    for (const auto& [ln, level] : levels) {
      list(faceDir + "/" + ln, 'R', rows, 16);
      for (const auto& [rn, row] : rows) {
        list(faceDir + "/" + ln + "/" + rn, 'C', cols, 16);
        for (const auto& [cn, col] : cols) {
          (void)cn;
          AddMQTNode(face, int(level), int(row), int(col));
        }
      }
    }
  }
}

void vozDataSet::SetNodeQueued(Tile* node, bool queued) {
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  ownerNodeState_[node].first = queued;
}
void vozDataSet::SetNodeLoaded(Tile* node, bool loaded) {
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  ownerNodeState_[node].second = loaded;
  // A loaded tile is proof that its node exists. Clearing the loaded state later does not take the
  // node out of the tree.
  if (loaded && node) AddMQTNode(node->GetFace(), node->GetLevel(), node->GetRow(), node->GetCol());
}
bool vozDataSet::IsNodeQueued(Tile* node) const {
  std::lock_guard<std::recursive_mutex> lock(nodeMutex_);
  auto it = ownerNodeState_.find(node);
  return it != ownerNodeState_.end() && it->second.first;
}

// ---- per-feature state

void vozDataSet::SetFeatureTransformation(LONG id, const double offset[3], const double scale[3],
                                          const double rot[3]) {
  // Creates an identity transform on first use. A null array leaves its part unchanged, yet even a
  // call with three nulls makes the id known to GetFeatureTransformation.
  vozFeatureTransform& t = transforms_[id];
  for (int i = 0; i < 3; ++i) {
    if (offset) t.offset[i] = offset[i];
    if (scale) t.scale[i] = scale[i];
    if (rot) t.rotation[i] = rot[i];
  }
}
bool vozDataSet::GetFeatureTransformation(LONG id, double offset[3], double scale[3], double rot[3]) const {
  auto it = transforms_.find(id);
  // An unknown id still fills the outputs, with zero offset and rotation and unit scale; only the
  // return value tells the two cases apart.
  const vozFeatureTransform t = it == transforms_.end() ? vozFeatureTransform{} : it->second;
  for (int i = 0; i < 3; ++i) {
    if (offset) offset[i] = t.offset[i];
    if (scale) scale[i] = t.scale[i];
    if (rot) rot[i] = t.rotation[i];
  }
  return it != transforms_.end();
}
void vozDataSet::SetFeatureVisibility(LONG id, bool visible, int32_t value) { visibility_[id] = {visible, value}; }
void vozDataSet::GetFeatureVisibility(LONG id, bool* visible, int32_t* value) const {
  auto it = visibility_.find(id);
  if (visible) *visible = it == visibility_.end() ? true : it->second.first;
  if (value) *value = it == visibility_.end() ? -1 : it->second.second;
}

bool vozDataSet::CalculateScaleFromDistance(double distance, double* scale) const {
  // Written as a negated comparison so that NaN is refused along with zero and negative distances.
  // A distance of 50 km gives 50 * 100000 / 25 = 200000.
  if (!scale || !(distance > 0)) return false;
  // A 96 dpi screen one globe radius wide at 45 degrees of view: the scale
  // grows linearly with the distance (km to cm on the screen).
  *scale = distance * 100000.0 / 25.0;
  return true;
}

namespace {
std::atomic<bool> g_platformDirectDraw{true};
}
bool vozDataSet::GetPlatformSupportsDirectDraw(IUnknown*) { return g_platformDirectDraw.load(); }
void vozDataSet::SetPlatformSupportsDirectDrawForTests(bool supported) { g_platformDirectDraw.store(supported); }

// ---------------------------------------------------------------- gmxiDataSet

namespace {
// The live records and the display that owns each.
std::mutex& LiveRecordMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<const gmxiDataSet*, const void*>& LiveRecords() {
  // Allocated and never freed, so records destroyed during program exit can still remove
  // themselves from the map.
  static auto* records = new std::unordered_map<const gmxiDataSet*, const void*>();
  return *records;
}
}  // namespace

gmxiDataSet::gmxiDataSet(void* display, vozDataSet* dataSet) : display_(display), dataSet_(dataSet) {
  const void* owner = display;
  // Only the table entry gets the manager's display; display_ itself stays null. The owner is
  // worked out before the lock is taken.
  if (owner == nullptr && dataSet != nullptr && dataSet->GetManager() != nullptr)
    owner = dataSet->GetManager()->GetSkyvane();
  std::lock_guard<std::mutex> lock(LiveRecordMutex());
  LiveRecords()[this] = owner;
}

gmxiDataSet::~gmxiDataSet() {
  std::lock_guard<std::mutex> lock(LiveRecordMutex());
  LiveRecords().erase(this);
}

gmxiDataSet* gmxiDataSet::FindLive(const void* display, uint32_t low, uint32_t high) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. Low
  // 0x00001000 and high 0x00007F12 give 0x7F1200001000.
  const uint64_t address = (uint64_t(high) << 32) | low;
  if (display == nullptr || address == 0) return nullptr;
  // Compared as a number: the pair is looked up, never dereferenced.
  const auto* key = reinterpret_cast<const gmxiDataSet*>(static_cast<uintptr_t>(address));
  std::lock_guard<std::mutex> lock(LiveRecordMutex());
  // A match proves that the record is live, and its destructor needs this same lock, so reading
  // its fields below is valid until the function returns.
  const auto it = LiveRecords().find(key);
  if (it == LiveRecords().end()) return nullptr;
  // A record made before its engine data set's manager knew its display
  // belongs to that display as well.
  const void* owner = it->second;
  if (owner == nullptr && it->first->dataSet_ != nullptr && it->first->dataSet_->GetManager() != nullptr)
    owner = it->first->dataSet_->GetManager()->GetSkyvane();
  // display is not null here, so a record whose owner is still unknown can never match.
  return owner == display ? const_cast<gmxiDataSet*>(it->first) : nullptr;
}

void gmxiDataSet::SetEffectiveTileRange(int face, int firstRow, int firstCol, int lastRow, int lastCol) {
  if (face < 0 || face >= 6) return;
  ranges_[size_t(face)] = {true, firstRow, firstCol, lastRow, lastCol};
}
bool gmxiDataSet::GetEffectiveTileRange(int face, int* r0, int* c0, int* r1, int* c1) const {
  // The outputs are left untouched when the face is out of range or has no range yet.
  if (face < 0 || face >= 6 || !ranges_[size_t(face)].set) return false;
  const Range& r = ranges_[size_t(face)];
  if (r0) *r0 = r.r0;
  if (c0) *c0 = r.c0;
  if (r1) *r1 = r.r1;
  if (c1) *c1 = r.c1;
  return true;
}

// ---------------------------------------------------------------- vozDataView

namespace {
std::mutex& LiveViewsMutex() {
  static std::mutex m;
  return m;
}
std::set<vozDataView*>& LiveViews() {
  static std::set<vozDataView*> views;
  return views;
}
}  // namespace

vozDataView::vozDataView(vozDataSet* dataSet, vozGlobe* globe)
    : dataSet_(dataSet), globe_(globe), kind_(dataSet ? dataSet->GetDataType() : 0) {
  {
    // The inner block drops the lock before the globe is called. The mutex is not recursive, so a
    // globe that called ViewsOf under it would deadlock.
    std::lock_guard<std::mutex> lock(LiveViewsMutex());
    LiveViews().insert(this);
  }
  if (globe_) globe_->AddDataView(this);
}
vozDataView::~vozDataView() {
  {
    std::lock_guard<std::mutex> lock(LiveViewsMutex());
    LiveViews().erase(this);
  }
  // Null when the globe went first and called ForgetGlobe.
  if (globe_) globe_->RemoveDataView(this);
}
std::vector<vozDataView*> vozDataView::ViewsOf(const vozDataSet* dataSet) {
  std::lock_guard<std::mutex> lock(LiveViewsMutex());
  std::vector<vozDataView*> out;
  for (vozDataView* v : LiveViews())
    if (v->dataSet_ == dataSet) out.push_back(v);
  return out;
}

// The values are split by type, not by position: d lands in thresholds_[2], while c and e go to
// the integer array. GetDistanceThresholds gives back only the near and far distances.
void vozDataView::SetDistanceThresholds(double nearD, double farD, double a, double b, int c, double d, int e) {
  near_ = nearD;
  far_ = farD;
  thresholds_[0] = a;
  thresholds_[1] = b;
  thresholds_[2] = d;
  thresholdInts_[0] = c;
  thresholdInts_[1] = e;
}
void vozDataView::GetDistanceThresholds(double* nearD, double* farD) const {
  if (nearD) *nearD = near_;
  if (farD) *farD = far_;
}
