#!/usr/bin/env bash
# Throwaway database servers for the integration tests: PostgreSQL 15 and MariaDB, both on 127.0.0.1 only,
# with their data in a temporary directory, each holding the Chinook sample database as `chinook`.
#
#   scripts/services.sh start    start both (already running: say so), load Chinook, print how to reach them
#   scripts/services.sh stop     stop both and remove their data
#   scripts/services.sh status   report each server
#
# Both servers accept the user `talvin` with password `talvin-test` over TCP (password authentication, so a
# wrong password is refused for real). The Debian service units are never used: the server binaries run
# directly. PostgreSQL refuses to run as root, so as root it runs as the `postgres` system user.
#
# Settings (environment):
#   TALVIN_SERVICES_DIR    where the data lives            (default /tmp/talvin-services)
#   TALVIN_SHARED_DATA     folder holding chinook/          (default <repository>/../shared/data)
#   TALVIN_TEST_PG_PORT    PostgreSQL port                  (default 54329)
#   TALVIN_TEST_MYSQL_PORT MariaDB port                     (default 33069)
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_dir="${TALVIN_SERVICES_DIR:-/tmp/talvin-services}"
shared_data="${TALVIN_SHARED_DATA:-$repo_root/../shared/data}"
pg_port="${TALVIN_TEST_PG_PORT:-54329}"
my_port="${TALVIN_TEST_MYSQL_PORT:-33069}"

# Absolute paths from here on: the servers and their tools run as another user, who may not be allowed into
# the current directory.
if [[ -d "$shared_data" ]]; then shared_data="$(cd "$shared_data" && pwd)"; fi
case "$base_dir" in /*) ;; *) base_dir="$PWD/$base_dir" ;; esac
cd /
user="talvin"
password="talvin-test"
database="chinook"

pg_bin="${TALVIN_PG_BIN:-/usr/lib/postgresql/15/bin}"
pg_dir="$base_dir/postgres"
pg_data="$pg_dir/data"
pg_run="$pg_dir/run"
pg_log="$pg_dir/server.log"

my_dir="$base_dir/mariadb"
my_data="$my_dir/data"
my_sock="$my_dir/mysqld.sock"
my_pid="$my_dir/mysqld.pid"
my_log="$my_dir/server.log"

marker="$base_dir/.talvin-services"


log() { echo "services: $*"; }
die() { echo "services: $*" >&2; exit 1; }

# Shows the end of a server log on standard error.
log_tail() {
  local file="$1"
  if [[ -f "$file" ]]; then
    echo "---- last lines of $file ----" >&2
    tail -n 40 "$file" >&2 || true
    echo "----" >&2
  fi
}

is_root() { [[ "$(id -u)" == 0 ]]; }

# Runs a command as the owner of the PostgreSQL data (postgres when we are root).
as_pg() {
  if is_root; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

find_mariadb_bin() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    for dir in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [[ -x "$dir/$name" ]]; then echo "$dir/$name"; return 0; fi
    done
  done
  return 1
}

pg_running() {
  [[ -f "$pg_data/postmaster.pid" ]] && as_pg "$pg_bin/pg_ctl" -D "$pg_data" status >/dev/null 2>&1
}

my_running() {
  local admin
  admin="$(find_mariadb_bin mariadb-admin mysqladmin)" || return 1
  [[ -S "$my_sock" ]] && "$admin" --no-defaults --socket="$my_sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

prepare_base() {
  mkdir -p "$base_dir"
  chmod 755 "$base_dir"
  touch "$marker"
}

# ---------------------------------------------------------------------------------------------------------
# PostgreSQL

pg_psql() {
  # Superuser access over the server's own Unix socket (trusted locally; TCP needs the password).
  as_pg "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_run" -p "$pg_port" -U postgres "$@"
}

start_postgres() {
  [[ -x "$pg_bin/pg_ctl" ]] || die "PostgreSQL 15 is not installed ($pg_bin/pg_ctl missing; apt-get install postgresql-15)"
  if pg_running; then
    log "PostgreSQL already running on 127.0.0.1:$pg_port"
  else
    mkdir -p "$pg_dir" "$pg_run"
    if is_root; then chown postgres: "$pg_dir" "$pg_run"; fi
    if [[ ! -f "$pg_data/PG_VERSION" ]]; then
      rm -rf "$pg_data" "$pg_dir/loaded"
      log "initialising PostgreSQL in $pg_data"
      if ! as_pg "$pg_bin/initdb" -D "$pg_data" -U postgres -E UTF8 --locale=C.UTF-8 \
          --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$pg_dir/initdb.log" 2>&1; then
        log_tail "$pg_dir/initdb.log"
        die "PostgreSQL initdb failed"
      fi
    fi
    log "starting PostgreSQL on 127.0.0.1:$pg_port"
    if ! as_pg "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_log" -w -t 60 \
        -o "-p $pg_port -k $pg_run -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
        start >/dev/null 2>&1 9>&-; then
      log_tail "$pg_log"
      die "PostgreSQL did not start"
    fi
  fi
  local i
  for i in $(seq 1 60); do
    if as_pg "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port"; then break; fi
    if (( i == 60 )); then log_tail "$pg_log"; die "PostgreSQL does not answer on 127.0.0.1:$pg_port"; fi
    sleep 0.5
  done
  if [[ ! -f "$pg_dir/loaded" ]]; then
    local sql="$shared_data/chinook/Chinook_PostgreSql.sql"
    [[ -f "$sql" ]] || die "Chinook SQL not found at $sql (set TALVIN_SHARED_DATA to the folder holding chinook/)"
    log "creating role $user and loading Chinook into database $database"
    pg_psql -d postgres -c "SET client_min_messages = warning" -c "DROP ROLE IF EXISTS $user" -c "CREATE ROLE $user LOGIN SUPERUSER PASSWORD '$password'" \
      >/dev/null || die "PostgreSQL: creating role $user failed"
    # The script drops and creates database chinook itself and switches to it (\c chinook).
    if ! as_pg "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_run" -p "$pg_port" -U "$user" -d postgres \
        <"$sql" >"$pg_dir/load.log" 2>&1; then
      log_tail "$pg_dir/load.log"
      die "PostgreSQL: loading Chinook failed"
    fi
    touch "$pg_dir/loaded"
  fi
}

stop_postgres() {
  if pg_running; then
    log "stopping PostgreSQL"
    as_pg "$pg_bin/pg_ctl" -D "$pg_data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      as_pg "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
}

# ---------------------------------------------------------------------------------------------------------
# MariaDB

my_client() {
  local client
  client="$(find_mariadb_bin mariadb mysql)" || die "MariaDB client not found"
  "$client" --no-defaults --socket="$my_sock" -uroot "$@"
}

start_mariadb() {
  local server install admin
  server="$(find_mariadb_bin mariadbd mysqld)" || die "MariaDB server not found (apt-get install mariadb-server)"
  install="$(find_mariadb_bin mariadb-install-db mysql_install_db)" || die "mariadb-install-db not found"
  admin="$(find_mariadb_bin mariadb-admin mysqladmin)" || die "mariadb-admin not found"
  local run_as
  run_as="$(id -un)"
  if my_running; then
    log "MariaDB already running on 127.0.0.1:$my_port"
  else
    mkdir -p "$my_dir"
    if [[ ! -d "$my_data/mysql" ]]; then
      rm -rf "$my_data" "$my_dir/loaded"
      log "initialising MariaDB in $my_data"
      if ! "$install" --no-defaults --datadir="$my_data" --user="$run_as" --auth-root-authentication-method=normal \
          --skip-test-db --skip-name-resolve >"$my_dir/install.log" 2>&1; then
        log_tail "$my_dir/install.log"
        die "MariaDB install-db failed"
      fi
    fi
    log "starting MariaDB on 127.0.0.1:$my_port"
    rm -f "$my_sock" "$my_pid"
    # setsid + closed standard streams: the server outlives this script and holds no terminal or pipe.
    setsid "$server" --no-defaults --datadir="$my_data" --socket="$my_sock" --pid-file="$my_pid" \
      --port="$my_port" --bind-address=127.0.0.1 --user="$run_as" --log-error="$my_log" \
      --skip-name-resolve --skip-log-bin --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-buffer-pool-size=64M \
      </dev/null >/dev/null 2>&1 9>&- &
    local i server_pid=$!
    for i in $(seq 1 120); do
      if my_running; then break; fi
      if ! kill -0 "$server_pid" 2>/dev/null && [[ ! -f "$my_pid" ]]; then
        log_tail "$my_log"; die "MariaDB exited during start-up"
      fi
      if (( i == 120 )); then log_tail "$my_log"; die "MariaDB does not answer on $my_sock"; fi
      sleep 0.5
    done
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$my_port") 2>/dev/null; then
      log_tail "$my_log"; die "MariaDB does not listen on 127.0.0.1:$my_port"
    fi
  fi
  if [[ ! -f "$my_dir/loaded" ]]; then
    local sql="$shared_data/chinook/Chinook_MySql.sql"
    [[ -f "$sql" ]] || die "Chinook SQL not found at $sql (set TALVIN_SHARED_DATA to the folder holding chinook/)"
    log "creating user $user and loading Chinook into database $database"
    my_client -e "
      DROP USER IF EXISTS '$user'@'%';
      DROP USER IF EXISTS '$user'@'localhost';
      CREATE USER '$user'@'%' IDENTIFIED BY '$password';
      CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
      GRANT ALL PRIVILEGES ON *.* TO '$user'@'%' WITH GRANT OPTION;
      GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
      FLUSH PRIVILEGES;" || die "MariaDB: creating user $user failed"
    # The script creates and uses database `Chinook`; names are case-sensitive here, so load it as `chinook`.
    if ! sed -e '1,40s/`Chinook`/`chinook`/g' "$sql" | my_client --default-character-set=utf8mb4 \
        >"$my_dir/load.log" 2>&1; then
      log_tail "$my_dir/load.log"
      die "MariaDB: loading Chinook failed"
    fi
    touch "$my_dir/loaded"
  fi
}

stop_mariadb() {
  local admin pid
  if my_running; then
    log "stopping MariaDB"
    admin="$(find_mariadb_bin mariadb-admin mysqladmin)"
    "$admin" --no-defaults --socket="$my_sock" -uroot shutdown >/dev/null 2>&1 || true
  fi
  if [[ -f "$my_pid" ]]; then
    pid="$(cat "$my_pid" 2>/dev/null || true)"
    if [[ -n "$pid" ]]; then
      local i
      for i in $(seq 1 60); do
        kill -0 "$pid" 2>/dev/null || break
        (( i == 40 )) && kill -KILL "$pid" 2>/dev/null
        sleep 0.5
      done
    fi
  fi
}

# ---------------------------------------------------------------------------------------------------------

print_coordinates() {
  cat <<EOF
PostgreSQL: postgresql://$user:$password@127.0.0.1:$pg_port/$database
            (psql "host=127.0.0.1 port=$pg_port user=$user dbname=$database", password $password)
MariaDB:    $user:$password@tcp(127.0.0.1:$my_port)/$database
            (mariadb -h 127.0.0.1 -P $my_port -u $user -p$password $database)
Data in $base_dir; stop with scripts/services.sh stop
EOF
}

cmd_start() {
  prepare_base
  start_postgres
  start_mariadb
  print_coordinates
}

cmd_stop() {
  [[ -d "$base_dir" ]] || { log "nothing to stop ($base_dir does not exist)"; return 0; }
  [[ -f "$marker" ]] || die "$base_dir was not made by this script; not touching it"
  stop_postgres
  stop_mariadb
  rm -rf "$base_dir"
  log "stopped; removed $base_dir"
}

cmd_status() {
  local rc=0
  if pg_running && as_pg "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port"; then
    echo "PostgreSQL: running on 127.0.0.1:$pg_port (data $pg_data)"
  else
    echo "PostgreSQL: not running"
    rc=1
  fi
  if my_running; then
    echo "MariaDB:    running on 127.0.0.1:$my_port (data $my_data)"
  else
    echo "MariaDB:    not running"
    rc=1
  fi
  return $rc
}

main() {
  local action="${1:-}"
  case "$action" in
    start|stop|status) ;;
    *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
  esac
  # One run at a time: several shells (or developers) may call this together.
  mkdir -p "$(dirname "$base_dir")"
  exec 9>"$base_dir.lock"
  flock -w 300 9 || die "another services.sh run holds $base_dir.lock"
  "cmd_$action"
}

main "$@"
