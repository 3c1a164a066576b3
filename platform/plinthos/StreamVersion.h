#pragma once
// Document releases of persisted streams. Objects that changed their
// persisted form over the product's releases write the form the reader of
// the stream's release understands: they look up their save version for the
// stream's release (PlinStreamGetSaveVersion), the release coming from the
// object stream's document version (PlinStreamGetDocumentVersion).
//
// The releases and their product release values (what IDocumentVersion of
// the object stream holds; layer files are written for 370):
//
//   release  velmarOrvaneVersion        product value
//   0        velmarOrvaneVersion300     300
//   1        velmarOrvaneVersion310     310
//   2        velmarOrvaneVersion320     320
//   3        velmarOrvaneVersion330     330
//   4        velmarOrvaneVersion350     350
//   5        velmarOrvaneVersion370     370   (current)
//
// A product value between two releases belongs to the older one; one below
// 300 to the first, one above 370 to the current release.
#include <cstddef>

#include "platform/com/ComTypes.h"

enum velmarOrvaneVersion : LONG {
  velmarOrvaneVersion300 = 0,
  velmarOrvaneVersion310 = 1,
  velmarOrvaneVersion320 = 2,
  velmarOrvaneVersion330 = 3,
  velmarOrvaneVersion350 = 4,
  velmarOrvaneVersion370 = 5,
  velmarOrvaneVersionCurrent = velmarOrvaneVersion370,
};

// Number of releases, and so of entries in a save version table.
inline constexpr size_t kOrvaneVersionCount = 6;
// The product value of the current release.
inline constexpr LONG kCurrentDocumentVersionValue = 370;

// The product release value of a release (a release outside the enumeration
// is clamped to it).
LONG PlinDocumentVersionValue(LONG release);
// The release of a product release value.
velmarOrvaneVersion PlinDocumentRelease(LONG productValue);

// The save version for release from a table with one entry per release from
// the first on (count entries; kOrvaneVersionCount when the table covers
// them all). A release before the first takes the first entry, one past the
// table the last entry. A null table or count 0 gives -1. A table given as
// an array brings its own count.
LONG PlinStreamGetSaveVersion(LONG release, const LONG* table, size_t count);
template <size_t N>
LONG PlinStreamGetSaveVersion(LONG release, const LONG (&table)[N]) {
  return PlinStreamGetSaveVersion(release, table, N);
}

// The document release of stream: through the stream's IDocumentVersion
// (the object stream answers it) when it has one, else the current release.
// A null stream is the current release too.
velmarOrvaneVersion PlinStreamGetDocumentVersion(IStream* stream);
