// Test fixtures of the update tests: a release server and the signing half of the test key.
//
// ReleaseServer is a real HTTP server (cpp-httplib) on a loopback port chosen at run time. It serves a
// manifest at /update.json and release files under /downloads/latest/, answers with the status a test
// sets, can send a file slowly and hang up halfway, and counts the requests on each path. Thread-safe.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "update/signature.hpp"

namespace talvin::testing {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
inline std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0xf]);
  }
  return out;
}

inline std::string TestPublicKey() {
  std::FILE* f = std::fopen(TALVIN_SOURCE_DIR "/tests/update/keys/test_release_key.pub.b64", "r");
  if (f == nullptr) throw std::runtime_error("test public key missing");
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string key(buf, n);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

// The Base64 Ed25519 signature of `message` with the test key's private half.
inline std::string SignWithTestKey(std::string_view message) {
  std::FILE* f = std::fopen(TALVIN_SOURCE_DIR "/tests/update/keys/test_release_key.pem", "r");
  if (f == nullptr) throw std::runtime_error("test private key missing");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) throw std::runtime_error("cannot read the test private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot sign");
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sig_len));
}

// A release as the vendor publishes it: the file, and the manifest that names it.
struct Release {
  std::string version;       // as the manifest writes it ("0.3.0", "v0.3.0")
  std::string platform;      // "linux-amd64"
  std::string file;          // the release file's bytes
  std::string sha256;        // what the manifest claims; the file's digest unless a test changes it
  std::string signature;     // what the manifest carries; a valid one unless a test changes it

  static Release Signed(std::string version, std::string platform, std::string file) {
    Release r{std::move(version), std::move(platform), std::move(file), "", ""};
    r.sha256 = Sha256Hex(r.file);
    std::string bare = r.version.starts_with("v") ? r.version.substr(1) : r.version;
    r.signature = SignWithTestKey(update::ReleaseStatement(bare, r.platform, r.sha256));
    return r;
  }

  std::string Manifest() const {
    nlohmann::json m;
    m["version"] = version;
    m["sha256"][platform] = sha256;
    m["signature"][platform] = signature;
    m["notes"] = "ignored";
    return m.dump();
  }
};

class ReleaseServer {
 public:
  enum class FileMode { kWhole, kSlowThenHangUp };

  ReleaseServer() {
    server_.Get("/update.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_["/update.json"];
      last_manifest_headers_ = req.headers;
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.Get(R"(/downloads/latest/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      auto it = files_.find(req.matches[1].str());
      if (file_status_ != 200 || it == files_.end()) {
        res.status = it == files_.end() ? 404 : file_status_;
        res.set_content("no such release", "text/plain");
        return;
      }
      auto body = std::make_shared<std::string>(it->second);
      if (file_mode_ == FileMode::kWhole) {
        res.set_content(*body, "application/octet-stream");
        return;
      }
      // Half the file in small, slow pieces under the full length, then the connection drops.
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size() / 2) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 size_t n = std::min<size_t>(4096, body->size() / 2 - offset);
                                 sink.write(body->data() + offset, n);
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the release server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }

  std::string ManifestURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/update.json"; }
  std::string DownloadBase() const { return "http://127.0.0.1:" + std::to_string(port_) + "/downloads/latest"; }

  // Publishes `r` under the release file name `file_name`.
  void Publish(const Release& r, const std::string& file_name) {
    std::lock_guard lock(mu_);
    manifest_ = r.Manifest();
    files_[file_name] = r.file;
  }
  void SetManifest(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(body);
    manifest_status_ = status;
  }
  void SetFileStatus(int status) {
    std::lock_guard lock(mu_);
    file_status_ = status;
  }
  void SetFileMode(FileMode mode) {
    std::lock_guard lock(mu_);
    file_mode_ = mode;
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  int TotalHits() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : hits_) n += count;
    return n;
  }
  httplib::Headers LastManifestHeaders() {
    std::lock_guard lock(mu_);
    return last_manifest_headers_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  int file_status_ = 200;
  FileMode file_mode_ = FileMode::kWhole;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  httplib::Headers last_manifest_headers_;
};

}  // namespace talvin::testing
