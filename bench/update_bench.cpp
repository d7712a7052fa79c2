// What hashing and writing a release costs while it downloads, and that the download does not grow with
// the file.
//
// A loopback HTTP server (cpp-httplib) generates a 256 MiB release on the fly, so the server holds none of
// it. `downloadAndVerify` (the update's download: SHA-256 and a disk write in the same pass) is measured
// against a bare libcurl easy loop over the same bytes whose write callback only counts them. Both run in
// each iteration, alternating which goes first. Reported: the time of each and their ratio
// (verify / baseline), and the growth of the process's peak resident memory over all verified downloads,
// which stays far below the file's size because nothing holds the file in memory.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "update/download.hpp"

namespace {

constexpr size_t kFileSize = 256u << 20;
constexpr size_t kChunk = 64u << 10;

// The release's bytes at `offset`: a fixed pattern, so the server and the digest agree without storing it.
const std::string& Pattern() {
  static const std::string pattern = [] {
    std::string p(kChunk, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return p;
  }();
  return pattern;
}

std::string ExpectedDigest() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t done = 0; done < kFileSize; done += kChunk) EVP_DigestUpdate(ctx, Pattern().data(), kChunk);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class Server {
 public:
  Server() {
    server_.Get("/release", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kFileSize, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t n = std::min({length, kChunk - offset % kChunk, kFileSize - offset});
                                 return sink.write(Pattern().data() + offset % kChunk, n);
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/release"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

size_t CountOnly(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

double BaselineSeconds(const std::string& url) {
  CURL* easy = curl_easy_init();
  size_t received = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CountOnly);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(easy);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK || received != kFileSize) std::abort();
  return took;
}

double VerifySeconds(const std::string& url, const std::string& path, const std::string& digest) {
  auto start = std::chrono::steady_clock::now();
  auto st = talvin::update::downloadAndVerify(path, url, digest);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) std::abort();
  return took;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  Server server;
  const std::string digest = ExpectedDigest();
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvin-update-bench-" +
                           std::to_string(::getpid()) + ".tar.gz";
  double verify = 0, baseline = 0;
  long rss_before = PeakRssKiB();
  bool verify_first = false;
  for (auto _ : state) {
    verify_first = !verify_first;
    if (verify_first) verify += VerifySeconds(server.url(), path, digest);
    baseline += BaselineSeconds(server.url());
    if (!verify_first) verify += VerifySeconds(server.url(), path, digest);
  }
  long rss_growth = PeakRssKiB() - rss_before;
  ::unlink(path.c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["verify_ms"] = verify / n * 1000;
  state.counters["baseline_ms"] = baseline / n * 1000;
  state.counters["ratio"] = verify / baseline;
  state.counters["verify_MiB_per_s"] = kFileSize / (1 << 20) / (verify / n);
  state.counters["peak_rss_growth_MiB"] = rss_growth / 1024.0;
  state.counters["file_MiB"] = kFileSize >> 20;
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
