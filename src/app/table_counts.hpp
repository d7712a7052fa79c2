// TableCounts: the row counts that GetTableData keeps per session and table, so that paging through a big
// table does not scan the whole table again for every page.
//
// A count is reused for the following pages of the same table and sort. It is taken again when the caller
// asks for it (the table viewer's refresh and Retry), when the sort changes, after a statement on the same
// session that can change data (DataChanged), and once it is older than kMaxAge. A count that was running
// while such a statement ended is not kept: it may have missed the change.
//
// Thread-safe; every method may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvin::app {

class TableCounts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMaxAge{60};

  explicit TableCounts(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Marks where a count starts: pass it to Put.
  struct Ticket {
    uint64_t generation = 0;
    Clock::time_point started{};
  };

  // The count kept for `table` in `session` under `sort`, and its age, when it may be reused.
  std::optional<std::pair<int64_t, Clock::duration>> Find(const std::string& session, const std::string& table,
                                                          std::string_view sort) const;
  Ticket Start(const std::string& session) const;
  // Keeps `total`, counted from `ticket` on, unless the session's data changed since.
  void Put(const std::string& session, const std::string& table, std::string_view sort, int64_t total,
           const Ticket& ticket);
  // A statement that may have changed data ran on the session: its counts are gone.
  void DataChanged(const std::string& session);
  // The session closed.
  void Forget(const std::string& session);

  // For tests: the clock that ages the counts.
  void SetClock(std::function<Clock::time_point()> now);

 private:
  struct Count {
    std::string sort;
    int64_t total = 0;
    Clock::time_point taken{};
  };
  struct Session {
    uint64_t generation = 0;
    std::map<std::string, Count, std::less<>> tables;
  };

  mutable std::mutex mu_;
  std::function<Clock::time_point()> now_;      // mu_
  std::map<std::string, Session, std::less<>> sessions_;  // mu_
};

// True unless the statement's first word shows that it only reads: SELECT, SHOW, DESCRIBE, DESC, VALUES,
// TABLE, or EXPLAIN without ANALYZE. WITH counts as changing (a data-modifying CTE), and so does any word
// not known. A SELECT that calls a function that writes is not seen; the counts' age bounds that.
bool MayChangeData(std::string_view sql);

}  // namespace talvin::app
