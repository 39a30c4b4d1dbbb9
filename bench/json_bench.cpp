// Reading and writing wire JSON: a typical agent request, and bodies near the
// 2 MiB request limit (many small values, one long string). The peak-memory
// cases report the most heap held at once while reading a body, per byte of
// body ("peak_x"): a value the record does not read should cost next to
// nothing beyond the body itself.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "infra/json/reader.h"

namespace {

// Heap bytes in use, and the most since the last reset (operator new below).
std::atomic<std::int64_t> heap_live{0};
std::atomic<std::int64_t> heap_peak{0};

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::int64_t now = heap_live += static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap_live -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using vq_infra::json::Json;
using vq_infra::json::RecordReader;

struct Request {
  static constexpr std::string_view json_name = "Request";
  std::string agent_type, chat_id;
  std::optional<std::string> agent_id;
  Json data;
  static Request read_json(RecordReader& r) {
    Request q;
    q.agent_type = r.required<std::string>("agent_type");
    q.chat_id = r.required<std::string>("chat_id");
    q.agent_id = r.optional<std::string>("agent_id");
    q.data = r.required<Json>("data", vq_infra::json::Expect::Map);
    return q;
  }
};

std::string body_with(const std::string& data) {
  return R"({"agent_type":"coding","chat_id":"c1","agent_id":null,"org_id":"o","data":)" + data + "}";
}

void read_request(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto r = vq_infra::json::read<Request>(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadTypicalRequest(benchmark::State& state) {
  read_request(state, body_with(R"({"message":"Please fix the failing test in src/app.ts","files":["a.ts","b.ts"]})"));
}

void BM_ReadManySmallValues(benchmark::State& state) {
  std::string items = "[0";
  while (items.size() < 2'000'000) items += ",1";
  read_request(state, body_with(R"({"items":)" + items + "]}"));
}

void BM_ReadLongString(benchmark::State& state) {
  read_request(state, body_with(R"({"text":")" + std::string(2'000'000, 'x') + "\"}"));
}

// A record that reads two short fields of a body whose bulk it never reads.
struct Small {
  static constexpr std::string_view json_name = "Small";
  std::string agent_type, chat_id;
  static Small read_json(RecordReader& r) {
    Small q;
    q.agent_type = r.required<std::string>("agent_type");
    q.chat_id = r.required<std::string>("chat_id");
    return q;
  }
};

std::string numbers(std::size_t bytes) {
  std::string items = "[0";
  while (items.size() < bytes) items += ",1";
  return items + "]";
}

template <class T>
void peak_of_reading(benchmark::State& state, const std::string& body) {
  std::int64_t worst = 0;
  for (auto _ : state) {
    heap_peak = heap_live.load();
    const std::int64_t before = heap_live.load();
    auto r = vq_infra::json::read<T>(body);
    benchmark::DoNotOptimize(r);
    worst = std::max(worst, heap_peak.load() - before);
  }
  state.counters["peak_x"] = static_cast<double>(worst) / static_cast<double>(body.size());
}

// An unread member holding 2 MB of numbers, nested objects and escaped text.
void BM_PeakUnreadMembers(benchmark::State& state) {
  const std::string body = R"({"agent_type":"coding","chat_id":"c1","data":{"items":)" + numbers(1'000'000) +
                           R"(,"more":[{"a":"x\ny\u00e9","b":[[1,2],{"c":null}]}],"text":")" +
                           std::string(500'000, 'x') + R"("},"extra":)" + numbers(500'000) + "}";
  peak_of_reading<Small>(state, body);
}

// The same numbers read as a Json value: that DOM is what the caller asked for.
void BM_PeakReadJsonMember(benchmark::State& state) {
  peak_of_reading<Request>(state, body_with(R"({"items":)" + numbers(2'000'000) + "}"));
}

void BM_WriteRecord(benchmark::State& state) {
  Json value = Json::object();
  for (int i = 0; i < 1000; ++i) value["key" + std::to_string(i)] = {{"n", i}, {"f", i * 0.5}, {"s", "text\n"}};
  for (auto _ : state) benchmark::DoNotOptimize(vq_infra::json::to_string(value));
}

BENCHMARK(BM_ReadTypicalRequest);
BENCHMARK(BM_ReadManySmallValues);
BENCHMARK(BM_ReadLongString);
BENCHMARK(BM_WriteRecord);
BENCHMARK(BM_PeakUnreadMembers)->Iterations(5);
BENCHMARK(BM_PeakReadJsonMember)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
