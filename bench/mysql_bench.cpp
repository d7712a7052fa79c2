// The MySQL adapter's read path against the client library's own row loop, on the test MariaDB server
// (scripts/services.sh start).
//
//   Adapter:  Query of 1,000 rows x 10 mixed columns, then the rows written as JSON (WriteRowsJson).
//   Raw:      mysql_real_query + mysql_use_result, every row fetched and dropped.
//   Raw JSON: the same loop writing the rows as the same JSON text with a minimal writer of its own
//             (baseline_json.hpp), checked to be byte for byte the program's before anything is timed.
//
// Prints the ratios adapter/raw at the end (the aim is at most 1.3 against the JSON baseline). The server is found like the tests
// find it: TALVIN_TEST_MYSQL_HOST/PORT/USER/PASSWORD, defaulting to 127.0.0.1:33069, talvin, talvin-test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mysql.h>
#include <unistd.h>

#include "base/context.hpp"
#include "baseline_json.hpp"
#include "base/json_writer.hpp"
#include "db/mysql/mysql_adapter.hpp"

namespace {

using talvin::db::AdapterPtr;
using talvin::db::MySQLConfig;

// The INSERT in Setup carries its own literal 1000, so change the two together: Setup compares
// rows_affected with this constant, and every read path treats a different row count as a failure.
constexpr int kRows = 1000;
constexpr const char* kSelect = "SELECT * FROM bench_rows";

// A variable that is set but empty counts as unset, so it yields the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Setup passes an empty database name for its first connection, because the benchmark database
// does not exist yet.
MySQLConfig ServerConfig(const std::string& database) {
  MySQLConfig c;
  c.host = Env("TALVIN_TEST_MYSQL_HOST", "127.0.0.1");
  c.port = std::atoi(Env("TALVIN_TEST_MYSQL_PORT", "33069").c_str());
  c.user = Env("TALVIN_TEST_MYSQL_USER", "talvin");
  c.password = Env("TALVIN_TEST_MYSQL_PASSWORD", "talvin-test");
  c.database = database;
  c.tls = "preferred";
  c.parse_time = true;
  return c;
}

// Shared by all the benchmarks: Setup fills these, Teardown releases them. g_raw carries one
// result at a time, so its rows must be read to the end and freed before its next query.
std::string g_database;
AdapterPtr g_adapter;
MYSQL* g_raw = nullptr;

// Works in three stages: an administrative connection creates the database, the adapter under test
// connects to it and fills the table, then the plain client handle connects. A failure returns at
// once and leaves what is already open to Teardown, which main calls in that case too.
bool Setup() {
  // The process id keeps runs going on at the same time out of each other's tables.
  g_database = fmt::format("talvin_bench_{}", getpid());
  auto admin = talvin::db::NewMySQLAdapter(ServerConfig(""));
  if (!admin) {
    std::fprintf(stderr, "mysql_bench: %s (start the servers with scripts/services.sh start)\n",
                 admin.error().message().c_str());
    return false;
  }
  auto ctx = talvin::base::Context::Background();
  bool ok = (*admin)->Exec(ctx, "CREATE DATABASE " + g_database).ok();
  (void)(*admin)->Close();
  if (!ok) return false;

  auto adapter = talvin::db::NewMySQLAdapter(ServerConfig(g_database));
  if (!adapter) return false;
  g_adapter = *adapter;
  // The column types must match what the switch in RawJson handles. A new type that the two
  // writers render differently makes SameJson stop the program before any timing.
  if (!g_adapter
           ->Exec(ctx,
                  "CREATE TABLE bench_rows (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(10,2), qty INT, "
                  "ratio DOUBLE, created DATETIME, note TEXT, flag TINYINT, code CHAR(8), big BIGINT)")
           .ok()) {
    return false;
  }
  // 1,000 rows from a recursive sequence, with a NULL now and then.
  auto filled = g_adapter->Exec(
      ctx,
      "INSERT INTO bench_rows WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 1000) "
      "SELECT n, CONCAT('customer name ', n), n * 1.25, n % 17, n / 7.0, "
      "TIMESTAMP('2024-01-01') + INTERVAL n MINUTE, IF(n % 10 = 0, NULL, REPEAT('note <&> ', 1 + n % 5)), "
      "n % 2, LPAD(n, 8, '0'), n * 1000003 FROM seq");
  // For n = 7 the row holds price 8.75, qty 7, ratio 1, three copies of the note text, flag 1 and
  // code 00000007. Every tenth note is NULL, 100 in all, so both writers meet nulls as well as the
  // characters < & >.
  if (!filled.ok() || filled->rows_affected != kRows) return false;

  g_raw = mysql_init(nullptr);
  MySQLConfig c = ServerConfig(g_database);
  // Without this the client library takes the host name "localhost" to mean the Unix socket and
  // ignores the port. Options count only if set between mysql_init and mysql_real_connect.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(g_raw, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(g_raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(g_raw, c.host.c_str(), c.user.c_str(), c.password.c_str(), c.database.c_str(),
                         static_cast<unsigned>(c.port), nullptr, 0) == nullptr) {
    std::fprintf(stderr, "mysql_bench: %s\n", mysql_error(g_raw));
    return false;
  }
  return true;
}

// Copes with a Setup that stopped halfway, hence the two checks. The globals are not reset, so
// call it only once: a second call would close g_raw again.
void Teardown() {
  if (g_raw != nullptr) mysql_close(g_raw);
  if (g_adapter) {
    (void)g_adapter->Exec(talvin::base::Context::Background(), "DROP DATABASE IF EXISTS " + g_database);
    (void)g_adapter->Close();
  }
}

void BM_AdapterQueryToJson(benchmark::State& state) {
  auto ctx = talvin::base::Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    auto result = g_adapter->Query(ctx, kSelect);
    if (!result || result->row_count != kRows) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("query failed");
      break;
    }
    talvin::base::JsonWriter out;
    talvin::db::WriteRowsJson(out, *result);
    // Finish is called on an rvalue and uses the writer up, which is why each iteration builds a
    // new one.
    auto json = std::move(out).Finish();
    if (!json) {
      state.SkipWithError("json failed");
      break;
    }
    bytes = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_RawConnectorLoop(benchmark::State& state) {
  for (auto _ : state) {
    if (mysql_real_query(g_raw, kSelect, std::char_traits<char>::length(kSelect)) != 0) {
      state.SkipWithError(mysql_error(g_raw));
      break;
    }
    // Rows are streamed from the connection as they are fetched, not stored first, so the loop's
    // time includes waiting for the server.
    MYSQL_RES* res = mysql_use_result(g_raw);
    unsigned n = mysql_num_fields(res);
    size_t rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths belong to the current row only and have to be asked for again after each
      // fetch.
      const unsigned long* lengths = mysql_fetch_lengths(res);
      // SQL NULL arrives as a null pointer; an empty string is a valid pointer with length 0.
      for (unsigned i = 0; i < n; ++i) benchmark::DoNotOptimize(row[i] != nullptr ? lengths[i] : 0);
      ++rows;
    }
    mysql_free_result(res);
    // mysql_fetch_row returns null both at the end and on an error, so the count is what reveals a
    // result that broke off midway.
    if (rows != kRows) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}

// The JSON baseline: the rows as the program's JSON text, straight from Connector/C, keys in byte order.
std::string RawJson() {
  if (mysql_real_query(g_raw, kSelect, std::char_traits<char>::length(kSelect)) != 0) return {};
  MYSQL_RES* res = mysql_use_result(g_raw);
  const unsigned n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  // order[k] is the table column written in position k. Sorted by name, the ten columns give 9, 8,
  // 5, 7, 0, 1, 6, 2, 3, 4: big, code, created, flag, id, name, note, price, qty, ratio.
  std::vector<unsigned> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](unsigned a, unsigned b) { return std::string_view(fields[a].name) < std::string_view(fields[b].name); });
  // Built once per result, colon included, and indexed by output position k, while row, lengths
  // and fields are indexed by column i.
  std::vector<std::string> keys;
  for (unsigned i : order) {
    std::string key;
    bench_json::String(key, fields[i].name);
    keys.push_back(key + ":");
  }
  std::string out = "[";
  size_t rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    // The same expression counts the rows and places the comma: the first row opens with "{",
    // later ones with ",{".
    out += rows++ == 0 ? "{" : ",{";
    for (unsigned k = 0; k < n; ++k) {
      if (k > 0) out.push_back(',');
      out += keys[k];
      const unsigned i = order[k];
      if (row[i] == nullptr) {
        out += "null";
        continue;
      }
      const std::string_view v(row[i], lengths[i]);
      // Integers are copied as the server's digits, so flag comes out as 0 or 1, not as a boolean.
      // DECIMAL has no case and goes through the default as a string, like the text columns.
      switch (fields[i].type) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
          out.append(v);
          break;
        case MYSQL_TYPE_DOUBLE:
          bench_json::DoubleText(out, v);
          break;
        case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_DATE:
          bench_json::UtcTime(out, v);
          break;
        default:
          bench_json::String(out, v);
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  // The field names belong to the result, so nothing may read fields after this.
  mysql_free_result(res);
  // An empty string signals failure. It cannot be mistaken for a result, since even zero rows
  // would give "[]".
  return rows == kRows ? out : std::string();
}

void BM_RawConnectorLoopWithJson(benchmark::State& state) {
  for (auto _ : state) {
    std::string json = RawJson();
    if (json.empty()) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(json.data());
  }
}

// The program's JSON of the benchmark rows against the baseline's.
bool SameJson() {
  auto result = g_adapter->Query(talvin::base::Context::Background(), kSelect);
  if (!result) return false;
  talvin::base::JsonWriter writer;
  talvin::db::WriteRowsJson(writer, *result);
  const std::string ours = *std::move(writer).Finish();
  const std::string raw = RawJson();
  if (ours == raw) return true;
  // The four-iterator form stops at the end of the shorter text. If one has 100 bytes and is a
  // prefix of the other, at is 100; if RawJson failed and returned nothing, at is 0 and the raw
  // line prints empty.
  const size_t at =
      static_cast<size_t>(std::mismatch(ours.begin(), ours.end(), raw.begin(), raw.end()).first - ours.begin());
  std::fprintf(stderr, "mysql_bench: the baseline's JSON differs at byte %zu:\n  ours: %.80s\n  raw:  %.80s\n", at,
               ours.c_str() + std::min(at, ours.size()), raw.c_str() + std::min(at, raw.size()));
  return false;
}

// The adapter and the JSON baseline in turns within each iteration, so that a change in the machine's load
// (the server shares it) weighs on both alike.
void BM_InterleavedWithJson(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // The braces matter: a duration declared without them starts with an indeterminate value.
  Clock::duration raw{}, ours{};
  auto ctx = talvin::base::Context::Background();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool raw_ok = !RawJson().empty();
    const auto t1 = Clock::now();
    auto result = g_adapter->Query(ctx, kSelect);
    bool ok = result && result->row_count == kRows;
    if (ok) {
      talvin::base::JsonWriter out;
      talvin::db::WriteRowsJson(out, *result);
      auto json = std::move(out).Finish();
      ok = json.ok();
      if (ok) benchmark::DoNotOptimize(json->data());
    }
    // Read before the checks below, and a failed iteration breaks out before its times are added
    // to the sums.
    const auto t2 = Clock::now();
    if (!raw_ok || !ok) {
      state.SkipWithError("query failed");
      break;
    }
    raw += t1 - t0;
    ours += t2 - t1;
  }
  // A ratio of the summed times, not a mean of per-iteration ratios: 6 ms against 5 ms gives 1.2.
  // Zero means nothing was measured, and main then prints no interleaved line.
  state.counters["ratio"] = raw.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(raw.count()) : 0;
}

// main looks results up by these function names as strings, so a rename, or an added argument that
// extends the name, silently drops the ratio lines. The "us" in main's CPU line relies on the
// microsecond unit set here.
BENCHMARK(BM_AdapterQueryToJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawConnectorLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawConnectorLoopWithJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterleavedWithJson)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregate rows such as mean and median are passed over. With repetitions, each run overwrites
  // the one before, so the last is kept.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        if (auto it = run.counters.find("ratio"); it != run.counters.end()) interleaved_ratio = it->second.value;
        cpu_per_iteration[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_iteration;
  std::map<std::string, double> cpu_per_iteration;
  double interleaved_ratio = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The order is fixed: SameJson needs both connections and the filled table, and the timings mean
  // something only once the two texts agree.
  if (!Setup()) {
    Teardown();
    return 1;
  }
  if (!SameJson()) {
    Teardown();
    return 1;
  }
  std::printf("the baseline's JSON is byte for byte the program's\n");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios below come from the reporter's maps alone, so the server is no longer needed.
  Teardown();
  auto adapter = reporter.per_iteration.find("BM_AdapterQueryToJson");
  auto raw = reporter.per_iteration.find("BM_RawConnectorLoop");
  // A benchmark filter can leave either entry out, hence the lookups with find. ReportRuns fills
  // both maps together, so the CPU entries exist whenever these do. As an example, 4500 us against
  // 1500 us prints 3.00x.
  if (adapter != reporter.per_iteration.end() && raw != reporter.per_iteration.end() && raw->second > 0) {
    std::printf("adapter Query + WriteRowsJson / raw Connector/C loop = %.2fx\n", adapter->second / raw->second);
    auto raw_json = reporter.per_iteration.find("BM_RawConnectorLoopWithJson");
    if (raw_json != reporter.per_iteration.end() && raw_json->second > 0) {
      std::printf("adapter Query + WriteRowsJson / Connector/C loop with its own JSON writer = %.2fx "
                  "(aim: at most 1.30x)\n",
                  adapter->second / raw_json->second);
    }
    // The client's own processor time, without the server's share of the wall time.
    std::printf("client CPU time: adapter %.0f us, raw loop %.0f us per query\n",
                reporter.cpu_per_iteration[adapter->first], reporter.cpu_per_iteration[raw->first]);
  }
  // Stands outside the block above, so a run filtered to the interleaved benchmark still prints
  // its ratio.
  if (reporter.interleaved_ratio > 0) {
    std::printf("adapter Query + WriteRowsJson / Connector/C loop with its own JSON writer, interleaved = %.2fx "
                "(aim: at most 1.30x)\n",
                reporter.interleaved_ratio);
  }
  benchmark::Shutdown();
  return 0;
}
