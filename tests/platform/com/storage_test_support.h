/*
 * Describes a compound file as text lines, one per storage and stream, through two independent
 * readers: OwnManifest walks our interfaces, while OlefileManifest runs a Python script. Stream
 * lines carry size and SHA-256, so tests compare whole files as string lists and a mismatch names
 * the path. Pattern supplies repeatable contents, WriteStream and ReadStream move them through
 * IStorage, and ScratchFolder gives the files a place to live. The two manifests must agree in
 * wording and order, so a format change has to reach both.
 */
#pragma once
// Helpers of the structured storage tests: a scratch folder, small stream
// and file helpers, a SHA-256 for manifests, and the olefile manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/com/ComRuntime.h"
#include "platform/com/Guid.h"
#include "platform/com/Storage.h"
#include "platform/windows/Utf.h"

namespace storage_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline std::u16string U16(const std::string& s) { return nimbrel::win::Utf8ToUtf16(s); }

// Deterministic bytes that differ by seed and position.
inline Bytes Pattern(size_t size, uint32_t seed) {
  // This is a xorshift generator, in which a zero state would stay zero; the + 1 gives seed 0 a
  // nonzero start. Size does not enter the state, so with one seed a shorter pattern is a prefix
  // of a longer one.
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// A file that cannot be opened gives an empty vector, so check the size before indexing.
inline Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The folder must exist already. The data is flushed when `out` is destroyed at return, so the
// file can be read right after the call.
inline void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder per test, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; its result points
    // into `pattern` and is copied into path_ before that string dies.
    std::string pattern = (fs::temp_directory_path() / "storage-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }
  // Names in the folder (to see that no temporary file is left behind).
  std::set<std::string> Names() const {
    // Only the top level is listed, and the set makes the result independent of directory order.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

inline HRESULT WriteStream(IStorage* storage, const std::u16string& name, const Bytes& bytes,
                           DWORD mode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE) {
  // Under a transacted root the data reaches the file only after the root's Commit. With the
  // default mode an existing stream of that name is replaced. Empty input still creates the
  // stream, with length zero.
  IStream* stream = nullptr;
  HRESULT hr = storage->CreateStream(name.c_str(), mode, 0, 0, &stream);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  stream->Release();
  return hr;
}

// The whole stream, or nothing (and the error in *hr).
inline Bytes ReadStream(IStorage* storage, const std::u16string& name, HRESULT* result = nullptr) {
  IStream* stream = nullptr;
  HRESULT hr = storage->OpenStream(name.c_str(), nullptr, STGM_SHARE_EXCLUSIVE | STGM_READ, 0, &stream);
  Bytes out;
  if (SUCCEEDED(hr)) {
    uint8_t chunk[8192];
    ULONG got = 0;
    // The end is a successful read of zero bytes, whether it reports S_OK or S_FALSE, so the count
    // ends the loop. A 9000-byte stream arrives as 8192, 808 and 0.
    while (SUCCEEDED(hr = stream->Read(chunk, sizeof(chunk), &got)) && got > 0)
      out.insert(out.end(), chunk, chunk + got);
    stream->Release();
  }
  if (result) *result = hr;
  return out;
}

// ---------------------------------------------------------------- SHA-256

inline std::string Sha256Hex(const Bytes& data) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  Bytes message = data;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the bit count in eight big-endian
  // bytes. 100 bytes grow to 101, 120 and then 128, two blocks; an empty input makes one block.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const uint8_t* p = &message[block + 4 * i];
      // SHA-256 reads its words big-endian; building them by shifts gives the same result on any
      // host.
      w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The working variables are added to the state instead of replacing it, which chains one
    // block's result into the next.
    const uint32_t add[8] = {a, b, c, d, e, f, g, hh};
    for (int i = 0; i < 8; ++i) h[i] += add[i];
  }
  std::string hex;
  char buf[9];
  for (uint32_t v : h) {
    // Eight digits with leading zeros keep the digest at 64 characters; the ninth byte of `buf` is
    // for the terminator.
    std::snprintf(buf, sizeof(buf), "%08x", v);
    hex += buf;
  }
  return hex;
}

// ---------------------------------------------------------------- manifests

// The olefile reader's manifest lines for a file (see storage_olefile_check.py),
// or a line starting with "FAILED" and the reader's message.
inline std::vector<std::string> OlefileManifest(const fs::path& file, bool redBlack = true) {
  const std::string script = std::string(NIMBREL_SOURCE_DIR) + "/tests/platform/com/storage_olefile_check.py";
  // Error output joins the same pipe, so a Python traceback turns up in the test's mismatch
  // message. The paths are single-quoted for the shell and must not contain a single quote
  // themselves.
  const std::string command = "/usr/bin/python3 '" + script + "' " + (redBlack ? "--red-black " : "") + "'" +
                              file.string() + "' 2>&1";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {"FAILED popen"};
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // Keeps a last line that has no newline.
  if (!line.empty()) lines.push_back(line);
  // A nonzero exit puts "FAILED" first, which no manifest line equals, so the comparison fails
  // even if the printed lines were right.
  if (pclose(pipe) != 0) lines.insert(lines.begin(), "FAILED");
  return lines;
}

inline std::string ClassText(const CLSID& clsid) {
  // GuidToString's text has a brace at both ends. Letter case matters too, since the result is
  // compared as text with the script's.
  std::string text = nimbrel::win::Utf16ToUtf8(nimbrel::com::GuidToString(clsid));
  return text.substr(1, text.size() - 2);  // without braces
}

// The same manifest made by walking a storage through our own interfaces.
inline void OwnManifest(IStorage* storage, const std::string& prefix, std::vector<std::string>& lines) {
  // The function returns void because the ASSERT macros need that. A failed ASSERT leaves only the
  // current level of the recursion; the callers carry on with fewer lines.
  STATSTG self{};
  // STATFLAG_NONAME leaves pwcsName unset, so there is nothing to free here; the path comes from
  // `prefix`.
  ASSERT_EQ(storage->Stat(&self, STATFLAG_NONAME), S_OK);
  lines.push_back("storage " + (prefix.empty() ? std::string("/") : prefix) + " " + ClassText(self.clsid));
  IEnumSTATSTG* elements = nullptr;
  ASSERT_EQ(storage->EnumElements(0, nullptr, 0, &elements), S_OK);
  STATSTG stat{};
  while (elements->Next(1, &stat, nullptr) == S_OK) {
    // Next allocates the name and the caller owns it, so it is copied before being freed.
    const std::u16string name = stat.pwcsName;
    CoTaskMemFree(stat.pwcsName);
    const std::string path = (prefix.empty() ? "" : prefix + "/") + nimbrel::win::Utf16ToUtf8(name);
    if (stat.type == STGTY_STORAGE) {
      IStorage* sub = nullptr;
      // Substorages must be opened with exclusive sharing, and `sub` is released before the next
      // element is taken.
      ASSERT_EQ(storage->OpenStorage(name.c_str(), nullptr, STGM_SHARE_EXCLUSIVE | STGM_READ, nullptr, 0, &sub), S_OK);
      OwnManifest(sub, path, lines);
      sub->Release();
    } else {
      const Bytes data = ReadStream(storage, name);
      // Compares the size the directory claims with the bytes actually read, which the manifest
      // line alone would not reveal.
      EXPECT_EQ(data.size(), stat.cbSize.QuadPart) << path;
      lines.push_back("stream " + path + " " + std::to_string(data.size()) + " " + Sha256Hex(data));
    }
  }
  elements->Release();
}

inline std::vector<std::string> OwnManifest(IStorage* storage) {
  std::vector<std::string> lines;
  OwnManifest(storage, "", lines);
  // The walk yields parents first and siblings in enumeration order; sorting makes the list
  // comparable with Tree::Manifest.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace storage_test
