/*
 * Streams a URL to disk and hashes each chunk on the way, keeping the file only when the digest
 * matches. HttpGet drives the work through a sink: its first callback gets the status and opens
 * the file, its second hashes and writes each chunk. The file is closed before the outcome is
 * judged, so a failed close counts as a failed download.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/files.hpp"
#include "base/log.hpp"
#include "update/http_get.hpp"

namespace talvin::update {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile() { (void)Close(); }
  base::Status Open() {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return base::SystemError("open", path_, errno);
    // Stays true after Close, because the decision to delete a partial file is taken once the file
    // is closed.
    created_ = true;
    return base::Ok();
  }
  base::Status Write(std::string_view data) {
    // One write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the
    // other 6. An interrupted call is repeated with the same data.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::SystemError("write", path_, errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Status Close() {
    if (fd_ < 0) return base::Ok();
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number that may already
    // belong to another file.
    fd_ = -1;
    if (rc != 0) return base::SystemError("close", path_, errno);
    return base::Ok();
  }
  bool created() const { return created_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
};

// Writes the high half of each byte first, so 0x3f becomes "3f".
std::string Hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

base::Status downloadAndVerify(const std::string& destination, const std::string& url, const std::string& expected,
                               const std::atomic<bool>* stop) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("download: cannot start SHA-256");
  }
  OutputFile file(destination);
  HttpSink sink{
      [&](long status) -> base::Status {
        // Checked before Open, so an error reply leaves a file already at the destination
        // untouched.
        if (status != 200) return base::Errorf("download: server returned HTTP {}", status);
        return file.Open();
      },
      [&](std::string_view chunk) -> base::Status {
        EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
        return file.Write(chunk);
      }};
  auto got = HttpGet(url, std::chrono::seconds(300), {}, sink, stop);
  auto closed = file.Close();
  // A transfer error takes precedence over a close error, being the earlier cause.
  if (got && !closed) got = closed;
  if (!got) {
    // After a refused status or a failed open, whatever lies at the destination is not this call's
    // to delete.
    if (file.created()) (void)base::RemoveFile(destination);
    return got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  // SHA-256 sets `len` to 32, giving 64 digits.
  std::string computed = Hex(digest, len);
  if (computed != expected) {
    (void)base::RemoveFile(destination);
    return base::Errorf("SHA256 mismatch: got {}, want {}", computed, expected);
  }
  base::Logf("[App] download verified OK: {}", destination);
  return base::Ok();
}

}  // namespace talvin::update
