#include "db/postgres/postgres_adapter.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/log.hpp"
#include "db/postgres/pg_pool.hpp"
#include "db/postgres/pg_values.hpp"
#include "db/sql_text.hpp"

namespace talvin::db {
namespace {

constexpr const char* kListTablesSql =
    "SELECT table_name FROM information_schema.tables "
    "WHERE table_schema = 'public' AND table_type = 'BASE TABLE' "
    "ORDER BY table_name";

constexpr const char* kSchemaSql =
    "SELECT c.column_name, c.data_type, c.is_nullable = 'YES' AS is_nullable, c.column_default, "
    "c.character_maximum_length, COALESCE(pk.is_primary_key, false) AS is_primary_key "
    "FROM information_schema.columns c "
    "LEFT JOIN ( "
    "SELECT kcu.column_name, true AS is_primary_key "
    "FROM information_schema.table_constraints tc "
    "JOIN information_schema.key_column_usage kcu "
    "ON tc.constraint_name = kcu.constraint_name "
    "AND tc.table_schema = kcu.table_schema "
    "AND kcu.table_name = tc.table_name "
    "WHERE tc.constraint_type = 'PRIMARY KEY' "
    "AND tc.table_schema = 'public' "
    "AND tc.table_name = $1 "
    ") pk ON c.column_name = pk.column_name "
    "WHERE c.table_schema = 'public' AND c.table_name = $1 "
    "ORDER BY c.ordinal_position";

// ---- parameters ----

std::string TimeParam(const Time& t) {
  using namespace std::chrono;
  const sys_seconds local{seconds{t.unix_seconds + t.offset_seconds}};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  const int32_t minutes = std::abs(t.offset_seconds) / 60;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}{}{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), t.nanos / 1000,
                     t.offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string FloatParam(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return base::FormatFloat(v, bits);
}

std::string HexBytes(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> ParamText(const Value& v);

// A list as an array literal: {1,"a b",NULL,{...}}.
std::string ArrayLiteral(const List& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const Value& item = items[i];
    if (item.Is<List>()) {
      out += ArrayLiteral(item.As<List>());
      continue;
    }
    std::optional<std::string> text = ParamText(item);
    if (!text) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// A parameter's text form for the server (nullopt for NULL).
std::optional<std::string> ParamText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, Float32>) {
          return FloatParam(x.value, 32);
        } else if constexpr (std::is_same_v<T, double>) {
          return FloatParam(x, 64);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Time>) {
          return TimeParam(x);
        } else if constexpr (std::is_same_v<T, Decimal>) {
          return x.digits;
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          return x.dump();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return HexBytes(x.data);
        } else {
          static_assert(std::is_same_v<T, List>);
          return ArrayLiteral(x);
        }
      },
      v.storage());
}

// Parameter values for PQsendQueryParams and friends: text form, bytes in binary form.
struct Params {
  explicit Params(const std::vector<Value>& params) {
    texts.reserve(params.size());
    for (const Value& p : params) {
      if (p.Is<Bytes>()) {
        texts.push_back(p.As<Bytes>().data);
        present.push_back(true);
        formats.push_back(1);
      } else {
        std::optional<std::string> text = ParamText(p);
        texts.push_back(text.value_or(std::string()));
        present.push_back(text.has_value());
        formats.push_back(0);
      }
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      values.push_back(present[i] ? texts[i].data() : nullptr);
      lengths.push_back(static_cast<int>(texts[i].size()));
    }
  }
  int count() const { return static_cast<int>(values.size()); }

  std::vector<std::string> texts;
  std::vector<bool> present;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

int64_t AffectedRows(const PGresult* result) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(result));
  int64_t n = 0;
  if (tuples != nullptr) std::from_chars(tuples, tuples + std::strlen(tuples), n);
  return n;
}

// Decodes a statement's rows into a QueryResult, or into the caller's sink, as they arrive: the one result
// holding them all, or the results of single-row mode one after another, each of which the caller frees as
// soon as it is read. The columns come from the first result. Keeps at most `max_rows` rows when that is
// above 0.
class RowDecoder {
 public:
  RowDecoder(int64_t max_rows, RowSink* sink) : max_rows_(max_rows), rows_(out_, sink) {}

  // Reads the rows of `result`; false once a value cannot be decoded (error() says which).
  bool Take(const PGresult* result) {
    if (!started_) Start(result);
    const int ntuples = PQntuples(result);
    const int nfields = static_cast<int>(types_.size());
    for (int r = 0; r < ntuples && !full(); ++r) {
      Value* row = rows_.BeginRow();
      for (int c = 0; c < nfields; ++c) {
        const int slot = slot_[c];
        if (slot < 0 || PQgetisnull(result, r, c)) continue;
        auto value = pg::DecodeText(types_[c], std::string_view(PQgetvalue(result, r, c),
                                                                static_cast<size_t>(PQgetlength(result, r, c))),
                                    zone_);
        if (!value) {
          error_ = base::Errorf("column {}: {}", base::Quote(PQfname(result, c)), value.error().message());
          return false;
        }
        row[slot] = std::move(*value);
      }
      rows_.EndRow();
    }
    return true;
  }

  bool started() const { return started_; }
  bool full() const { return max_rows_ > 0 && out_.row_count >= max_rows_; }
  const std::optional<base::Error>& error() const { return error_; }
  QueryResult Finish() && { return std::move(out_); }

 private:
  void Start(const PGresult* first) {
    started_ = true;
    const int nfields = PQnfields(first);
    std::vector<std::string> names;
    names.reserve(nfields);
    types_.reserve(nfields);
    for (int i = 0; i < nfields; ++i) {
      names.emplace_back(PQfname(first, i));
      types_.push_back(pg::TypeInfoFor(PQftype(first, i)));
    }
    slot_ = SetColumns(out_, std::move(names));
    // A whole result says how many rows come; in single-row mode the cap says how many may.
    rows_.Start(PQresultStatus(first) != PGRES_TUPLES_OK ? max_rows_
                : max_rows_ > 0                          ? std::min<int64_t>(PQntuples(first), max_rows_)
                                                         : PQntuples(first));
  }

  const int64_t max_rows_;
  bool started_ = false;
  std::vector<pg::TypeInfo> types_;
  std::vector<int> slot_;
  pg::LocalZoneCache zone_;
  QueryResult out_;
  RowOutput rows_;
  std::optional<base::Error> error_;
};

// What became of one statement sent through the extended protocol.
struct Outcome {
  std::optional<base::Error> error;  // why it did not run, or failed while running
  bool running = false;              // the error came after the server had accepted the statement
  std::optional<base::Error> scan_error;  // a value that could not be decoded (the rest of the rows dropped)
};

// Parses and describes the statement, then binds and executes it, in one pipeline and one round trip. The
// first answer tells whether the server accepted the statement (a text of several statements is refused
// there); the second carries its rows, which `rows` decodes as they come. With `max_rows` the rows arrive one
// at a time (single-row mode), each result freed once decoded; once there are enough, or a value cannot be
// decoded, the statement is cancelled and whatever still comes is read and dropped, so the connection ends
// in a known state without the rest of the result ever being held.
Outcome RunExtended(pg::Call& call, std::string_view sql, const std::vector<Value>& params, int64_t max_rows,
                    RowDecoder& rows) {
  Outcome out;
  PGconn* conn = call.conn();
  const std::string text(sql);
  const Params p(params);
  if (PQenterPipelineMode(conn) == 0 || PQsendPrepare(conn, "", text.c_str(), p.count(), nullptr) == 0 ||
      PQsendQueryPrepared(conn, "", p.count(), p.values.data(), p.lengths.data(), p.formats.data(), 0) == 0 ||
      PQpipelineSync(conn) == 0) {
    call.Discard();
    out.error = base::Error(pg::ConnErrorText(conn));
    return out;
  }
  int stage = 0;  // 0: the prepare's answer, 1: the statement's, 2: done
  bool capped = false;
  bool cancel_sent = false;
  bool cancel_seen = false;  // the statement ended with the error of our cancel, so the cancel is spent
  for (;;) {
    auto next = call.Next();
    if (!next) {
      if (!out.error && !capped) {
        out.error = next.error();
        out.running = stage > 0;
      }
      if (capped) call.Discard();
      break;
    }
    pg::ResultPtr r = std::move(*next);
    if (!r) {
      // Single-row mode must be chosen right after the previous query's results end, before libpq reads
      // anything of the statement's.
      if (++stage == 1 && max_rows > 0 && PQsetSingleRowMode(conn) == 0) {
        base::Logf("[Postgres] single-row mode not available; reading the whole result");
      }
      continue;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_PIPELINE_SYNC) break;
    if (capped) {
      // Dropped as it comes, up to the end of the statement (most likely the error of its cancellation):
      // the rows kept stand.
      if (status == PGRES_FATAL_ERROR) {
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        if (state != nullptr && std::string_view(state) == "57014") cancel_seen = true;
      }
      continue;
    }
    if (status == PGRES_SINGLE_TUPLE || (stage == 1 && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK ||
                                                        status == PGRES_EMPTY_QUERY))) {
      if (!rows.Take(r.get())) {
        out.scan_error = rows.error();
        capped = true;
        // A whole result has ended already; single rows still stream from a running statement.
        if (status == PGRES_SINGLE_TUPLE) {
          call.CancelStatement();
          cancel_sent = true;
        }
      } else if (status == PGRES_SINGLE_TUPLE && rows.full()) {
        capped = true;
        call.CancelStatement();
        cancel_sent = true;
      }
    } else if (status == PGRES_FATAL_ERROR) {
      if (!out.error) {
        out.error = base::Error(pg::ResultErrorText(r.get(), conn));
        out.running = stage > 0;
      }
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      call.Discard();
      out.error = base::Error("COPY to or from the client is not supported");
      out.running = true;
      break;
    }
  }
  if (PQpipelineStatus(conn) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn) == 0) call.Discard();
  // A statement that ended on its own before our cancel reached its server process leaves the cancel pending
  // there, and it would end whatever statement the connection runs next: such a connection is not reused.
  if (cancel_sent && !cancel_seen) call.Discard();
  if (out.scan_error) return out;
  if (auto ctx_err = call.ContextError()) {
    out.error = *ctx_err;
    out.running = stage > 0;
  }
  if (!out.error && !rows.started()) {
    out.error = base::Error(pg::ConnErrorText(conn));
    out.running = true;
  }
  return out;
}

// Runs one statement for its count, through the extended protocol even without parameters: the server
// refuses a text of several statements there before running any of them.
base::Result<int64_t> RunForCount(pg::Call& call, std::string_view sql, const std::vector<Value>& params) {
  PGconn* conn = call.conn();
  const std::string text(sql);
  const Params p(params);
  if (PQsendQueryParams(conn, text.c_str(), p.count(), nullptr, p.values.data(), p.lengths.data(),
                        p.formats.data(), 0) == 0) {
    call.Discard();
    return base::Error(pg::ConnErrorText(conn));
  }
  std::optional<base::Error> error;
  int64_t affected = 0;
  for (;;) {
    auto next = call.Next();
    if (!next) {
      if (!error) error = next.error();
      break;
    }
    pg::ResultPtr r = std::move(*next);
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        affected = AffectedRows(r.get());
        break;
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
        // Nothing to send: end the copy with an error, which the server reports back.
        PQputCopyEnd(conn, "COPY from the client is not supported");
        break;
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        call.Discard();
        return base::Error("COPY to the client is not supported");
      default:
        if (!error) error = base::Error(pg::ResultErrorText(r.get(), conn));
        break;
    }
  }
  if (auto ctx_err = call.ContextError()) return *ctx_err;
  if (error) return *error;
  return affected;
}

}  // namespace

PostgresAdapter::PostgresAdapter(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

PostgresAdapter::~PostgresAdapter() { pool_->Close(); }

base::Status PostgresAdapter::Close() {
  base::Logf("[Postgres] closing connection pool");
  pool_->Close();
  return base::Ok();
}

std::string PostgresAdapter::EnsureLimit(std::string_view sql, int64_t limit) {
  return db::EnsureLimit("[Postgres]", sql, limit);
}

std::string PostgresAdapter::QuoteIdentifier(std::string_view name) { return QuoteWith(name, '"'); }

std::string PostgresAdapter::ListTablesSql() { return kListTablesSql; }

SqlWithParams PostgresAdapter::GetSchemaSql(std::string_view table) {
  return SqlWithParams{kSchemaSql, {Value(std::string(table))}};
}

base::Result<QueryResult> PostgresAdapter::Query(const base::Context& ctx, std::string_view sql,
                                                 const std::vector<Value>& params, const QueryOptions& options) {
  base::Logf("[Postgres] Query: sql={} params={}", base::Quote(MaskSecrets(sql)), FormatParams(params));
  pg::Call call(pool_, ctx);
  Outcome outcome;
  RowDecoder rows(options.max_rows, options.sink);
  if (auto started = call.Start(); !started) {
    outcome.error = started.error();
  } else if (!options.read_only) {
    outcome = RunExtended(call, sql, params, options.max_rows, rows);
  } else if (auto begun = RunForCount(call, "BEGIN READ ONLY", {}); !begun) {
    call.Discard();
    outcome.error = begun.error();
  } else {
    // The server refuses any write inside the transaction; whatever happened, it is rolled back, and a
    // connection that cannot roll back is closed rather than pooled.
    outcome = RunExtended(call, sql, params, options.max_rows, rows);
    if (auto rolled_back = RunForCount(call, "ROLLBACK", {}); !rolled_back) call.Discard();
  }
  if (outcome.scan_error) {
    base::Logf("[Postgres] row scan error: {}", *outcome.scan_error);
    return base::Wrap("failed to scan row", *outcome.scan_error);
  }
  if (outcome.error) {
    if (outcome.running) {
      base::Logf("[Postgres] row iteration error: {}", *outcome.error);
      return base::Wrap("row iteration error", *outcome.error);
    }
    base::Logf("[Postgres] Query failed: {}", *outcome.error);
    return base::Wrap("query failed", *outcome.error);
  }
  QueryResult result = std::move(rows).Finish();
  base::Logf("[Postgres] Query OK: {} rows returned", result.row_count);
  return result;
}

base::Result<ExecResult> PostgresAdapter::Exec(const base::Context& ctx, std::string_view sql,
                                               const std::vector<Value>& params) {
  base::Logf("[Postgres] Exec: sql={} params={}", base::Quote(MaskSecrets(sql)), FormatParams(params));
  pg::Call call(pool_, ctx);
  base::Result<int64_t> affected = base::Error();
  if (auto started = call.Start(); !started) {
    affected = started.error();
  } else {
    affected = RunForCount(call, sql, params);
  }
  if (!affected) {
    base::Logf("[Postgres] Exec failed: {}", affected.error());
    return base::Wrap("exec failed", affected.error());
  }
  base::Logf("[Postgres] Exec OK: {} rows affected", *affected);
  return ExecResult{*affected};
}

base::Result<AdapterPtr> NewPostgresAdapter(const std::string& conn_string, const base::Context& ctx,
                                            std::chrono::milliseconds connect_timeout) {
  base::Logf("[Postgres] creating connection pool");
  auto pool = pg::Pool::Create(conn_string, connect_timeout);
  if (!pool) {
    base::Logf("[Postgres] failed to create pool: {}", pool.error());
    return base::Wrap("failed to create postgres pool", pool.error());
  }
  base::Logf("[Postgres] pinging server");
  base::Status ping = [&]() -> base::Status {
    pg::Call call(*pool, ctx);
    if (auto started = call.Start(); !started) return started.error();
    auto n = RunForCount(call, "-- ping", {});
    if (!n) return n.error();
    return base::Ok();
  }();
  if (!ping) {
    (*pool)->Close();
    base::Logf("[Postgres] ping failed: {}", ping.error());
    return base::Wrap("failed to ping postgres", ping.error());
  }
  base::Logf("[Postgres] connected OK");
  return AdapterPtr(std::make_shared<PostgresAdapter>(std::move(*pool)));
}

}  // namespace talvin::db
