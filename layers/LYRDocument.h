#pragma once
// CLYRDocument: writes a layer file (".lyr"), a compound file holding one
// persisted layer in the stream "Layer" and, for layers that ask for them,
// two thumbnail pictures in "LayerSmallImage" and "LayerLargeImage". Each
// stream is committed to the file right after it is written, so a failure
// later leaves the streams before it in the file.
#include "layers/SwitchDir.h"
#include "platform/com/ComTypes.h"
#include "platform/com/Storage.h"

class CLYRDocument {
 public:
  // The product release value the layer is persisted for.
  static constexpr LONG kSaveVersion = 370;
  // The thumbnails' image resources.
  static constexpr UINT kSmallImageId = 101;
  static constexpr UINT kLargeImageId = 102;

  CLYRDocument();
  virtual ~CLYRDocument();
  CLYRDocument(const CLYRDocument&) = delete;
  CLYRDocument& operator=(const CLYRDocument&) = delete;

  // Writes layer into a new file at path (replacing one there). S_OK for a
  // complete file; the creation's error when the file cannot be made; the
  // "Layer" stream's creation error (the file is reverted); E_FAIL when the
  // layer or a picture cannot be written or committed (the file is reverted
  // to its last commit). Missing thumbnail images are no error.
  HRESULT WriteLayerFile(const WCHAR* path, IUnknown* layer);

 private:
  BSTR m_path = nullptr;
  bool m_open = false;
  IStorage* m_storage = nullptr;
  CSwitchDir m_folder;
  LONG m_saveVersion = kSaveVersion;
};

// Deletes the file at path, then writes layer into a new layer file there
// (its result is the write's).
HRESULT SaveLayerToLyrFile(IUnknown* layer, const WCHAR* path);
// Loads the layer of a layer file (its stream "Layer") with the current
// folder switched to the file's folder, so that relative data paths in it
// resolve. The open's or load's failure code (E_FAIL when the stream holds
// no layer); *layer null then.
struct ILayer;
HRESULT ReadLayerFile(const WCHAR* path, ILayer** layer);
