// PostgreSQL rows to JSON against libpq's own row loop.
//
// Both read the same 1,000 rows of 10 mixed columns (integers, floats, numeric, text, boolean, timestamptz,
// date, jsonb, uuid) made by generate_series on the test server (scripts/services.sh start). The baseline
// runs PQexec and reads every value with PQgetvalue/PQgetlength, discarding it. The measured path is what a
// query result costs the program: PostgresAdapter::Query (rows as values) followed by WriteRowsJson. At the
// end the program prints the ratio of the two (the aim is at most 1.3).
//
// The server is found through TALVIN_TEST_PG_HOST, _PORT, _USER, _PASSWORD and _DATABASE, defaulting to
// what scripts/services.sh sets up.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "db/postgres/postgres_adapter.hpp"

namespace {

constexpr int kRows = 1000;
constexpr const char* kSelect =
    "SELECT g AS id, g * 37 % 1000 AS qty, g * 1.25::float8 AS price, (g * 0.01)::numeric(12,2) AS amount, "
    "'Customer number ' || g AS name, g % 3 = 0 AS flag, "
    "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute' AS created, "
    "date '2024-01-01' + g AS day, jsonb_build_object('k', g, 'tag', 'x') AS doc, "
    "md5(g::text)::uuid AS ref "
    "FROM generate_series(1, 1000) g";

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string ConnInfo() {
  return fmt::format("host={} port={} user={} password={} dbname={}", Env("TALVIN_TEST_PG_HOST", "127.0.0.1"),
                     Env("TALVIN_TEST_PG_PORT", "54329"), Env("TALVIN_TEST_PG_USER", "talvin"),
                     Env("TALVIN_TEST_PG_PASSWORD", "talvin-test"), Env("TALVIN_TEST_PG_DATABASE", "chinook"));
}

// The baseline: one PQexec and every value read. Returns false when the query fails.
bool RawLoop(PGconn* conn) {
  PGresult* res = PQexec(conn, kSelect);
  const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == kRows;
  const int rows = PQntuples(res);
  const int columns = PQnfields(res);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      benchmark::DoNotOptimize(PQgetisnull(res, r, c));
      benchmark::DoNotOptimize(PQgetvalue(res, r, c));
      benchmark::DoNotOptimize(PQgetlength(res, r, c));
    }
  }
  PQclear(res);
  return ok;
}

// The program's path: the adapter's rows, then their JSON. Returns the JSON size, or an error.
talvin::base::Result<size_t> QueryToJson(talvin::db::DatabaseAdapter& adapter) {
  auto result = adapter.Query(talvin::base::Context::Background(), kSelect);
  if (!result) return result.error();
  if (result->row_count != kRows) return talvin::base::Error("wrong row count");
  talvin::base::JsonWriter writer;
  talvin::db::WriteRowsJson(writer, *result);
  auto json = std::move(writer).Finish();
  if (!json) return json.error();
  benchmark::DoNotOptimize(json->data());
  return json->size();
}

struct Connections {
  Connections() : raw(PQconnectdb(ConnInfo().c_str())) {
    if (PQstatus(raw) != CONNECTION_OK) {
      error = PQerrorMessage(raw);
      return;
    }
    auto opened = talvin::db::NewPostgresAdapter(ConnInfo());
    if (!opened) {
      error = opened.error().message();
      return;
    }
    adapter = *opened;
  }
  ~Connections() {
    if (adapter) (void)adapter->Close();
    PQfinish(raw);
  }
  PGconn* raw;
  talvin::db::AdapterPtr adapter;
  std::string error;
};

void BM_RawPQexecLoop(benchmark::State& state) {
  Connections c;
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!RawLoop(c.raw)) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawPQexecLoop)->Unit(benchmark::kMicrosecond);

void BM_QueryAndWriteJson(benchmark::State& state) {
  Connections c;
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto size = QueryToJson(*c.adapter);
    if (!size) {
      state.SkipWithError(size.error().message().c_str());
      break;
    }
    bytes = *size;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QueryAndWriteJson)->Unit(benchmark::kMicrosecond);

// Both paths in turns within each iteration, so that a change in the machine's load (the server shares it)
// weighs on both alike; the ratio printed at the end comes from here.
void BM_Interleaved(benchmark::State& state) {
  Connections c;
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, ours{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool raw_ok = RawLoop(c.raw);
    const auto t1 = Clock::now();
    auto size = QueryToJson(*c.adapter);
    const auto t2 = Clock::now();
    if (!raw_ok || !size) {
      state.SkipWithError("query failed");
      break;
    }
    raw += t1 - t0;
    ours += t2 - t1;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
  state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["ratio"] = raw.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(raw.count()) : 0;
}
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        if (auto it = run.counters.find("ratio"); it != run.counters.end()) ratio_ = it->second.value;
      }
    }
  }
  const std::map<std::string, double>& times() const { return times_; }
  double ratio() const { return ratio_; }

 private:
  std::map<std::string, double> times_;
  double ratio_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  talvin::base::LogCapture quiet;  // the adapter's log lines would drown the table
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& times = reporter.times();
  auto raw = times.find("BM_RawPQexecLoop");
  auto ours = times.find("BM_QueryAndWriteJson");
  if (raw != times.end() && ours != times.end() && raw->second > 0) {
    std::printf("separate runs: Query+WriteRowsJson / raw PQexec loop: %.2fx\n", ours->second / raw->second);
  }
  if (reporter.ratio() > 0) {
    std::printf("ratio Query+WriteRowsJson / raw PQexec loop (interleaved): %.2fx (aim: at most 1.30x)\n",
                reporter.ratio());
  }
  return 0;
}
