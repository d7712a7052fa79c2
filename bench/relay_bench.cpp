// How long a text delta takes from the relay's socket to the chat run's callback.
//
// The scripted relay streams 10,000 text deltas, each stamped with the steady clock's nanosecond count just
// before it is written; the receiver reads the stamp when the event reaches it and keeps the difference. The
// relay client (ProxyClient::Stream: line scanning, event parsing, the multi-handle loop) is measured against a
// bare libcurl easy loop over the same bytes, whose write callback only finds the line ends and reads the
// stamp. Both run in each iteration, one after the other (alternating which goes first), against the same
// relay. Reported, each as client, baseline and ratio (client / baseline):
// - the median latency, with a pause between events like a model that is writing (pause_us:50) and with the
//   relay writing as fast as it can (pause_us:0, where it mostly measures how far behind the reader falls);
// - the drain time, from the first event's stamp to the last event's arrival (the reading rate).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "agent/proxy_client.hpp"
#include "agent/proxy_wire.hpp"
#include "support/scripted_relay.hpp"

namespace {

using talvin::testing::RelayTurn;
using talvin::testing::ScriptedRelay;

constexpr int kEvents = 10'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

RelayTurn StampedTurn(std::chrono::microseconds pause) {
  RelayTurn turn;
  for (int i = 0; i < kEvents; ++i) {
    turn.Raw(R"(data: {"type":"text_delta","text":")" + std::string(talvin::testing::kSendTimeToken) + R"("})");
  }
  turn.Event({{"type", "done"}});
  turn.stamp_send_time = true;
  turn.delay_between = pause;
  return turn;
}

// What one receiver saw of one stream.
struct Run {
  std::vector<int64_t> latencies;  // ns, per event
  int64_t first_sent = 0;          // stamp of the first event
  int64_t last_arrived = 0;        // arrival time of the last event

  void Arrived(int64_t sent) {
    const int64_t now = NowNs();
    if (latencies.empty()) first_sent = sent;
    last_arrived = now;
    latencies.push_back(now - sent);
  }
  double MedianUs() {
    if (latencies.empty()) return 0;
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    return latencies[latencies.size() / 2] / 1000.0;
  }
  double DrainMs() const { return (last_arrived - first_sent) / 1e6; }
};

const std::vector<talvin::agent::AgentMessage> kMessages = {{.role = "user", .text = "Tell me about the orders."}};

Run ThroughClient(const talvin::agent::ProxyClient& client) {
  Run run;
  run.latencies.reserve(kEvents);
  auto status = client.Stream(talvin::base::Context::Background(), "You are helpful.", kMessages, {},
                              [&](const talvin::agent::StreamEvent& e) {
                                if (e.type != "text_delta") return;
                                run.Arrived(std::strtoll(e.text.c_str(), nullptr, 10));
                              });
  if (!status) std::abort();
  return run;
}

// The baseline receiver: curl hands over pieces, the callback finds the line ends and reads each stamp.
struct BareReader {
  std::string carry;
  Run run;

  void Line(std::string_view line) {
    constexpr std::string_view kHead = R"(data: {"type":"text_delta","text":")";
    if (!line.starts_with(kHead)) return;
    run.Arrived(std::strtoll(line.data() + kHead.size(), nullptr, 10));
  }

  static size_t Write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<BareReader*>(user);
    std::string_view chunk(data, size * count);
    while (!chunk.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      if (!nl) {
        self->carry.append(chunk);
        break;
      }
      const size_t take = static_cast<size_t>(nl - chunk.data());
      if (self->carry.empty()) {
        self->Line(chunk.substr(0, take));
      } else {
        self->carry.append(chunk.substr(0, take));
        self->Line(self->carry);
        self->carry.clear();
      }
      chunk.remove_prefix(take + 1);
    }
    return size * count;
  }
};

Run ThroughBareCurl(CURL* easy, const std::string& url, const std::string& body) {
  BareReader reader;
  reader.run.latencies.reserve(kEvents);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-User-ID: bench");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BareReader::Write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reader);
  const CURLcode rc = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) std::abort();
  return std::move(reader.run);
}

void BM_TextDeltaLatency(benchmark::State& state) {
  const auto pause = std::chrono::microseconds(state.range(0));
  ScriptedRelay relay;
  talvin::agent::ProxyClient client(relay.url(), "bench");
  const std::string url = relay.url() + "/v1/chat";
  const std::string body = *talvin::agent::MarshalProxyRequest("You are helpful.", kMessages, {});
  CURL* easy = curl_easy_init();

  std::vector<double> client_latency, bare_latency, client_drain, bare_drain;
  bool client_first = true;
  for (auto _ : state) {
    relay.Add(StampedTurn(pause));
    relay.Add(StampedTurn(pause));
    Run ours, bare;
    if (client_first) {
      ours = ThroughClient(client);
      bare = ThroughBareCurl(easy, url, body);
    } else {
      bare = ThroughBareCurl(easy, url, body);
      ours = ThroughClient(client);
    }
    client_first = !client_first;
    if (ours.latencies.size() != kEvents || bare.latencies.size() != kEvents) std::abort();
    client_latency.push_back(ours.MedianUs());
    bare_latency.push_back(bare.MedianUs());
    client_drain.push_back(ours.DrainMs());
    bare_drain.push_back(bare.DrainMs());
  }
  curl_easy_cleanup(easy);

  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  auto report = [&](const std::string& name, const std::vector<double>& ours, const std::vector<double>& bare) {
    const double a = median(ours), b = median(bare);
    state.counters[name + "_client"] = a;
    state.counters[name + "_baseline"] = b;
    state.counters[name + "_ratio"] = b > 0 ? a / b : 0;
  };
  report("latency_us", client_latency, bare_latency);
  report("drain_ms", client_drain, bare_drain);
}

BENCHMARK(BM_TextDeltaLatency)
    ->ArgName("pause_us")
    ->Arg(0)
    ->Arg(50)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
