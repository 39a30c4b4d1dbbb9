// Reading and writing wire JSON: a typical agent request, and bodies near the
// 2 MiB request limit (many small values, one long string).
#include <benchmark/benchmark.h>

#include "infra/json/reader.h"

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

void BM_WriteRecord(benchmark::State& state) {
  Json value = Json::object();
  for (int i = 0; i < 1000; ++i) value["key" + std::to_string(i)] = {{"n", i}, {"f", i * 0.5}, {"s", "text\n"}};
  for (auto _ : state) benchmark::DoNotOptimize(vq_infra::json::to_string(value));
}

BENCHMARK(BM_ReadTypicalRequest);
BENCHMARK(BM_ReadManySmallValues);
BENCHMARK(BM_ReadLongString);
BENCHMARK(BM_WriteRecord);

}  // namespace

BENCHMARK_MAIN();
