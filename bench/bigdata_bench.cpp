// Big tables through `talvin serve`, beside the engines' own command-line clients on the same server.
//
// The benchmark keeps a table of 10,000,000 rows on each test server (PostgreSQL and MariaDB, see
// scripts/services.sh), in a database of its own, talvin_bench_bigdata: generated on the first run, reused
// while it is there (a marker table says it is complete). It then starts the real `talvin serve` program,
// opens a session on each table through the page's own calls, and measures:
//
//   1. GetTableData at 100 rows a page, for page 1, page 1,000 and the last page, sorted by the primary key
//      and by an unindexed column: the first call (counting the rows, asked for with the refresh argument)
//      and a second page after it (the count kept). Beside it, `psql` and `mariadb` run the same statements
//      (the count, then the page) on the same server. A client's time is its wall time less that of the
//      same client running "SELECT 1", so that starting the program and logging in are not counted.
//      Aims: the first call within 1.2x of the client, the second well below it.
//   2. The peak memory of the server process (VmHWM, reset before each call through /proc/PID/clear_refs):
//      RunQuery over the whole table (capped at 1,001 rows), GetTableData at 100 rows a page, and one
//      GetTableData page of 100,000 rows, whose peak is set beside the size of its JSON answer.
//
// The run takes minutes (the unindexed sort of the last page sorts ten million rows, several times) and
// loads both cores: run it alone. The server's log goes to /dev/null. Options: --only=postgres|mysql (one
// engine; the memory figures of each engine are clearest in a server of their own), --runs=N (1 by
// default), --memory-only, --binary=PATH (another build of talvin to measure, such as one of the code before
// a change, run beside this one's figures).
#include <libpq-fe.h>
#include <mysql.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kDatabase[] = "talvin_bench_bigdata";
constexpr int64_t kRows = 10'000'000;
constexpr int64_t kPageSize = 100;
constexpr char kToken[] = "bigdata-bench-token";

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

struct Server {
  std::string type, host, user, password;
  int port = 0;
};

Server PostgresServer() {
  return {"postgres", Env("TALVIN_TEST_PG_HOST", "127.0.0.1"), Env("TALVIN_TEST_PG_USER", "talvin"),
          Env("TALVIN_TEST_PG_PASSWORD", "talvin-test"), std::atoi(Env("TALVIN_TEST_PG_PORT", "54329").c_str())};
}

Server MySQLServer() {
  return {"mysql", Env("TALVIN_TEST_MYSQL_HOST", "127.0.0.1"), Env("TALVIN_TEST_MYSQL_USER", "talvin"),
          Env("TALVIN_TEST_MYSQL_PASSWORD", "talvin-test"), std::atoi(Env("TALVIN_TEST_MYSQL_PORT", "33069").c_str())};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the tables ----

bool PgExec(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "bigdata_bench: %s: %s", sql.substr(0, 60).c_str(), PQerrorMessage(conn));
  PQclear(r);
  return ok;
}

PGconn* PgConnect(const Server& s, const std::string& db) {
  const std::string info =
      fmt::format("host={} port={} user={} password={} dbname={}", s.host, s.port, s.user, s.password, db);
  PGconn* conn = PQconnectdb(info.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "bigdata_bench: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  return conn;
}

bool PgHasRows(PGconn* conn, const char* sql) {
  PGresult* r = PQexec(conn, sql);
  const bool yes = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  PQclear(r);
  return yes;
}

bool EnsurePostgresTable(const Server& s) {
  PGconn* admin = PgConnect(s, Env("TALVIN_TEST_PG_DATABASE", "chinook"));
  if (admin == nullptr) return false;
  bool ok = PgHasRows(admin, "SELECT 1 FROM pg_database WHERE datname = 'talvin_bench_bigdata'") ||
            PgExec(admin, std::string("CREATE DATABASE ") + kDatabase);
  PQfinish(admin);
  if (!ok) return false;
  PGconn* conn = PgConnect(s, kDatabase);
  if (conn == nullptr) return false;
  if (PgHasRows(conn, "SELECT 1 FROM pg_tables WHERE tablename = 'big_ready'")) {
    PQfinish(conn);
    return true;
  }
  std::printf("generating %lld rows on PostgreSQL (once)...\n", static_cast<long long>(kRows));
  std::fflush(stdout);
  const auto start = Clock::now();
  ok = PgExec(conn, "DROP TABLE IF EXISTS big") &&
       PgExec(conn,
              "CREATE TABLE big (id bigint NOT NULL, name text NOT NULL, qty integer NOT NULL, "
              "price double precision NOT NULL, created timestamptz NOT NULL, flag boolean NOT NULL)") &&
       PgExec(conn, fmt::format("INSERT INTO big SELECT g, 'customer ' || g, (g * 7919) % 100000, "
                                "(g % 100000) * 0.25, timestamptz '2020-01-01 00:00:00+00' + g * interval '7 seconds', "
                                "g % 3 = 0 FROM generate_series(1::bigint, {}::bigint) g",
                                kRows)) &&
       PgExec(conn, "ALTER TABLE big ADD PRIMARY KEY (id)") && PgExec(conn, "VACUUM ANALYZE big") &&
       PgExec(conn, "CREATE TABLE big_ready (n bigint)");
  PQfinish(conn);
  std::printf("  done in %.0f s\n", Seconds(Clock::now() - start));
  return ok;
}

bool MyExec(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    std::fprintf(stderr, "bigdata_bench: %s: %s\n", sql.substr(0, 60).c_str(), mysql_error(m));
    return false;
  }
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  return true;
}

bool EnsureMySQLTable(const Server& s) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), nullptr,
                         static_cast<unsigned>(s.port), nullptr, 0) == nullptr) {
    std::fprintf(stderr, "bigdata_bench: %s\n", mysql_error(m));
    mysql_close(m);
    return false;
  }
  bool ok = MyExec(m, std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase) &&
            MyExec(m, std::string("USE ") + kDatabase);
  bool ready = false;
  if (ok && mysql_query(m, "SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                           "table_name = 'big_ready'") == 0) {
    MYSQL_RES* r = mysql_store_result(m);
    ready = r != nullptr && mysql_num_rows(r) == 1;
    if (r != nullptr) mysql_free_result(r);
  }
  if (ok && !ready) {
    std::printf("generating %lld rows on MariaDB (once)...\n", static_cast<long long>(kRows));
    std::fflush(stdout);
    const auto start = Clock::now();
    ok = MyExec(m, "DROP TABLE IF EXISTS big") &&
         MyExec(m,
                "CREATE TABLE big (id BIGINT NOT NULL PRIMARY KEY, name VARCHAR(40) NOT NULL, qty INT NOT NULL, "
                "price DOUBLE NOT NULL, created DATETIME NOT NULL, flag TINYINT NOT NULL) ENGINE=InnoDB");
    // In steps of a million rows, so no transaction grows huge.
    for (int64_t from = 1; ok && from <= kRows; from += 1'000'000) {
      ok = MyExec(m, fmt::format("INSERT INTO big SELECT seq, CONCAT('customer ', seq), (seq * 7919) % 100000, "
                                 "(seq % 100000) * 0.25, TIMESTAMP('2020-01-01') + INTERVAL seq * 7 SECOND, "
                                 "seq % 3 = 0 FROM seq_{}_to_{}",
                                 from, std::min(kRows, from + 999'999)));
    }
    ok = ok && MyExec(m, "ANALYZE TABLE big") && MyExec(m, "CREATE TABLE big_ready (n BIGINT)");
    std::printf("  done in %.0f s\n", Seconds(Clock::now() - start));
  }
  mysql_close(m);
  return ok;
}

// ---- the server process ----

class ServeProcess {
 public:
  explicit ServeProcess(std::string binary) : binary_(std::move(binary)) {}
  bool Start() {
    char pattern[] = "/tmp/talvin-bigdata-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    home_ = pattern;
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      close(out[0]);
      setenv("HOME", home_.c_str(), 1);
      setenv("TALVIN_SERVE_TOKEN", kToken, 1);
      execl(binary_.c_str(), binary_.c_str(), "serve", "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    const std::string marker = "http://127.0.0.1:";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return false;
    port_ = std::atoi(line.c_str() + at + marker.size());
    return port_ > 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    httplib::Client client("127.0.0.1", port_);
    client.Post("/__talvin/quit", {{"X-Talvin-Token", kToken}}, "", "text/plain");
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100'000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    pid_ = -1;
  }
  ~ServeProcess() { Stop(); }

  // The server's memory in bytes: resident now, and the peak since the last ResetPeak.
  int64_t StatusBytes(const char* field) const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
    }
    return 0;
  }
  bool ResetPeak() const {
    std::ofstream out(fmt::format("/proc/{}/clear_refs", pid_));
    out << "5";
    return static_cast<bool>(out);
  }
  int port() const { return port_; }

 private:
  std::string binary_;
  std::string home_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// ---- calls ----

struct Answer {
  bool ok = false;
  std::string body;
  double seconds = 0;
};

Answer Call(httplib::Client& client, const std::string& op, const json& args) {
  const auto start = Clock::now();
  auto res = client.Post("/__talvin/call/" + op, {{"X-Talvin-Token", kToken}}, args.dump(), "application/json");
  Answer a;
  a.seconds = Seconds(Clock::now() - start);
  a.ok = res && res->status == 200;
  if (res) a.body = std::move(res->body);
  if (!a.ok) std::fprintf(stderr, "bigdata_bench: %s failed: %s\n", op.c_str(), a.body.substr(0, 300).c_str());
  return a;
}

// Runs a client program with `args`, its output thrown away; its wall time in seconds, or nullopt.
std::optional<double> RunClient(const std::vector<std::string>& args, const std::string& password_env) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    if (!password_env.empty()) putenv(const_cast<char*>(password_env.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Seconds(Clock::now() - start);
}

struct Engine {
  Server server;
  std::string session;
  std::string quote;  // identifier quote
  std::string Q(const std::string& name) const { return quote + name + quote; }

  std::vector<std::string> ClientArgs(const std::vector<std::string>& statements) const {
    if (server.type == "postgres") {
      std::vector<std::string> args = {"psql", "-X", "-q", "-A", "-t", "-h", server.host, "-p",
                                       std::to_string(server.port), "-U", server.user, "-d", kDatabase};
      for (const std::string& s : statements) {
        args.push_back("-c");
        args.push_back(s);
      }
      return args;
    }
    std::string joined;
    for (const std::string& s : statements) joined += s + ";";
    return {"mariadb", "-h", server.host, "-P", std::to_string(server.port), "-u", server.user,
            "-p" + server.password, "-D", kDatabase, "-N", "-B", "-e", joined};
  }
  std::string PasswordEnv() const { return server.type == "postgres" ? "PGPASSWORD=" + server.password : ""; }

  // The client's time for the statements, less its time for "SELECT 1" (start-up and login): the median
  // of `runs` runs.
  std::optional<double> ClientSeconds(const std::vector<std::string>& statements, int runs) const {
    std::vector<double> base, full;
    for (int i = 0; i < runs; ++i) {
      auto b = RunClient(ClientArgs({"SELECT 1"}), PasswordEnv());
      auto f = RunClient(ClientArgs(statements), PasswordEnv());
      if (!b || !f) return std::nullopt;
      base.push_back(*b);
      full.push_back(*f);
    }
    std::sort(base.begin(), base.end());
    std::sort(full.begin(), full.end());
    return std::max(0.0, full[full.size() / 2] - base[base.size() / 2]);
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

json PageArgs(const Engine& e, int64_t page, int64_t size, const std::string& sort, bool recount) {
  return json::array({e.session, "big", page, size, sort, "asc", 3600, recount});
}

std::string PageSql(const Engine& e, int64_t page, const std::string& sort) {
  return fmt::format("SELECT * FROM {} ORDER BY {} asc LIMIT {} OFFSET {}", e.Q("big"), e.Q(sort), kPageSize,
                     (page - 1) * kPageSize);
}

void PagingFigures(httplib::Client& client, const Engine& e, int runs) {
  const int64_t last = (kRows + kPageSize - 1) / kPageSize;
  const std::string count_sql = fmt::format("SELECT COUNT(*) AS total FROM {}", e.Q("big"));
  std::printf("\n%s: GetTableData through talvin serve against %s (seconds, median of %d)\n", e.server.type.c_str(),
              e.server.type == "postgres" ? "psql" : "mariadb", runs);
  std::printf("%-8s %-6s | %9s %9s %6s | %9s %9s %6s\n", "sort", "page", "first", "client", "ratio", "second",
              "client", "ratio");
  for (const std::string sort : {"id", "qty"}) {
    for (int64_t page : {int64_t{1}, int64_t{1000}, last}) {
      // The second page after the first: the next one, or the one before the last.
      const int64_t next = page == last ? page - 1 : page + 1;
      std::vector<double> first, second;
      for (int i = 0; i < runs; ++i) {
        Answer a = Call(client, "GetTableData", PageArgs(e, page, kPageSize, sort, true));
        Answer b = Call(client, "GetTableData", PageArgs(e, next, kPageSize, sort, false));
        if (!a.ok || !b.ok) return;
        first.push_back(a.seconds);
        second.push_back(b.seconds);
      }
      auto c1 = e.ClientSeconds({count_sql, PageSql(e, page, sort)}, runs);
      auto c2 = e.ClientSeconds({count_sql, PageSql(e, next, sort)}, runs);
      const double f = Median(first), s = Median(second);
      std::printf("%-8s %-6lld | %9.3f %9.3f %5.2fx | %9.3f %9.3f %5.2fx\n", sort.c_str(), static_cast<long long>(page),
                  f, c1.value_or(0), c1 && *c1 > 0 ? f / *c1 : 0, s, c2.value_or(0), c2 && *c2 > 0 ? s / *c2 : 0);
      std::fflush(stdout);
    }
  }
}

// The server's peak memory over one call, above what it held before.
void MemoryFigure(ServeProcess& serve, httplib::Client& client, const std::string& label, const std::string& op,
                  const json& args) {
  serve.ResetPeak();
  const int64_t before = serve.StatusBytes("VmRSS:");
  Answer a = Call(client, op, args);
  const int64_t peak = serve.StatusBytes("VmHWM:");
  if (!a.ok) return;
  const double mb = 1024.0 * 1024.0;
  std::printf("%-44s peak %7.1f MB (%6.1f MB above the %5.1f MB before), answer %7.2f MB, peak growth / answer %.2fx\n",
              label.c_str(), peak / mb, (peak - before) / mb, before / mb, a.body.size() / mb,
              a.body.empty() ? 0 : static_cast<double>(peak - before) / static_cast<double>(a.body.size()));
  std::fflush(stdout);
}

void MemoryFigures(ServeProcess& serve, httplib::Client& client, const Engine& e) {
  std::printf("\n%s: peak memory of the talvin serve process (VmHWM)\n", e.server.type.c_str());
  MemoryFigure(serve, client, "RunQuery, 10M-row result capped at 1,001", "RunQuery",
               json::array({e.session, "SELECT * FROM " + e.Q("big"), 3600}));
  MemoryFigure(serve, client, "GetTableData, 100 rows a page (page 2)", "GetTableData",
               PageArgs(e, 2, 100, "id", false));
  MemoryFigure(serve, client, "GetTableData, one page of 100,000 rows", "GetTableData",
               PageArgs(e, 2, 100'000, "id", false));
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int runs = 1;
  bool memory_only = false;
  std::string binary = TALVIN_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0) only = a.substr(7);
    if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
    if (a == "--memory-only") memory_only = true;
    if (a.rfind("--binary=", 0) == 0) binary = a.substr(9);
  }
  std::vector<Engine> engines;
  if (only.empty() || only == "postgres") engines.push_back(Engine{PostgresServer(), "", "\""});
  if (only.empty() || only == "mysql") engines.push_back(Engine{MySQLServer(), "", "`"});
  for (Engine& e : engines) {
    if (!(e.server.type == "postgres" ? EnsurePostgresTable(e.server) : EnsureMySQLTable(e.server))) {
      std::fprintf(stderr, "bigdata_bench: no %s table (start the servers with scripts/services.sh start)\n",
                   e.server.type.c_str());
      return 1;
    }
  }

  std::printf("measuring %s\n", binary.c_str());
  ServeProcess serve(binary);
  if (!serve.Start()) {
    std::fprintf(stderr, "bigdata_bench: talvin serve did not start\n");
    return 1;
  }
  httplib::Client client("127.0.0.1", serve.port());
  client.set_keep_alive(true);
  client.set_read_timeout(3600, 0);
  for (Engine& e : engines) {
    json input = {{"name", "bigdata " + e.server.type}, {"type", e.server.type}, {"host", e.server.host},
                  {"port", e.server.port}, {"database", kDatabase}, {"username", e.server.user}};
    Answer created = Call(client, "CreateConnection", json::array({input, e.server.password}));
    if (!created.ok) return 1;
    Answer session = Call(client, "CreateSession", json::array({json::parse(created.body)["id"]}));
    if (!session.ok) return 1;
    e.session = json::parse(session.body).get<std::string>();
    // A first call warms the pool and the server's caches.
    Call(client, "GetTableData", PageArgs(e, 1, kPageSize, "id", true));
  }
  for (Engine& e : engines) MemoryFigures(serve, client, e);
  if (!memory_only) {
    for (Engine& e : engines) PagingFigures(client, e, runs);
  }
  serve.Stop();
  return 0;
}
