// SQLite rows to JSON against the engine's own row loop.
//
// Both read the same 1,000 rows of 10 mixed columns from a temporary SQLite file. The first baseline steps a
// prepared statement with the C API and reads every column's value, discarding it; the second (the one the
// aim is set against) writes those values as the same JSON text with a minimal writer of its own
// (baseline_json.hpp), checked to be byte for byte the program's before anything is timed. The measured
// path is what a query result costs the program: SqliteAdapter::Query (rows as values) followed by
// WriteRowsJson. At the end the program prints the ratios (the aim is at most 1.3 against the JSON baseline). The adapter logs two lines
// per query to standard error, as it does in the program; run with 2>/dev/null to keep the table readable.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.hpp"
#include "baseline_json.hpp"
#include "base/json_writer.hpp"
#include "db/value.hpp"
#include "db/sqlite/sqlite_adapter.hpp"

namespace {

// The fill loop, the row-count checks and the items-per-second figures share this count, so
// changing it keeps them in step.
constexpr int kRows = 1000;
constexpr const char* kSelect = "SELECT * FROM bench";

// A temporary database file with the benchmark table, made once for the whole program.
class BenchDatabase {
 public:
  // Builds the file with the C API alone, so the adapter under test has no part in making its own
  // input. mkdtemp rewrites the X's in place, which is why the pattern is a writable array and not
  // a pointer to a literal.
  BenchDatabase() {
    char pattern[] = "/tmp/talvin-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/bench.db";
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    // The BEGIN at the end stays open across all the inserts, so they are committed once instead
    // of one transaction per row. The declared type DATETIME matters later: RawJson picks its time
    // columns by that exact word.
    sqlite3_exec(db,
                 "CREATE TABLE bench (id INTEGER PRIMARY KEY, qty INTEGER, price REAL, name TEXT, email TEXT, "
                 "created DATETIME, payload BLOB, note TEXT, ratio REAL, code TEXT);"
                 "BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO bench VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
    // Counting from 1 keeps 1.0 / i defined and makes the ids run from 1 to 1000.
    for (int i = 1; i <= kRows; ++i) {
      const std::string name = "Customer number " + std::to_string(i);
      const std::string email = "customer" + std::to_string(i) + "@example.com";
      char created[32];
      // Each remainder stays within its calendar field, and days stop at 28 so that every month
      // accepts them. Row 1000 gives 2024-05-21 16:40:40.
      std::snprintf(created, sizeof created, "2024-%02d-%02d %02d:%02d:%02d", i % 12 + 1, i % 28 + 1, i % 24,
                    i % 60, (i * 7) % 60);
      // Sixteen copies of one lowercase letter, so the blob can be written as plain JSON text.
      const std::string payload(16, static_cast<char>('a' + i % 26));
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_int64(insert, 2, i * 37 % 1000);
      sqlite3_bind_double(insert, 3, i * 1.25);
      // SQLITE_TRANSIENT makes SQLite take its own copy. The code column below needs that most:
      // its string is a temporary that is gone before sqlite3_step runs.
      sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, email.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, created, -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 7, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      // Every third row has no note, 333 of the 1,000. The explicit NULL is needed because
      // sqlite3_reset keeps the old bindings: without it row 3 would repeat the note of row 2.
      if (i % 3 == 0) {
        sqlite3_bind_null(insert, 8);
      } else {
        // A literal outlives the statement, so no copy is needed. Its <, > and & go through the
        // string escaping of both writers, where a difference would show up in SameJson.
        sqlite3_bind_text(insert, 8, "a short note <with> & marks", -1, SQLITE_STATIC);
      }
      // Values such as 1/3 have no short decimal form, so this column costs the number formatting
      // more than the multiples of 1.25 in price do.
      sqlite3_bind_double(insert, 9, 1.0 / i);
      sqlite3_bind_text(insert, 10, ("C-" + std::to_string(i * 13)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    // The statement has to go before the connection, since sqlite3_close refuses to close while
    // one is still open.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~BenchDatabase() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// The file is built on the first call. main reaches it through SameJson before any benchmark
// starts, so the cost of filling it is never timed.
BenchDatabase& Database() {
  static BenchDatabase db;
  return db;
}

void BM_RawStepLoop(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(Database().path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Prepared once outside the timed loop; each iteration then pays for stepping and reading only,
  // and the reset at its end lets the next one start from the first row.
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  for (auto _ : state) {
    int64_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(stmt);
      for (int i = 0; i < columns; ++i) {
        // Each value is fetched with the accessor of its own storage type, so SQLite has no
        // conversion to do. The NULLs fall to the default, with nothing to read.
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            benchmark::DoNotOptimize(sqlite3_column_int64(stmt, i));
            break;
          case SQLITE_FLOAT:
            benchmark::DoNotOptimize(sqlite3_column_double(stmt, i));
            break;
          case SQLITE_TEXT:
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
            benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, i));
            break;
          case SQLITE_BLOB:
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, i));
            benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, i));
            break;
          default:
            break;
        }
      }
      ++rows;
    }
    sqlite3_reset(stmt);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawStepLoop)->Unit(benchmark::kMicrosecond);

// The JSON baseline: the rows as the program's JSON text, straight from the C API, keys in byte order.
std::string RawJson(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  // Maps output position to column index, sorted by name. For the bench table it becomes 9, 5, 4,
  // 0, 3, 7, 6, 2, 1, 8: code, created, email, id and so on up to ratio.
  std::vector<int> order(static_cast<size_t>(columns));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return std::string_view(sqlite3_column_name(stmt, a)) < std::string_view(sqlite3_column_name(stmt, b));
  });
  std::vector<std::string> keys;
  std::vector<char> is_time;
  for (int i : order) {
    // The keys are escaped once per result, colon included, and reused for every row. keys[k] and
    // is_time[k] both describe column order[k], so the three vectors must be filled in the same
    // order.
    std::string key;
    bench_json::String(key, sqlite3_column_name(stmt, i));
    keys.push_back(key + ":");
    // SQLite gives a null pointer here for a result column that is an expression and not a table
    // column, hence the check before the comparison.
    const char* decl = sqlite3_column_decltype(stmt, i);
    is_time.push_back(decl != nullptr && std::string_view(decl) == "DATETIME");
  }
  std::string out = "[";
  bool first_row = true;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The comma goes before every row but the first, so a result without rows comes out as [].
    out += first_row ? "{" : ",{";
    first_row = false;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k > 0) out.push_back(',');
      out += keys[k];
      const int i = order[k];
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: {
          // The longest 64-bit integer takes 20 characters, sign included. to_chars adds no
          // terminator, so the end pointer it returns marks where to stop appending.
          char buf[24];
          out.append(buf, std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(stmt, i)).ptr);
          break;
        }
        case SQLITE_FLOAT:
          bench_json::Double(out, sqlite3_column_double(stmt, i));
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          // Text and blobs share this path as raw bytes with an explicit length, so embedded zero
          // bytes survive. SQLite returns a null pointer for an empty blob, which becomes an empty
          // string here.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          const std::string_view text(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
          if (is_time[k]) {
            bench_json::UtcTime(out, text);
          } else {
            bench_json::String(out, text);
          }
          break;
        }
        default:
          out += "null";
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  // Leaves the statement ready to run again, which lets the benchmark below call this repeatedly
  // on one prepared statement.
  sqlite3_reset(stmt);
  return out;
}

void BM_RawStepLoopWithJson(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(Database().path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  for (auto _ : state) {
    // Each iteration includes sorting the columns and building the keys as well as the rows, since
    // RawJson keeps nothing between calls.
    std::string json = RawJson(stmt);
    benchmark::DoNotOptimize(json.data());
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawStepLoopWithJson)->Unit(benchmark::kMicrosecond);

// The program's JSON of the benchmark rows, and the baseline's.
bool SameJson() {
  // Runs both paths once on the same file and compares the texts, so that the later ratio compares
  // equal work. A failed open or query on the adapter's side also counts as a mismatch.
  std::string ours, raw;
  {
    auto adapter = talvin::db::NewSQLiteAdapter(Database().path());
    if (!adapter) return false;
    auto result = (*adapter)->Query(talvin::base::Context::Background(), kSelect);
    (void)(*adapter)->Close();
    if (!result) return false;
    talvin::base::JsonWriter writer;
    talvin::db::WriteRowsJson(writer, *result);
    ours = *std::move(writer).Finish();
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(Database().path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  raw = RawJson(stmt);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (ours == raw) return true;
  // This mismatch stops at the end of the shorter text. If one is a prefix of the other, the
  // offset equals the shorter length, and the excerpt printed for that side is empty.
  const size_t at = static_cast<size_t>(std::mismatch(ours.begin(), ours.end(), raw.begin(), raw.end()).first - ours.begin());
  std::fprintf(stderr, "sqlite_bench: the baseline's JSON differs at byte %zu:\n  ours: %.80s\n  raw:  %.80s\n", at,
               ours.c_str() + std::min(at, ours.size()), raw.c_str() + std::min(at, raw.size()));
  return false;
}

// The adapter is opened once, outside the timing, as the baselines do with their connection. Every
// iteration runs the query afresh and uses a new writer, because Finish consumes it.
void BM_QueryAndWriteJson(benchmark::State& state) {
  auto adapter = talvin::db::NewSQLiteAdapter(Database().path());
  if (!adapter) {
    state.SkipWithError(adapter.error().message().c_str());
    return;
  }
  const auto ctx = talvin::base::Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    auto result = (*adapter)->Query(ctx, kSelect);
    if (!result || result->row_count != kRows) {
      state.SkipWithError("query failed");
      break;
    }
    talvin::base::JsonWriter writer;
    talvin::db::WriteRowsJson(writer, *result);
    auto json = std::move(writer).Finish();
    if (!json) {
      state.SkipWithError(json.error().message().c_str());
      break;
    }
    // Keeps the size of the last result, reported as a plain counter next to the times.
    bytes = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  (void)(*adapter)->Close();
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QueryAndWriteJson)->Unit(benchmark::kMicrosecond);

// The two halves of the measured path, to see where its time goes.
void BM_QueryOnly(benchmark::State& state) {
  auto adapter = talvin::db::NewSQLiteAdapter(Database().path());
  if (!adapter) {
    state.SkipWithError(adapter.error().message().c_str());
    return;
  }
  const auto ctx = talvin::base::Context::Background();
  for (auto _ : state) {
    auto result = (*adapter)->Query(ctx, kSelect);
    benchmark::DoNotOptimize(result);
  }
  (void)(*adapter)->Close();
}
BENCHMARK(BM_QueryOnly)->Unit(benchmark::kMicrosecond);

// The query runs once before the loop and the adapter is closed, so the iterations only serialize
// rows already held in memory.
void BM_WriteJsonOnly(benchmark::State& state) {
  auto adapter = talvin::db::NewSQLiteAdapter(Database().path());
  if (!adapter) {
    state.SkipWithError(adapter.error().message().c_str());
    return;
  }
  auto result = (*adapter)->Query(talvin::base::Context::Background(), kSelect);
  (void)(*adapter)->Close();
  if (!result) {
    state.SkipWithError(result.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    talvin::base::JsonWriter writer;
    talvin::db::WriteRowsJson(writer, *result);
    benchmark::DoNotOptimize(writer.text().data());
  }
}
BENCHMARK(BM_WriteJsonOnly)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps each benchmark's real and CPU time per iteration for the ratio (the
// median when the run has repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0;
    double cpu = 0;
  };

  // Prints through the base class first, then records. With repetitions the single runs arrive
  // before their aggregates, so the median overwrites them; without repetitions the only run
  // stays.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        // Keyed by the bare function name, without suffixes such as the repetition count, so the
        // lookups in main work whatever flags were given.
        times_[run.run_name.function_name] = Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
  }
  const std::map<std::string, Times>& times() const { return times_; }

 private:
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Comes before any timing: if the texts differ, the program ends with status 1 and prints no
  // table or ratio.
  if (!SameJson()) return 1;
  std::printf("the baseline's JSON is byte for byte the program's\n");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& times = reporter.times();
  auto raw = times.find("BM_RawStepLoop");
  auto ours = times.find("BM_QueryAndWriteJson");
  // A benchmark filter on the command line can leave either entry out, and then this ratio is
  // skipped. The checks for zero guard the divisions. With 1300 us against 1000 us it prints
  // 1.30x.
  if (raw != times.end() && ours != times.end() && raw->second.real > 0 && raw->second.cpu > 0) {
    std::printf("ratio Query+WriteRowsJson / raw sqlite3_step loop: %.2fx real time, %.2fx CPU time "
                "(aim: at most 1.30x)\n",
                ours->second.real / raw->second.real, ours->second.cpu / raw->second.cpu);
  }
  auto raw_json = times.find("BM_RawStepLoopWithJson");
  if (raw_json != times.end() && ours != times.end() && raw_json->second.real > 0 && raw_json->second.cpu > 0) {
    std::printf("ratio Query+WriteRowsJson / sqlite3_step loop with its own JSON writer: %.2fx real time, %.2fx CPU "
                "time (aim: at most 1.30x)\n",
                ours->second.real / raw_json->second.real, ours->second.cpu / raw_json->second.cpu);
  }
  // The aim is only printed: a ratio above it does not change the exit status.
  return 0;
}
