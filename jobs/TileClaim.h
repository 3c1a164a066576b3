#pragma once
// The claim of one tile file while it is written: a tile appears under its
// name only complete, and two generators (threads or processes) never write
// the same tile.
//
// The claim is a file beside the tile (the tile's name + ".claim"), created
// exclusively and held with an exclusive lock while the tile is written into
// it. Committing links it onto the tile's name, which never replaces an
// existing file, then removes the claim. A claim whose lock is free was left
// by a holder that died: it is taken over and written afresh. Abandoning
// (or destroying an uncommitted claim) removes the claim, so a failed write
// leaves neither file.
#include <cstddef>
#include <string>

#include "platform/com/ComTypes.h"

class TileClaim {
 public:
  TileClaim() = default;
  TileClaim(const TileClaim&) = delete;
  TileClaim& operator=(const TileClaim&) = delete;
  ~TileClaim();

  static constexpr const char* kSuffix = ".claim";

  // S_OK: the tile is claimed and its claim file is open for writing;
  // S_FALSE: the tile file exists already (nothing claimed); E_PENDING:
  // another live holder writes it; E_FAIL: the claim cannot be made.
  HRESULT Claim(const std::string& tilePath);
  bool Claimed() const { return fd_ >= 0; }
  // The claim file's descriptor (-1 when nothing is claimed).
  int Descriptor() const { return fd_; }

  // Appends bytes to the claim file; false on any short write.
  bool Write(const void* bytes, size_t size);
  // Puts the written file under the tile's name. S_OK; S_FALSE when another
  // file took the name meanwhile (the claim is dropped, that file kept);
  // E_FAIL when the file cannot be linked (the claim is dropped).
  HRESULT Commit();
  // Drops the claim and its file.
  void Abandon();

  const std::string& TilePath() const { return tilePath_; }
  std::string ClaimPath() const { return tilePath_ + kSuffix; }

 private:
  int fd_ = -1;
  std::string tilePath_;
};
