// PostgreSQL rows to JSON against libpq's own row loop.
//
// Both read the same 1,000 rows of 10 mixed columns (integers, floats, numeric, text, boolean, timestamptz,
// date, jsonb, uuid) made by generate_series on the test server (scripts/services.sh start). The first
// baseline runs PQexec and reads every value with PQgetvalue/PQgetlength, discarding it; the second (the one
// the aim is set against) writes the values as the same JSON text with a minimal writer of its own
// (baseline_json.hpp), checked to be byte for byte the program's before anything is timed. The measured path
// is what a query result costs the program: PostgresAdapter::Query (rows as values) followed by
// WriteRowsJson. At the end the program prints the ratios (the aim is at most 1.3 against the JSON baseline).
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
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.hpp"
#include "baseline_json.hpp"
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

// Appends one value of the benchmark query as the program writes it.
void RawValue(std::string& out, uint32_t type, std::string_view v) {
  switch (type) {
    case 20: case 21: case 23: case 1700:  // integers and numeric: the server's digits
      out.append(v);
      break;
    case 701:
      bench_json::DoubleText(out, v);
      break;
    case 16:
      out += v == "t" ? "true" : "false";
      break;
    case 1184:
      bench_json::LocalTime(out, v);
      break;
    case 1082:
      bench_json::UtcTime(out, v);
      break;
    case 3802: {  // jsonb: the server's text without the blanks it puts after ":" and ","
      bool in_string = false;
      for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"' && (i == 0 || v[i - 1] != '\\')) in_string = !in_string;
        if (!in_string && c == ' ') continue;
        out.push_back(c);
      }
      break;
    }
    case 2950: {  // uuid: its 16 bytes
      out.push_back('[');
      int count = 0;
      for (size_t i = 0; i + 1 < v.size(); ++i) {
        if (v[i] == '-') continue;
        auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        if (count++ > 0) out.push_back(',');
        out += std::to_string(hex(v[i]) * 16 + hex(v[i + 1]));
        ++i;
      }
      out.push_back(']');
      break;
    }
    default:
      bench_json::String(out, v);
  }
}

// The JSON baseline: PQexec, then the rows as the program's JSON text, keys in byte order.
std::string RawJson(PGconn* conn) {
  PGresult* res = PQexec(conn, kSelect);
  const int rows = PQntuples(res);
  const int columns = PQnfields(res);
  std::vector<int> order(static_cast<size_t>(columns));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return std::string_view(PQfname(res, a)) < std::string_view(PQfname(res, b)); });
  std::vector<std::string> keys;
  std::vector<uint32_t> types;
  for (int i : order) {
    std::string key;
    bench_json::String(key, PQfname(res, i));
    keys.push_back(key + ":");
    types.push_back(PQftype(res, i));
  }
  std::string out = "[";
  for (int r = 0; r < rows; ++r) {
    out += r == 0 ? "{" : ",{";
    for (size_t k = 0; k < order.size(); ++k) {
      if (k > 0) out.push_back(',');
      out += keys[k];
      const int c = order[k];
      if (PQgetisnull(res, r, c)) {
        out += "null";
      } else {
        RawValue(out, types[k], std::string_view(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  PQclear(res);
  return rows == kRows ? out : std::string();
}

// The program's path: the adapter's rows, then their JSON. Returns the JSON size, or an error.
talvin::base::Result<size_t> QueryToJson(talvin::db::DatabaseAdapter& adapter, std::string* text = nullptr) {
  auto result = adapter.Query(talvin::base::Context::Background(), kSelect);
  if (!result) return result.error();
  if (result->row_count != kRows) return talvin::base::Error("wrong row count");
  talvin::base::JsonWriter writer;
  talvin::db::WriteRowsJson(writer, *result);
  auto json = std::move(writer).Finish();
  if (!json) return json.error();
  benchmark::DoNotOptimize(json->data());
  if (text != nullptr) *text = *json;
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

void BM_RawPQexecLoopWithJson(benchmark::State& state) {
  Connections c;
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::string json = RawJson(c.raw);
    if (json.empty()) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(json.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawPQexecLoopWithJson)->Unit(benchmark::kMicrosecond);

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
    const bool raw_ok = state.range(0) == 0 ? RawLoop(c.raw) : !RawJson(c.raw).empty();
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
// Argument 0: against the bare row loop; 1: against the loop with its own JSON writer.
BENCHMARK(BM_Interleaved)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        if (auto it = run.counters.find("ratio"); it != run.counters.end()) ratios_[run.run_name.args] = it->second.value;
      }
    }
  }
  const std::map<std::string, double>& times() const { return times_; }
  double ratio(const std::string& arg) const {
    auto it = ratios_.find(arg);
    return it == ratios_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  talvin::base::LogCapture quiet;  // the adapter's log lines would drown the table
  benchmark::Initialize(&argc, argv);
  {
    Connections c;
    std::string ours;
    if (!c.error.empty() || !QueryToJson(*c.adapter, &ours)) {
      std::fprintf(stderr, "postgres_bench: %s\n", c.error.empty() ? "query failed" : c.error.c_str());
      return 1;
    }
    const std::string raw = RawJson(c.raw);
    if (raw != ours) {
      const size_t at = static_cast<size_t>(
          std::mismatch(ours.begin(), ours.end(), raw.begin(), raw.end()).first - ours.begin());
      std::fprintf(stderr, "postgres_bench: the baseline's JSON differs at byte %zu:\n  ours: %.80s\n  raw:  %.80s\n",
                   at, ours.c_str() + std::min(at, ours.size()), raw.c_str() + std::min(at, raw.size()));
      return 1;
    }
    std::printf("the baseline's JSON is byte for byte the program's\n");
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& times = reporter.times();
  auto raw = times.find("BM_RawPQexecLoop");
  auto ours = times.find("BM_QueryAndWriteJson");
  if (raw != times.end() && ours != times.end() && raw->second > 0) {
    std::printf("separate runs: Query+WriteRowsJson / raw PQexec loop: %.2fx\n", ours->second / raw->second);
  }
  if (reporter.ratio("0") > 0) {
    std::printf("ratio Query+WriteRowsJson / raw PQexec loop (interleaved): %.2fx\n", reporter.ratio("0"));
  }
  if (reporter.ratio("1") > 0) {
    std::printf("ratio Query+WriteRowsJson / PQexec loop with its own JSON writer (interleaved): %.2fx "
                "(aim: at most 1.30x)\n",
                reporter.ratio("1"));
  }
  return 0;
}
