// How the cost grows with the size of the data. Each benchmark reports items_per_second for
// its own unit of work (bytes of payload, nesting levels, map members, bytes of dot paths), so
// equal rates at every size mean linear cost.
//
//   growth/plugin/<bytes>          one Exec round trip through ClientGRPC to the real `user`
//                                  process (plaintext), mixed records of exactly that size;
//   growth/grpc_echo/<bytes>       the same bytes through the bare gRPC echo, for reference;
//   growth/decode/<bytes>          DecodeJSONList of the same text;
//   growth/encode/<bytes>          EncodeJSON of the decoded list;
//   nesting/<op>/<shape>/<depth>   decode, encode and DefaultText of nested lists or objects;
//                                  Dot of nested maps and UnDot of one deeply dotted key (per
//                                  byte of the keys they write: the paths are as long as the
//                                  nesting is deep, so their total grows with its square);
//   wide/<op>/<members>            Dot, UnDot (members under distinct heads, and all under one
//                                  head), DefaultText and EncodeJSON of one wide map;
//   keep/<way>/<bytes>             a host that keeps one record of a decoded document and drops
//                                  the rest: the record as it is ("member", which keeps the
//                                  document's arena) or its DeepCopy ("detached"). Per byte of
//                                  the document: decoding, taking the record, dropping the
//                                  document; the counter held_bytes is the memory the kept
//                                  record holds, copy_us the DeepCopy's own time.
//
// The payloads through the processes stop short of gRPC's default 4 MiB message limit: the
// plug-in's reply carries the payload plus its envelope, so the largest payload that both
// directions carry is a little under 4 MiB (kLargest below). The codec alone also runs at
// 4 MiB - 1.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support.h"
#include "qova/any/arena.h"
#include "qova/any/text.h"
#include "qova/host/launcher.h"
#include "qova/jsontext/json.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/grpc.h"

namespace {

using qova::any::List;
using qova::any::Variant;
using qova::bench::Clock;
using qova::maps::MapStrAny;

constexpr std::int64_t kMiB = 1024 * 1024;
// The largest payload whose echo fits gRPC's default message limit in both directions: the
// reply {"args":<payload>,"name":"echo"} in a proto.Response adds 33 bytes to the payload.
constexpr std::int64_t kLargest = 4 * kMiB - 64;
constexpr std::int64_t kCodecSizes[] = {64 * 1024, kMiB, 4 * kMiB - 1};
constexpr std::int64_t kProcessSizes[] = {64 * 1024, kMiB, kLargest};

const std::string& Text(std::int64_t size) {
  static std::map<std::int64_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, qova::bench::ExactMixed(size)).first;
  return it->second;
}

List Args(std::int64_t size) { return qova::jsontext::DecodeJSONList(Text(size)).value(); }

// Times each call of `call` on its own (manual time) after a warm-up call (two for short ones).
template <typename Call>
void TimeCalls(benchmark::State& state, std::int64_t units, Call call) {
  for (int i = 0; i < 2; ++i) {
    Clock::time_point t0 = Clock::now();
    if (!call()) {
      state.SkipWithError("warm-up call failed");
      return;
    }
    if (Clock::now() - t0 > std::chrono::milliseconds(20)) break;
  }
  if (!qova::bench::TimeEachCall(state, call, [](double) {})) return;
  state.SetItemsProcessed(state.iterations() * units);
  state.counters["units"] = static_cast<double>(units);
}

// --- through the processes -------------------------------------------------------------------

std::unique_ptr<qova::bench::PluginFixture>& PluginSlot() {
  static std::unique_ptr<qova::bench::PluginFixture> slot;
  return slot;
}

qova::modelcall::Model& Plugin() {
  auto& slot = PluginSlot();
  if (!slot) slot = qova::bench::StartPluginWithModel();
  return *slot->model;
}

void BM_Plugin(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  List args = Args(size);
  qova::modelcall::Model& model = Plugin();
  std::string error;
  TimeCalls(state, size, [&] {
    auto response = model.Exec("echo", args);
    if (!response.ok()) error = response.error().message();
    return response.ok() && response.value() != nullptr &&
           response.value()->Bytes != nullptr &&
           response.value()->Bytes->size() == static_cast<std::size_t>(size) + 23;
  });
  if (!error.empty()) state.SetLabel(error);
}

std::unique_ptr<qova::bench::EchoClient>& EchoSlot() {
  static std::unique_ptr<qova::bench::EchoClient> slot;
  return slot;
}

void BM_Echo(benchmark::State& state) {
  auto& slot = EchoSlot();
  if (!slot) slot = qova::bench::StartEchoClient(false, "growth-echo");
  const std::int64_t size = state.range(0);
  qovabench::Blob request;
  request.set_data(Text(size));
  TimeCalls(state, size, [&] {
    grpc::ClientContext context;
    qovabench::Blob reply;
    return slot->stub->Echo(&context, request, &reply).ok() &&
           reply.data().size() == static_cast<std::size_t>(size);
  });
}

// --- the codec alone -------------------------------------------------------------------------

void BM_Decode(benchmark::State& state) {
  const std::string& text = Text(state.range(0));
  TimeCalls(state, state.range(0), [&] { return qova::jsontext::DecodeJSONList(text).ok(); });
}

void BM_Encode(benchmark::State& state) {
  Variant v = Variant::FromList(Args(state.range(0)));
  TimeCalls(state, state.range(0), [&] { return qova::jsontext::EncodeJSON(v).ok(); });
}

// --- keeping one member ----------------------------------------------------------------------

// The bytes of arena chunks that live values hold (those cached for the next document aside).
double ArenaBytesInUse() {
  return static_cast<double>(qova::any::Arena::BytesHeld() - qova::any::Arena::BytesCached());
}

void BM_KeepMember(benchmark::State& state, bool detach) {
  const std::string& text = Text(state.range(0));
  const double idle = ArenaBytesInUse();
  double held = 0;
  double copy_seconds = 0;
  std::int64_t copies = 0;
  TimeCalls(state, state.range(0), [&] {
    Variant kept;
    {
      auto doc = qova::jsontext::DecodeJSONList(text);
      if (!doc.ok() || doc.value()->size() < 2) return false;
      kept = (*doc.value())[doc.value()->size() / 2];
      if (detach) {
        const Clock::time_point t0 = Clock::now();
        kept = qova::any::DeepCopy(kept);
        copy_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++copies;
      }
    }
    held = ArenaBytesInUse() - idle;
    benchmark::DoNotOptimize(kept);
    return true;
  });
  state.counters["held_bytes"] = held;
  if (copies > 0) state.counters["copy_us"] = copy_seconds / static_cast<double>(copies) * 1e6;
}

// --- nesting -----------------------------------------------------------------------------------

// A payload `depth` levels deep, its own array included: nested lists, [[[...[]]]], or objects,
// [{"k":{"k":...{}}}].
std::string NestedText(bool objects, std::int64_t depth) {
  std::string s = "[";
  for (std::int64_t i = 2; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += objects ? "{}" : "[]";
  for (std::int64_t i = 2; i < depth; ++i) s += objects ? '}' : ']';
  s += "]";
  return s;
}

Variant Nested(bool objects, std::int64_t depth) {
  auto list = qova::jsontext::DecodeJSONList(NestedText(objects, depth));
  if (!list.ok()) qova::bench::Die("nested text: " + list.error().message());
  return (*list.value())[0];
}

void BM_NestedDecode(benchmark::State& state, bool objects) {
  std::string text = NestedText(objects, state.range(0));
  TimeCalls(state, state.range(0), [&] { return qova::jsontext::DecodeJSONList(text).ok(); });
}

void BM_NestedEncode(benchmark::State& state, bool objects) {
  Variant v = Nested(objects, state.range(0));
  TimeCalls(state, state.range(0), [&] { return qova::jsontext::EncodeJSON(v).ok(); });
}

void BM_NestedDefaultText(benchmark::State& state, bool objects) {
  Variant v = Nested(objects, state.range(0));
  // Nesting beyond kMaxTextDepth is cut off, so only that many levels are written.
  std::int64_t levels = std::min<std::int64_t>(state.range(0), qova::any::kMaxTextDepth);
  state.counters["levels_written"] = static_cast<double>(levels);
  TimeCalls(state, levels, [&] { return !qova::any::DefaultText(v).empty(); });
}

// {"k": {"k": ... {"k": 1}}} as MapStrAny at every level.
MapStrAny NestedMap(std::int64_t depth) {
  MapStrAny root = qova::maps::MakeMap();
  MapStrAny at = root;
  for (std::int64_t i = 1; i < depth; ++i) {
    MapStrAny next = qova::maps::MakeMap();
    at.Set("k", next);
    at = next;
  }
  at.Set("k", Variant(1.0));
  return root;
}

void BM_NestedDot(benchmark::State& state) {
  const std::int64_t depth = state.range(0);
  MapStrAny m = NestedMap(depth);
  // The paths are "k", "k.k", ...: depth of them, of 1, 3, ..., 2 * depth - 1 bytes.
  std::int64_t path_bytes = depth * depth;
  state.counters["path_bytes"] = static_cast<double>(path_bytes);
  TimeCalls(state, path_bytes, [&] { return m.Dot().Len() == depth; });
}

void BM_NestedUnDot(benchmark::State& state) {
  const std::int64_t depth = state.range(0);
  std::string key = "k";
  for (std::int64_t i = 1; i < depth; ++i) key += ".k";
  MapStrAny m = qova::maps::MakeMap();
  m.Set(key, Variant(1.0));
  // Every level stores the rest of the key under the new map, so the work is counted, as for
  // Dot, in bytes of the keys it must write: 2 * depth - 3 at the top, two fewer each level.
  std::int64_t key_bytes = 0;
  for (std::int64_t len = 2 * depth - 3; len > 0; len -= 2) key_bytes += len;
  state.counters["key_bytes"] = static_cast<double>(key_bytes);
  TimeCalls(state, key_bytes, [&] { return m.UnDot().Len() == 1; });
}

// --- wide maps ---------------------------------------------------------------------------------

// `members` members "m<i>", each a small map and a short list.
MapStrAny WideMap(std::int64_t members) {
  MapStrAny m = qova::maps::MakeMap();
  for (std::int64_t i = 0; i < members; ++i) {
    MapStrAny inner = qova::maps::MakeMap();
    inner.Set("x", Variant(static_cast<double>(i)));
    inner.Set("y", Variant("v"));
    m.Set("m" + std::to_string(i), inner);
  }
  return m;
}

// `members` dotted keys: "g<i>.x" (distinct heads) or "g.m<i>" (one head).
MapStrAny DottedMap(std::int64_t members, bool one_head) {
  MapStrAny m = qova::maps::MakeMap();
  for (std::int64_t i = 0; i < members; ++i) {
    std::string key = one_head ? "g.m" + std::to_string(i) : "g" + std::to_string(i) + ".x";
    m.Set(key, Variant(static_cast<double>(i)));
  }
  return m;
}

void BM_WideDot(benchmark::State& state) {
  MapStrAny m = WideMap(state.range(0));
  TimeCalls(state, state.range(0), [&] { return m.Dot().Len() == 3 * state.range(0); });
}

void BM_WideUnDot(benchmark::State& state, bool one_head) {
  MapStrAny m = DottedMap(state.range(0), one_head);
  const std::int64_t heads = one_head ? 1 : state.range(0);
  TimeCalls(state, state.range(0), [&] { return m.UnDot().Len() == heads; });
}

void BM_WideDefaultText(benchmark::State& state) {
  Variant v = WideMap(state.range(0)).ToVariant();
  TimeCalls(state, state.range(0), [&] { return !qova::any::DefaultText(v).empty(); });
}

void BM_WideEncode(benchmark::State& state) {
  Variant v = WideMap(state.range(0)).ToVariant();
  TimeCalls(state, state.range(0), [&] { return qova::jsontext::EncodeJSON(v).ok(); });
}

template <typename Fn, typename... Extra>
void Register(const std::string& name, std::initializer_list<std::int64_t> args, Fn fn,
              Extra... extra) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), fn, extra...);
  for (std::int64_t a : args) b->Arg(a);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void RegisterSizes(const std::string& name, const std::int64_t (&sizes)[3],
                   void (*fn)(benchmark::State&)) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
  for (std::int64_t s : sizes) b->Arg(s);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  RegisterSizes("growth/plugin", kProcessSizes, BM_Plugin);
  RegisterSizes("growth/grpc_echo", kProcessSizes, BM_Echo);
  RegisterSizes("growth/decode", kCodecSizes, BM_Decode);
  RegisterSizes("growth/encode", kCodecSizes, BM_Encode);
  Register("keep/member", {4 * kMiB - 1}, BM_KeepMember, false);
  Register("keep/detached", {4 * kMiB - 1}, BM_KeepMember, true);

  const std::initializer_list<std::int64_t> depths = {100, 1000, 10000};
  for (bool objects : {false, true}) {
    const std::string shape = objects ? "/objects" : "/lists";
    Register("nesting/decode" + shape, depths, BM_NestedDecode, objects);
    Register("nesting/encode" + shape, depths, BM_NestedEncode, objects);
    Register("nesting/default_text" + shape, depths, BM_NestedDefaultText, objects);
  }
  Register("nesting/dot/maps", depths, BM_NestedDot);
  Register("nesting/undot/key", depths, BM_NestedUnDot);

  const std::initializer_list<std::int64_t> widths = {1000, 10000, 100000};
  Register("wide/dot", widths, BM_WideDot);
  Register("wide/undot/heads", widths, BM_WideUnDot, false);
  Register("wide/undot/one_head", {100, 1000, 10000}, BM_WideUnDot, true);
  Register("wide/default_text", widths, BM_WideDefaultText);
  Register("wide/encode", widths, BM_WideEncode);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (auto& p = PluginSlot()) {
    p->model.reset();
    (void)p->process->Shutdown();
    p.reset();
  }
  EchoSlot().reset();
  qova::bench::RemoveScratchDir();
  return 0;
}
