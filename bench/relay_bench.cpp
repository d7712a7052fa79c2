// How long a text delta takes from the relay's socket to the chat run's callback.
//
// The scripted relay streams 10,000 text deltas, each stamped with the steady clock's nanosecond count just
// before it is written; the receiver reads the stamp when the event reaches it and keeps the difference. The
// relay client (ProxyClient::Stream: line scanning, event parsing, the multi-handle loop) is measured against a
// bare libcurl easy loop over the same bytes, whose write callback only finds the line ends and reads the
// stamp. Both run in each iteration, one after the other, against the same relay. Reported: the median latency
// of each and their ratio (client / baseline), with the relay writing as fast as it can ("burst") and with a
// pause between events like a model that is writing ("paced").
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

double MedianUs(std::vector<int64_t>& ns) {
  if (ns.empty()) return 0;
  std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
  return ns[ns.size() / 2] / 1000.0;
}

const std::vector<talvin::agent::AgentMessage> kMessages = {{.role = "user", .text = "Tell me about the orders."}};

std::vector<int64_t> ThroughClient(const talvin::agent::ProxyClient& client) {
  std::vector<int64_t> latencies;
  latencies.reserve(kEvents);
  auto status = client.Stream(talvin::base::Context::Background(), "You are helpful.", kMessages, {},
                              [&](const talvin::agent::StreamEvent& e) {
                                if (e.type != "text_delta") return;
                                latencies.push_back(NowNs() - std::strtoll(e.text.c_str(), nullptr, 10));
                              });
  if (!status) std::abort();
  return latencies;
}

// The baseline receiver: curl hands over pieces, the callback finds the line ends and reads each stamp.
struct BareReader {
  std::string carry;
  std::vector<int64_t> latencies;

  void Line(std::string_view line) {
    constexpr std::string_view kHead = R"(data: {"type":"text_delta","text":")";
    if (!line.starts_with(kHead)) return;
    latencies.push_back(NowNs() - std::strtoll(line.data() + kHead.size(), nullptr, 10));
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

std::vector<int64_t> ThroughBareCurl(CURL* easy, const std::string& url, const std::string& body) {
  BareReader reader;
  reader.latencies.reserve(kEvents);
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
  return std::move(reader.latencies);
}

void BM_TextDeltaLatency(benchmark::State& state) {
  const auto pause = std::chrono::microseconds(state.range(0));
  ScriptedRelay relay;
  talvin::agent::ProxyClient client(relay.url(), "bench");
  const std::string url = relay.url() + "/v1/chat";
  const std::string body = *talvin::agent::MarshalProxyRequest("You are helpful.", kMessages, {});
  CURL* easy = curl_easy_init();

  std::vector<double> client_medians, bare_medians;
  bool client_first = true;
  for (auto _ : state) {
    relay.Add(StampedTurn(pause));
    relay.Add(StampedTurn(pause));
    std::vector<int64_t> ours, bare;
    if (client_first) {
      ours = ThroughClient(client);
      bare = ThroughBareCurl(easy, url, body);
    } else {
      bare = ThroughBareCurl(easy, url, body);
      ours = ThroughClient(client);
    }
    client_first = !client_first;
    if (ours.size() != kEvents || bare.size() != kEvents) std::abort();
    client_medians.push_back(MedianUs(ours));
    bare_medians.push_back(MedianUs(bare));
  }
  curl_easy_cleanup(easy);

  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double ours = median(client_medians);
  const double bare = median(bare_medians);
  state.counters["client_median_us"] = ours;
  state.counters["baseline_median_us"] = bare;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
  state.counters["events"] = kEvents;
}

BENCHMARK(BM_TextDeltaLatency)
    ->ArgName("pause_us")
    ->Arg(0)
    ->Arg(50)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
