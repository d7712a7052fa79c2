/*
 * Keeps row totals per session and table behind one mutex, and judges from a statement's first
 * word whether it may change data. A counter calls Start before it counts and Put afterwards. The
 * ticket between them carries the session's generation, which DataChanged raises, so a total that
 * overlapped a change is dropped. Find then answers from what Put stored.
 */
#include "app/table_counts.hpp"

#include <cctype>

#include "db/sql_text.hpp"

namespace talvin::app {

std::optional<std::pair<int64_t, TableCounts::Clock::duration>> TableCounts::Find(const std::string& session,
                                                                                  const std::string& table,
                                                                                  std::string_view sort) const {
  std::lock_guard lock(mu_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return std::nullopt;
  auto t = s->second.tables.find(table);
  if (t == s->second.tables.end() || t->second.sort != sort) return std::nullopt;
  const Clock::duration age = now_() - t->second.taken;
  // An age of exactly kMaxAge still passes.
  if (age > kMaxAge) return std::nullopt;
  return std::make_pair(t->second.total, age);
}

TableCounts::Ticket TableCounts::Start(const std::string& session) const {
  std::lock_guard lock(mu_);
  auto s = sessions_.find(session);
  // An unknown session gives 0, the generation a new Session starts with, so its first Put
  // matches.
  return Ticket{s == sessions_.end() ? 0 : s->second.generation, now_()};
}

void TableCounts::Put(const std::string& session, const std::string& table, std::string_view sort, int64_t total,
                      const Ticket& ticket) {
  std::lock_guard lock(mu_);
  Session& s = sessions_[session];
  if (s.generation != ticket.generation) return;
  // Dated from the start of the count, so a slow count has already aged when it is stored.
  s.tables[table] = Count{std::string(sort), total, ticket.started};
}

void TableCounts::DataChanged(const std::string& session) {
  std::lock_guard lock(mu_);
  // Creates the entry when there is none: a first count still running holds generation 0, meets 1
  // in Put and is dropped.
  Session& s = sessions_[session];
  ++s.generation;
  s.tables.clear();
}

void TableCounts::Forget(const std::string& session) {
  std::lock_guard lock(mu_);
  sessions_.erase(session);
}

void TableCounts::SetClock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

bool MayChangeData(std::string_view sql) {
  std::string_view rest = db::SkipLeadingComments(sql);
  while (!rest.empty() && rest.front() == '(') rest = db::SkipLeadingComments(rest.substr(1));
  auto word_of = [](std::string_view s) {
    std::string word;
    for (char c : s) {
      if (!std::isalpha(static_cast<unsigned char>(c))) break;
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return word;
  };
  const std::string first = word_of(rest);
  if (first == "select" || first == "show" || first == "describe" || first == "desc" || first == "values" ||
      first == "table") {
    return false;
  }
  if (first == "explain") {
    // EXPLAIN ANALYZE runs the statement it explains.
    std::string lower(rest);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matches both spellings, ANALYZE and ANALYSE, anywhere in the text; a mere name such as
    // "analytics" also counts as changing.
    return lower.find("analy") != std::string::npos;
  }
  return true;
}

}  // namespace talvin::app
