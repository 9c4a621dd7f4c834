// JSON text throughput: our payload reader and writer against RapidJSON, nlohmann::json and
// simdjson on the same documents. Every figure is bytes of the document's text per second, also
// for the writers (whose output lengths differ a little: escaping, number forms), so that the
// ratio of two figures is the ratio of their times on the same data.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/documents.h"
#include "qova/any/variant.h"
#include "qova/jsontext/json.h"

namespace {

using qova::bench::Document;

// Built on first use and kept until exit. The registered benchmarks hold pointers into this
// vector, so it must not be changed or rebuilt after registration.
const std::vector<Document>& Docs() {
  static const std::vector<Document> docs = qova::bench::AllDocuments();
  return docs;
}

void DecodeQova(benchmark::State& state, const Document* doc) {
  for (auto _ : state) {
    auto list = qova::jsontext::DecodeJSONList(doc->text);
    if (!list.ok()) {
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      state.SkipWithError(list.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(list.value());
  }
  // The total covers all iterations: 1000 passes over a 100-byte text count as 100000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

// RapidJSON's default number reading is fast but not always correctly rounded; the full
// precision flag makes it round correctly, as ours does.
template <unsigned kFlags>
void DecodeRapidJSON(benchmark::State& state, const Document* doc) {
  for (auto _ : state) {
    // A new Document each time, so allocating and freeing the tree is part of the measured cost.
    rapidjson::Document d;
    d.Parse<kFlags>(doc->text.data(), doc->text.size());
    if (d.HasParseError()) {
      state.SkipWithError("rapidjson parse error");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

// There is no error branch because parse throws on malformed text by default.
void DecodeNlohmann(benchmark::State& state, const Document* doc) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc->text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

void DecodeSimdjson(benchmark::State& state, const Document* doc) {
  // The parser lives outside the loop, so its buffers are reused from one iteration to the next.
  // Each result points into the parser and is valid only until the next parse.
  simdjson::dom::parser parser;
  // simdjson needs spare readable bytes after the text; copying it into a padded string here keeps
  // that copy out of the timing.
  simdjson::padded_string padded(doc->text);
  for (auto _ : state) {
    auto result = parser.parse(padded);
    if (result.error()) {
      state.SkipWithError("simdjson parse error");
      break;
    }
    benchmark::DoNotOptimize(result.value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

// Decodes the document once before the loop, so that only writing is timed.
void EncodeQova(benchmark::State& state, const Document* doc) {
  auto list = qova::jsontext::DecodeJSONList(doc->text);
  qova::any::Variant v = qova::any::Variant::FromList(list.value());
  for (auto _ : state) {
    auto text = qova::jsontext::EncodeJSON(v);
    if (!text.ok()) {
      state.SkipWithError(text.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(text.value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

void EncodeRapidJSON(benchmark::State& state, const Document* doc) {
  rapidjson::Document d;
  d.Parse(doc->text.data(), doc->text.size());
  for (auto _ : state) {
    // Buffer and writer start empty in each iteration, so growing the output is timed, as it is
    // for the writers that return a new string.
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

void EncodeNlohmann(benchmark::State& state, const Document* doc) {
  auto j = nlohmann::json::parse(doc->text);
  for (auto _ : state) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

// Pairs a name prefix with a benchmark function; the shared signature lets one loop register
// readers and writers alike.
struct Peer {
  const char* name;
  void (*fn)(benchmark::State&, const Document*);
};

// The two RapidJSON readers are one template instantiated with different flags, so they differ
// only in how numbers are parsed.
const Peer kPeers[] = {
    {"decode/qova", DecodeQova},
    {"decode/rapidjson", DecodeRapidJSON<rapidjson::kParseDefaultFlags>},
    {"decode/rapidjson_fullprec", DecodeRapidJSON<rapidjson::kParseFullPrecisionFlag>},
    {"decode/nlohmann", DecodeNlohmann},
    {"decode/simdjson", DecodeSimdjson},
    {"encode/qova", EncodeQova},
    {"encode/rapidjson", EncodeRapidJSON},
    {"encode/nlohmann", EncodeNlohmann},
};

}  // namespace

int main(int argc, char** argv) {
  // Documents form the outer loop, so all peers for one document are registered next to each
  // other, as in "decode/qova/call_100B" and then "decode/rapidjson/call_100B". Four documents and
  // eight peers give 32 benchmarks.
  for (const Document& doc : Docs()) {
    for (const Peer& p : kPeers) {
      // The loop variable must stay a reference: &doc then points into the static vector and
      // outlives this loop, while a copy would be gone before the benchmarks run.
      benchmark::RegisterBenchmark((std::string(p.name) + "/" + doc.name).c_str(), p.fn, &doc);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Flags that the library did not consume end the program with status 1 before anything is
  // measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
