#pragma once
// The scene layer package writer: every resource of a cook becomes a path
// below the work folder (the output folder's "spkScratch", or the output
// folder itself for building layers). JSON documents, geometry, attribute
// buffers and compressed texture variants are gzip-compressed. With a
// package writer each entry goes into the package under its path relative
// to the work folder; without one the same tree is written as files
// (node pages included, as nodepages\N.json.gz).
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "i3s/SceneLayerWriter.h"
#include "platform/plinthos/FileSystemPath.h"
#include "platform/tessaron/utl_slpk_writer.h"

struct IMemoryBlobStream;

namespace i3s {

// gzip of size bytes into a new memory blob (*out, the caller's reference).
HRESULT GzipToBlob(const uint8_t* data, uint32_t size, IMemoryBlobStream** out);
// The gunzipped bytes of in, in a new memory blob; E_FAIL for input that is
// not whole gzip or that would grow beyond the decompressor's limit.
HRESULT GunzipToBlob(IMemoryBlobStream* in, IMemoryBlobStream** out);
bool WideToUtf8(const char16_t* text, uint32_t length, std::string& out);
// The 8-bit form of a path: UTF-8 (entry names are UTF-8).
std::string WideToNarrow(String text);

class i3s2Spk : public i3s2cache {
 public:
  i3s2Spk();
  ~i3s2Spk() override;

  int Init(const char16_t* outputPath, std::shared_ptr<i3slib::utl::Slpk_writer> writer, bool direct);
  HRESULT WriteEntry(String path, const uint8_t* data, uint32_t size, bool alsoFile);

  HRESULT WriteNodeResource(const char16_t* nodeId, const uint8_t* data, uint64_t size, int* geometryKind,
                            uint64_t* written, bool storeFlag) override;
  bool ReadNodeResource(const char16_t* nodeId, uint8_t* buffer, uint64_t* size) override;
  bool DeleteStore() override;
  HRESULT ResetStagingBuffer(const char16_t* path, uint64_t sizeHint, uint32_t size) override;
  HRESULT WriteAttributes(IUnknown* source, BSTR fieldName, int fieldIndex, IOIDList* ids, const char16_t* nodeId,
                          const char16_t* attributeKey, void* ignored, uint8_t** buffer, uint32_t* size, bool* oid64,
                          bool write) override;
  HRESULT WriteStatistics(IUnknown* layer, IPropertySet* ignored, const char16_t* fieldName, int fieldIndex,
                          const char16_t* key, const std::vector<String>* options, IJSONObject** json,
                          bool write) override;
  HRESULT Clone(MLT::MLT_DataReadWriter** out) override;
  HRESULT GetJSONFromFile(String path, IJSONObject* target) override;
  bool WriteNodePage(std::string path, BSTR json) override;
  bool SetLogSink(ServerMsgMgr* sink) override;
  bool LogMessage(const char16_t* source, const char16_t* text, int level) override;
  HRESULT BuildStatisticsJson(IUnknown* layer, StringQuad field, const std::vector<String>* ignored,
                              IJSONObject** out) override;

  bool direct = false;
  std::string archivePrefix;
  std::shared_ptr<i3slib::utl::Slpk_writer> packageWriter;
  uint8_t skipScratchFolder = 0;
  FileSystemPath outputPath;
  FileSystemPath workFolder;
  uint8_t countBytes = 0;

 private:
  // What the writer and its clones placed below the work folder, so that
  // DeleteStore removes that and nothing else.
  struct Staged {
    std::mutex mutex;
    bool scratchFolder = false;  // the work folder is the writer's own
    std::set<String, StringLessNoCase> roots;  // first parts below the work folder
  };
  // The path below the work folder (no leading separator), or false when
  // the path is outside it or has an empty, "." or ".." part.
  bool RelativeToWork(const FileSystemPath& path, String& relative) const;
  void NoteStaged(const String& relative);
  // Appends parts to the work folder; without a package writer each folder
  // part is created as it is appended.
  FileSystemPath Build(std::initializer_list<std::u16string_view> parts, bool makeFolders) const;

  std::shared_ptr<Staged> staged = std::make_shared<Staged>();
};

}  // namespace i3s
