/*
 * Stores, fetches and deletes the objects of an S3 bucket over HTTP. Connect takes the endpoint,
 * bucket, prefix and keys from a JSON text and checks that the bucket answers; before that, Send
 * fails for want of an endpoint. The public methods for documents and attachments convert their
 * arguments and meet in Put and Get, which build the object path, deal with gzip and turn the HTTP
 * status into an HRESULT. Requests go out through Send, which adds the body hash and the signing
 * details.
 */
#include "platform/nexolis/CloudSceneClient.h"

#include "platform/tessaron/utl_json_parse.h"

#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CloudStorage.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/plinthos/String.h"

namespace {

std::string Narrow(const OLECHAR* text) { return text ? String(text).ToUtf8() : std::string(); }

std::string Sha256Hex(const std::string& body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

bool Gzip(const std::string& in, std::string* out) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place of
  // its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // With room for the worst case, one deflate call can finish the stream, so any result but
  // Z_STREAM_END counts as failure.
  out->resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// false for input that is not one whole gzip stream or grows beyond limit.
bool Gunzip(const std::string& in, uint64_t limit, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out->clear();
  char chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out->append(chunk, sizeof chunk - z.avail_out);
    // Checked after each chunk, so the output passes the limit by at most 64 KiB before the loop
    // ends. This also refuses a stream that has just finished.
    if (out->size() > limit) rc = Z_MEM_ERROR;
    // The input is used up and the chunk is not full, so nothing more can come: the stream was cut
    // short.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Encodes the parts between slashes one by one, so the slashes stay path separators: for "a/b/c"
// three parts are encoded and two slashes pass through.
std::string EncodeKey(const std::string& key) {
  std::string out, segment;
  for (char c : key) {
    if (c == '/') {
      out += nexolis::PercentEncode(segment) + "/";
      segment.clear();
    } else {
      segment.push_back(c);
    }
  }
  return out + nexolis::PercentEncode(segment);
}

}  // namespace

CloudSceneClient::CloudSceneClient(IServerEnvironment* environment)
    : environment_(environment), transport_(nexolis::DefaultTransport()) {
  // Paired with the Release in the destructor, so the environment lives as long as this client. A
  // null environment is accepted.
  if (environment_) environment_->AddRef();
}

CloudSceneClient::~CloudSceneClient() {
  if (environment_) environment_->Release();
}

HRESULT CloudSceneClient::Connect(ICloudStorageFactory* factory, const OLECHAR* connectionString, BSTR* separator) {
  (void)factory;
  rapidjson::Document d;
  const std::string text = Narrow(connectionString);
  if (!i3slib::utl::parse_json_document(text, d, 16).ok() || !d.IsObject()) return E_INVALIDARG;
  // A member that is missing or not a string reads as empty. Only the endpoint and the bucket are
  // refused for that below.
  auto str = [&](const char* key) -> std::string {
    auto it = d.FindMember(key);
    return it != d.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string();
  };
  std::string endpoint = str("endpoint"), bucket = str("bucket");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const bool schemeOk = endpoint.rfind("http://", 0) == 0 || endpoint.rfind("https://", 0) == 0;
  // Without "://" the sum wraps round to 2, but schemeOk is then false and the test below returns
  // before hostStart is used.
  const size_t hostStart = endpoint.find("://") + 3;
  if (!schemeOk || endpoint.size() <= hostStart || endpoint.find('@') != std::string::npos ||
      endpoint.find('/', hostStart) != std::string::npos || bucket.empty() ||
      bucket.find('/') != std::string::npos)
    return E_INVALIDARG;
  // After the host only a port may follow. The limit of five digits keeps atoi within range, and
  // the value must then lie in 1 to 65535, so 70000 is refused.
  const size_t colon = endpoint.find(':', hostStart);
  if (colon != std::string::npos) {
    const std::string port = endpoint.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535 || colon == hostStart)
      return E_INVALIDARG;
  }
  // The members are set before the probe because Send reads them. They keep the new values when
  // the probe fails.
  endpoint_ = endpoint;
  bucket_ = bucket;
  region_ = str("region").empty() ? "us-east-1" : str("region");
  accessKey_ = str("accessKeyId");
  secretKey_ = str("secretAccessKey");
  prefix_ = str("prefix");
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  nexolis::HttpReply reply;
  HRESULT hr = Send("HEAD", "/" + nexolis::PercentEncode(bucket_), "", {}, &reply);
  if (FAILED(hr)) return hr;
  if (reply.status != 200) return E_FAIL;
  if (separator) {
    // The old string is freed first, so the caller must pass a null or a valid BSTR, not an
    // uninitialised one.
    SysFreeString(*separator);
    *separator = SysAllocString(u"/");
  }
  return S_OK;
}

std::string CloudSceneClient::ObjectPath(const std::string& storePath) const {
  // With the bucket "data" and the prefix "scenes", the store path "a/b" becomes /data/scenes/a/b.
  const std::string key = prefix_.empty() ? storePath : prefix_ + "/" + storePath;
  return "/" + nexolis::PercentEncode(bucket_) + "/" + EncodeKey(key);
}

HRESULT CloudSceneClient::Send(const std::string& method, const std::string& path, const std::string& body,
                               std::vector<std::pair<std::string, std::string>> headers, nexolis::HttpReply* reply) {
  if (endpoint_.empty() || !transport_) return E_FAIL;
  nexolis::HttpRequest request;
  request.method = method;
  request.url = endpoint_ + path;
  request.headers = std::move(headers);
  // The hash has to cover the bytes that travel, which is why Put compresses before it calls Send.
  request.headers.emplace_back("x-amz-content-sha256", Sha256Hex(body));
  request.body = body;
  request.user = accessKey_;
  request.password = secretKey_;
  request.awsSigV4 = "aws:amz:" + region_ + ":s3";
  if (!transport_->Perform(request, reply)) return E_FAIL;
  // Success means only that a reply came, whatever its HTTP status; the callers check reply.status
  // themselves.
  return S_OK;
}

HRESULT CloudSceneClient::Put(const OLECHAR* storePath, const std::string& body, uint64_t* written, bool gzip,
                              const OLECHAR* contentType, const OLECHAR* name) {
  if (written) *written = 0;
  const std::string key = Narrow(storePath);
  if (key.empty()) return E_INVALIDARG;
  std::string sent = body;
  std::vector<std::pair<std::string, std::string>> headers;
  if (gzip) {
    if (!Gzip(body, &sent)) return E_FAIL;
    headers.emplace_back("Content-Encoding", "gzip");
  }
  const std::string type = Narrow(contentType);
  headers.emplace_back("Content-Type", type.empty() ? "application/octet-stream" : type);
  const std::string n = Narrow(name);
  if (!n.empty()) headers.emplace_back("x-amz-meta-name", nexolis::PercentEncode(n));
  nexolis::HttpReply reply;
  HRESULT hr = Send("PUT", ObjectPath(key), sent, std::move(headers), &reply);
  if (FAILED(hr)) return hr;
  // A 404 becomes the Win32 code for a file not found (0x80070002), so callers can tell it from
  // other failures.
  if (reply.status != 200) return reply.status == 404 ? HRESULT_FROM_WIN32(2) : E_FAIL;
  // Counts the bytes sent, which for gzip is the compressed size and not that of body.
  if (written) *written = sent.size();
  return S_OK;
}

HRESULT CloudSceneClient::AddDocAttachment(const OLECHAR* storePath, uint64_t size, uint64_t* written,
                                           const void* data, bool gzip, const OLECHAR* contentType,
                                           const OLECHAR* name) {
  if (written) *written = 0;
  if (data == nullptr && size != 0) return E_INVALIDARG;
  return Put(storePath, std::string(static_cast<const char*>(data), static_cast<size_t>(size)), written, gzip,
             contentType, name);
}

HRESULT CloudSceneClient::AddDocument(const OLECHAR* storePath, const OLECHAR* text, uint64_t* written, bool gzip,
                                      const OLECHAR* contentType, const OLECHAR* name) {
  if (written) *written = 0;
  // Null is refused, but an empty text is stored as an empty object.
  if (text == nullptr) return E_INVALIDARG;
  return Put(storePath, Narrow(text), written, gzip, contentType, name);
}

HRESULT CloudSceneClient::Get(const OLECHAR* storePath, std::string* body) {
  const std::string key = Narrow(storePath);
  if (key.empty()) return E_INVALIDARG;
  nexolis::HttpReply reply;
  HRESULT hr = Send("GET", ObjectPath(key), "", {}, &reply);
  if (FAILED(hr)) return hr;
  if (reply.status != 200) return reply.status == 404 ? HRESULT_FROM_WIN32(2) : E_FAIL;
  // The reply's header decides about unpacking, which is why the public getters can ignore
  // gzipExpected.
  if (reply.Header("content-encoding") == "gzip") {
    if (!Gunzip(reply.body, kMaxObjectBytes, body)) return E_FAIL;
  } else {
    if (reply.body.size() > kMaxObjectBytes) return E_FAIL;
    *body = std::move(reply.body);
  }
  return S_OK;
}

HRESULT CloudSceneClient::DeleteObject(const OLECHAR* storePath) {
  const std::string key = Narrow(storePath);
  if (key.empty()) return E_INVALIDARG;
  nexolis::HttpReply reply;
  HRESULT hr = Send("DELETE", ObjectPath(key), "", {}, &reply);
  if (FAILED(hr)) return hr;
  // An object that is already gone counts as deleted, so a delete can be repeated.
  return reply.status == 204 || reply.status == 200 || reply.status == 404 ? S_OK : E_FAIL;
}

HRESULT CloudSceneClient::GetDocAttachment(const OLECHAR* storePath, bool gzipExpected, IMemoryBlobStream** blob) {
  (void)gzipExpected;
  if (blob == nullptr) return E_POINTER;
  *blob = nullptr;
  std::string body;
  HRESULT hr = Get(storePath, &body);
  if (FAILED(hr)) return hr;
  IMemoryBlobStream* b = nullptr;
  hr = PlinCreateInstance(CLSID_MemoryBlobStream, nullptr, 1, __uuidof(IMemoryBlobStream), reinterpret_cast<void**>(&b));
  if (FAILED(hr) || b == nullptr) return FAILED(hr) ? hr : E_FAIL;
  // The blob reaches the caller only once it is filled. When the import fails it is released here
  // and the output stays null.
  hr = b->ImportFromMemory(reinterpret_cast<const BYTE*>(body.data()), static_cast<DWORD>(body.size()));
  if (FAILED(hr)) {
    b->Release();
    return hr;
  }
  *blob = b;
  return S_OK;
}

HRESULT CloudSceneClient::GetDocument(const OLECHAR* storePath, bool gzipExpected, void* buffer, uint64_t* size) {
  (void)gzipExpected;
  if (buffer == nullptr || size == nullptr) return E_POINTER;
  std::string body;
  HRESULT hr = Get(storePath, &body);
  if (FAILED(hr)) return hr;
  // On entry size is the room in the buffer, on return the length of the body, also when the
  // buffer is too small, so the caller can try again with enough room.
  const uint64_t room = *size;
  *size = body.size();
  if (body.size() > room) return static_cast<HRESULT>(0x8007007A);
  std::memcpy(buffer, body.data(), body.size());
  // A zero is added only where it fits: a body of 10 bytes gets none in a buffer of 10, and one at
  // index 10 in a buffer of 11.
  if (body.size() < room) static_cast<char*>(buffer)[body.size()] = '\0';
  return S_OK;
}

HRESULT CloudSceneClient::GetDocument(const OLECHAR* storePath, bool gzipExpected, OLECHAR** text, uint64_t* size) {
  (void)gzipExpected;
  if (text == nullptr || size == nullptr) return E_POINTER;
  std::string body;
  HRESULT hr = Get(storePath, &body);
  if (FAILED(hr)) return hr;
  const String wide = String::FromUtf8(body);
  // The caller owns this array and releases it with free. Its size is given in OLECHAR units
  // without the final zero, unlike the byte count of the other overload.
  auto* out = static_cast<OLECHAR*>(std::malloc((static_cast<size_t>(wide.Length()) + 1) * sizeof(OLECHAR)));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(out, wide.c_str(), static_cast<size_t>(wide.Length()) * sizeof(OLECHAR));
  out[wide.Length()] = 0;
  *text = out;
  *size = static_cast<uint64_t>(wide.Length());
  return S_OK;
}
