// A bound call through `talvin serve` against the same call made in-process.
//
// Both run RunQuery for 1,000 rows of the sample shop (the order items, repeated by a recursive counter)
// on one open session. The baseline is Bridge::Call in the benchmark's own thread: decoding, the query,
// the rows as JSON. The measured path adds what browser mode costs: an HTTP POST over loopback with the
// token, the server's connection thread, and the JSON body back to the client. The client keeps its
// connection alive, as a browser does; a second variant opens a connection per call.
//
// After Google Benchmark's table, an interleaved run (in-process and HTTP calls alternating, so both see
// the same machine load) prints the median of each and their ratio. The App logs every call to standard
// error; run with 2>/dev/null to keep the output readable.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "app/app.hpp"
#include "bridge/bridge.hpp"
#include "shell/browser/browser_shell.hpp"
#include "shell/browser/server.hpp"

namespace {

constexpr char kToken[] = "bench-token";
constexpr int kRows = 1000;
constexpr char kSql[] =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
    "SELECT n.i AS row_no, oi.* FROM n "
    "JOIN order_items oi ON oi.id = (n.i - 1) % (SELECT count(*) FROM order_items) + 1";

// A running browser-mode server with an App under a temporary home and one open session on the sample
// database, made once for the whole program.
class Serving {
 public:
  Serving() {
    char pattern[] = "/tmp/talvin-serve-bench-XXXXXX";
    home_ = mkdtemp(pattern);
    ::setenv("HOME", home_.c_str(), 1);
    app_ = std::make_unique<talvin::app::App>();
    bridge_ = std::make_unique<talvin::bridge::Bridge>(*app_);
    talvin::shell::browser::ServerOptions options;
    options.token = kToken;
    server_ = std::make_unique<talvin::shell::browser::Server>(*bridge_, options);
    shell_ = std::make_unique<talvin::shell::browser::BrowserShell>(*server_);
    auto port = server_->Bind();
    if (!port) {
      std::fprintf(stderr, "serve_bench: %s\n", port.error().message().c_str());
      std::exit(1);
    }
    port_ = *port;
    run_ = std::thread([this] { server_->Run(); });
    app_->startup(shell_.get());

    auto session = bridge_->Call("CreateSession", "[1]");
    if (session.status != talvin::bridge::CallResult::Status::kOk) {
      std::fprintf(stderr, "serve_bench: CreateSession: %s\n", session.body.c_str());
      std::exit(1);
    }
    args_ = "[" + session.body + ", \"" + std::string(kSql) + "\", 30]";
  }

  ~Serving() {
    server_->Stop();
    run_.join();
    app_->shutdown();
    shell_.reset();
    server_.reset();
    bridge_.reset();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  talvin::bridge::Bridge& bridge() { return *bridge_; }
  int port() const { return port_; }
  const std::string& args() const { return args_; }

 private:
  std::string home_;
  std::unique_ptr<talvin::app::App> app_;
  std::unique_ptr<talvin::bridge::Bridge> bridge_;
  std::unique_ptr<talvin::shell::browser::Server> server_;
  std::unique_ptr<talvin::shell::browser::BrowserShell> shell_;
  std::thread run_;
  int port_ = 0;
  std::string args_;
};

Serving& Serve() {
  static Serving serving;
  return serving;
}

bool HasAllRows(const std::string& body) {
  return body.find("\"rowCount\":1000") != std::string::npos && body.find("\"truncated\":false") != std::string::npos;
}

// One in-process call; false on a failed or short answer.
bool InProcess(std::string* body = nullptr) {
  auto result = Serve().bridge().Call("RunQuery", Serve().args());
  if (result.status != talvin::bridge::CallResult::Status::kOk || !HasAllRows(result.body)) return false;
  if (body) *body = std::move(result.body);
  return true;
}

// One call over HTTP with `client`.
bool OverHttp(httplib::Client& client, std::string* body = nullptr) {
  auto res = client.Post("/__talvin/call/RunQuery", {{"X-Talvin-Token", kToken}}, Serve().args(), "application/json");
  if (!res || res->status != 200 || !HasAllRows(res->body)) return false;
  if (body) *body = std::move(res->body);
  return true;
}

httplib::Client NewClient(bool keep_alive) {
  httplib::Client client("127.0.0.1", Serve().port());
  client.set_keep_alive(keep_alive);
  client.set_tcp_nodelay(true);  // as browsers do
  client.set_decompress(false);
  return client;
}

void BM_BridgeCallInProcess(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    if (!InProcess(&body)) {
      state.SkipWithError("RunQuery failed in-process");
      break;
    }
    bytes = body.size();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BridgeCallInProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ServeRoundTrip(benchmark::State& state) {
  auto client = NewClient(/*keep_alive=*/true);
  for (auto _ : state) {
    if (!OverHttp(client)) {
      state.SkipWithError("RunQuery failed over HTTP");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ServeRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ServeRoundTripNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    auto client = NewClient(/*keep_alive=*/false);
    if (!OverHttp(client)) {
      state.SkipWithError("RunQuery failed over HTTP");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ServeRoundTripNewConnection)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The fixed cost of a round trip: a call with a tiny answer, to tell transport time from the query's.
void BM_ServeRoundTripTinyAnswer(benchmark::State& state) {
  auto client = NewClient(/*keep_alive=*/true);
  for (auto _ : state) {
    auto res = client.Post("/__talvin/call/GetAppInfo", {{"X-Talvin-Token", kToken}}, "[]", "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("GetAppInfo failed over HTTP");
      break;
    }
  }
}
BENCHMARK(BM_ServeRoundTripTinyAnswer)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// In-process and HTTP calls alternating; the medians in microseconds and their ratio.
void InterleavedRun(int rounds) {
  auto client = NewClient(/*keep_alive=*/true);
  std::vector<double> local, http;
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    const bool ok_local = InProcess();
    auto t1 = Clock::now();
    const bool ok_http = OverHttp(client);
    auto t2 = Clock::now();
    if (!ok_local || !ok_http) {
      std::printf("interleaved run: a call failed\n");
      return;
    }
    local.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    http.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double m_local = Median(local);
  const double m_http = Median(http);
  std::printf("interleaved, %d rounds of RunQuery (%d rows): median in-process %.0f us, over talvin serve %.0f us\n",
              rounds, kRows, m_local, m_http);
  std::printf("ratio serve round trip / in-process Bridge::Call: %.2fx (HTTP adds %.0f us per call)\n",
              m_http / m_local, m_http - m_local);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Serve();  // start-up once, before the clock runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  InterleavedRun(200);
  return 0;
}
