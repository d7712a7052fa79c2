/*
 * Maps operation names to handlers that decode a JSON argument array, call the app and encode its
 * result as JSON text. The constructor fills the table; Call looks a name up and runs its handler
 * on the caller's thread, and CallAsync does the same on a detached thread and reports through a
 * callback. Operation and Invoke do the decoding, while Answer and AnswerList do the encoding.
 * Handlers keep a reference to the app, so it must outlive the bridge. The destructor waits for
 * the asynchronous calls still counted in async_running_.
 */
#include "bridge/bridge.hpp"

#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "app/app.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "bridge/decode.hpp"

namespace talvin::bridge {

using nlohmann::json;

namespace {

CallResult Rejected(std::string text) { return {CallResult::Status::kRejected, std::move(text)}; }

// How an operation's empty list travels: as null or as [].
enum class EmptyList { kNull, kArray };

// The answer for a finished document: the text, or a rejection when a value had no JSON form.
CallResult Finish(base::JsonWriter&& w) {
  // Finish consumes the writer, so nothing can be added to the document afterwards.
  auto text = std::move(w).Finish();
  if (!text) return Rejected(text.error().message());
  return {CallResult::Status::kOk, std::move(*text)};
}

void WriteValue(base::JsonWriter& w, const std::string& s) { w.String(s); }
// Accepts only types that have a WriteJson overload, so an operation returning any other type
// fails to compile here unless a plain overload takes it.
template <typename T>
requires requires(base::JsonWriter& w, const T& v) { WriteJson(w, v); }
void WriteValue(base::JsonWriter& w, const T& v) { WriteJson(w, v); }
void WriteValue(base::JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();  // std::map: keys in ascending byte order
  for (const auto& [k, v] : m) w.Member(k, v);
  w.EndObject();
}

// A Status is a Result<void> and would also match the template below; being a plain function, this
// one is preferred. Success has no value to send, so the answer is the JSON text null.
CallResult Answer(const base::Status& st) {
  if (!st) return Rejected(st.error().message());
  return {CallResult::Status::kOk, "null"};
}

template <typename T>
CallResult Answer(const base::Result<T>& r) {
  if (!r) return Rejected(r.error().message());
  base::JsonWriter w;
  WriteValue(w, *r);
  return Finish(std::move(w));
}

template <typename T>
CallResult AnswerList(const base::Result<std::vector<T>>& r, EmptyList empty) {
  if (!r) return Rejected(r.error().message());
  base::JsonWriter w;
  // Only an empty list depends on the choice: with kNull it travels as null, with kArray as []. A
  // list with items is written as an array either way.
  if (r->empty() && empty == EmptyList::kNull) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& item : *r) WriteValue(w, item);
    w.EndArray();
  }
  return Finish(std::move(w));
}

// Decodes the positional arguments of `Args...` and hands them to `fn`, which returns the CallResult.
template <typename... Args, typename Fn, size_t... I>
CallResult Invoke(const Fn& fn, const json& args, std::index_sequence<I...>) {
  // All arguments are decoded before fn runs, so a bad last argument cannot leave an operation
  // half done. args must hold an element for each type, because indexing a const json array is not
  // bounds-checked. The braces fix the decoding order from left to right.
  std::tuple<base::Result<Args>...> decoded{DecodeArgument<Args>(args[I], I)...};
  // The fold below keeps the first failure: once error is set, the later positions are skipped. If
  // the second and third arguments are both bad, the caller hears about the second.
  std::optional<base::Error> error;
  ((error || std::get<I>(decoded).ok() || (error = std::get<I>(decoded).error(), true)), ...);
  if (error) return Rejected(error->message());
  return fn(std::move(*std::get<I>(decoded))...);
}

// Wraps fn as a handler with the uniform text-in, CallResult-out shape. The types in Args must be
// named by the caller, since they set both the expected argument count and the decoding of each
// position.
template <typename... Args, typename Fn>
Bridge::Handler Operation(std::string name, Fn fn) {
  return [name = std::move(name), fn = std::move(fn)](const std::string& args_json) -> CallResult {
    auto args = ParseArguments(name, args_json, sizeof...(Args));
    if (!args) return Rejected(args.error().message());
    return Invoke<Args...>(fn, *args, std::index_sequence_for<Args...>{});
  };
}

// Files each operation under its name.
struct Registrar {
  std::map<std::string, Bridge::Handler, std::less<>>& handlers;
  template <typename... Args, typename Fn>
  void Add(const std::string& name, Fn fn) {
    // emplace keeps the existing entry, so a name registered twice would silently stay with its
    // first handler.
    handlers.emplace(name, Operation<Args...>(name, std::move(fn)));
  }
};

}  // namespace

Bridge::Bridge(app::App& app) {
  using std::string;
  // The registrar only borrows handlers_ and is needed no longer than this constructor.
  Registrar r{handlers_};

  // Saved connections.
  r.Add<>("ListConnections", [&app] { return AnswerList(app.ListConnections(), EmptyList::kNull); });
  r.Add<app::ConnectionInput, string>("CreateConnection", [&app](app::ConnectionInput input, string password) {
    return Answer(app.CreateConnection(input, password));
  });
  r.Add<int64_t, app::ConnectionInput, string>("UpdateConnection",
                                                 [&app](int64_t id, app::ConnectionInput input, string password) {
                                                   return Answer(app.UpdateConnection(id, input, password));
                                                 });
  r.Add<int64_t>("DeleteConnection", [&app](int64_t id) { return Answer(app.DeleteConnection(id)); });
  r.Add<int64_t, string>("TestConnection",
                         [&app](int64_t id, string password) { return Answer(app.TestConnection(id, password)); });
  r.Add<app::ConnectionInput, string>("TestConnectionInput", [&app](app::ConnectionInput input, string password) {
    return Answer(app.TestConnectionInput(input, password));
  });
  // GetAppInfo returns a plain value, and wrapping it in a Result lets it use the same Answer path
  // as the calls that can fail.
  r.Add<>("GetAppInfo", [&app] { return Answer(base::Result<std::map<string, string>>(app.GetAppInfo())); });
  r.Add<>("BrowseForSQLiteFile", [&app] { return Answer(app.BrowseForSQLiteFile()); });

  // Sessions, table browsing and ad-hoc queries.
  r.Add<int64_t>("CreateSession", [&app](int64_t conn) { return Answer(app.CreateSession(conn)); });
  r.Add<string>("CloseSession", [&app](string session) { return Answer(app.CloseSession(session)); });
  r.Add<string>("ListTables",
                [&app](string session) { return AnswerList(app.ListTables(session), EmptyList::kArray); });
  r.Add<string, string>("GetTableSchema", [&app](string session, string table) {
    return AnswerList(app.GetTableSchema(session, table), EmptyList::kArray);
  });
  // An optional eighth argument, true for the viewer's refresh and Retry, counts the table's rows again.
  handlers_.emplace("GetTableData", [&app](const std::string& args_json) -> CallResult {
    auto args = ParseArguments("GetTableData", args_json, 8, 1);
    if (!args) return Rejected(args.error().message());
    // Invoke reads eight positions, so a seven-argument call is filled up with recount = false
    // first.
    if (args->size() == 7) args->push_back(false);
    return Invoke<string, string, int64_t, int64_t, string, string, int64_t, bool>(
        [&app](string session, string table, int64_t page, int64_t page_size, string sort_col, string sort_dir,
               int64_t timeout, bool recount) {
          return Answer(app.GetTableData(session, table, page, page_size, sort_col, sort_dir, timeout, recount));
        },
        *args, std::make_index_sequence<8>{});
  });
  r.Add<string, string, int64_t>("RunQuery", [&app](string session, string sql, int64_t timeout) {
    return Answer(app.RunQuery(session, sql, timeout));
  });

  // Chat control. StartChat and StopChat never fail once their arguments are read.
  r.Add<app::ChatRequest>("StartChat", [&app](app::ChatRequest req) {
    app.StartChat(req);
    return Answer(base::Ok());
  });
  r.Add<string>("StopChat", [&app](string session) {
    app.StopChat(session);
    return Answer(base::Ok());
  });
  r.Add<string, bool>("SubmitApproval",
                      [&app](string call, bool approved) { return Answer(app.SubmitApproval(call, approved)); });

  // Model settings. The API key goes in only: no answer carries it.
  r.Add<>("GetModelSettings", [&app] { return Answer(app.GetModelSettings()); });
  r.Add<app::ModelSettingsInput>("SaveModelSettings",
                                 [&app](app::ModelSettingsInput in) { return Answer(app.SaveModelSettings(in)); });
  r.Add<app::ModelSettingsInput>("TestModelSettings",
                                 [&app](app::ModelSettingsInput in) { return Answer(app.TestModelSettings(in)); });

  // Self-update. CheckForUpdates and GetUpdateDebugInfo never fail.
  r.Add<>("CheckForUpdates", [&app] { return Answer(base::Result<app::UpdateInfo>(app.CheckForUpdates())); });
  r.Add<>("PrepareUpdate", [&app] { return Answer(app.PrepareUpdate()); });
  r.Add<>("ApplyUpdate", [&app] { return Answer(app.ApplyUpdate()); });
  r.Add<>("GetUpdateDebugInfo",
          [&app] { return Answer(base::Result<app::UpdateDebugInfo>(app.GetUpdateDebugInfo())); });

  // Outside services: feedback, and the analytics choice the relay follows.
  r.Add<string, string>("SubmitFeedback", [&app](string message, string category) {
    return Answer(app.SubmitFeedback(message, category));
  });
  r.Add<bool>("SetAnalyticsOptOut", [&app](bool opted_out) { return Answer(app.SetAnalyticsOptOut(opted_out)); });

  // Chat history and saved queries.
  r.Add<string, int64_t, string>("CreateChatSession", [&app](string id, int64_t conn, string label) {
    return Answer(app.CreateChatSession(id, conn, label));
  });
  r.Add<int64_t>("ListChatSessions",
                 [&app](int64_t conn) { return AnswerList(app.ListChatSessions(conn), EmptyList::kArray); });
  r.Add<string, string>("UpdateChatSessionLabel",
                        [&app](string id, string label) { return Answer(app.UpdateChatSessionLabel(id, label)); });
  r.Add<string>("DeleteChatSession", [&app](string id) { return Answer(app.DeleteChatSession(id)); });
  r.Add<app::ChatMessage>("SaveChatMessage",
                            [&app](app::ChatMessage msg) { return Answer(app.SaveChatMessage(msg)); });
  r.Add<string>("ListChatMessages",
                [&app](string session) { return AnswerList(app.ListChatMessages(session), EmptyList::kArray); });
  r.Add<string, int64_t, string, string>("SaveQuery", [&app](string id, int64_t conn, string label, string sql) {
    return Answer(app.SaveQuery(id, conn, label, sql));
  });
  r.Add<int64_t>("ListSavedQueries",
                 [&app](int64_t conn) { return AnswerList(app.ListSavedQueries(conn), EmptyList::kArray); });
  r.Add<string>("DeleteSavedQuery", [&app](string id) { return Answer(app.DeleteSavedQuery(id)); });
}

// Runs before the members are destroyed, so handlers_, async_mu_ and async_cv_ are still alive for
// the threads that use them. It blocks as long as the slowest running call, its callback included.
Bridge::~Bridge() {
  std::unique_lock lock(async_mu_);
  async_cv_.wait(lock, [&] { return async_running_ == 0; });
}

// The map's transparent comparison lets find take the string_view without building a string.
bool Bridge::Has(std::string_view operation) const { return handlers_.find(operation) != handlers_.end(); }

std::vector<std::string> Bridge::Operations() const {
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

// kUnknown is returned only for a name that is not in the table; bad arguments, failed operations
// and exceptions come back as kRejected. Handlers may run at the same time on several threads, and
// the table is only read here, so no lock is taken.
CallResult Bridge::Call(std::string_view operation, std::string_view args_json) {
  auto it = handlers_.find(operation);
  if (it == handlers_.end()) {
    return {CallResult::Status::kUnknown, fmt::format("unknown operation {}", operation)};
  }
  // On a CallAsync thread an escaping exception would end the process, so whatever a handler
  // throws is logged and turned into a rejection.
  try {
    return it->second(std::string(args_json));
  } catch (const std::exception& e) {
    base::Logf("[App] {}: internal error: {}", operation, e.what());
    return Rejected(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    base::Logf("[App] {}: internal error", operation);
    return Rejected("internal error");
  }
}

// done normally runs on the new thread, but on the caller's own thread, before this returns, when
// no thread can be started. It must not destroy the bridge: on the new thread its own call is
// still counted, and the destructor would wait for it forever.
void Bridge::CallAsync(std::string operation, std::string args_json, std::function<void(CallResult)> done) {
  // Counted before the thread starts (it may finish at once) and uncounted when it cannot start, so the
  // destructor never waits for a call that has no thread.
  {
    std::lock_guard lock(async_mu_);
    ++async_running_;
  }
  // Shared so that the catch block can still reach the callback after a failed thread start has
  // destroyed the lambda and its copy.
  auto report = std::make_shared<std::function<void(CallResult)>>(std::move(done));
  try {
    // operation is copied, not moved, because the catch block still logs it; args_json is not
    // needed again and is moved.
    std::thread([this, operation, args_json = std::move(args_json), report] {
      (*report)(Call(operation, args_json));
      std::lock_guard lock(async_mu_);
      // Notifying under the lock keeps the destructor from leaving its wait, and destroying
      // async_cv_, while notify_all is still running.
      if (--async_running_ == 0) async_cv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    {
      // Undoes the count added above, in its own scope so that the callback below runs without the
      // lock.
      std::lock_guard lock(async_mu_);
      if (--async_running_ == 0) async_cv_.notify_all();
    }
    base::Logf("[App] {}: cannot start a thread for the call: {}", operation, e.what());
    (*report)(Rejected(fmt::format("cannot start a thread for the call: {}", e.what())));
  }
}

}  // namespace talvin::bridge
