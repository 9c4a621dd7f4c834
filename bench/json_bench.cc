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
#include <string_view>
#include <vector>

#include "bench/documents.h"
#include "qova/any/variant.h"
#include "qova/jsontext/json.h"

namespace {

using qova::bench::Document;

// Built on the first call and kept until exit. The registered benchmarks hold pointers to its
// elements, so the vector must not be copied, grown or reordered.
const std::vector<Document>& Docs() {
  static const std::vector<Document> docs = qova::bench::AllDocuments();
  return docs;
}

void DecodeQova(benchmark::State& state, const Document* doc) {
  for (auto _ : state) {
    auto list = qova::jsontext::DecodeJSONList(doc->text);
    if (!list.ok()) {
      state.SkipWithError(list.error().message().c_str());
      // SkipWithError only marks the run as failed; the loop must be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(list.value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

// RapidJSON's default number reading is fast but not always correctly rounded; the full
// precision flag makes it round correctly, as ours does.
template <unsigned kFlags>
void DecodeRapidJSON(benchmark::State& state, const Document* doc) {
  for (auto _ : state) {
    // A fresh document each time, so allocating and freeing its memory is timed, as it is for the
    // lists of DecodeQova.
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

void DecodeNlohmann(benchmark::State& state, const Document* doc) {
  for (auto _ : state) {
    // With its default arguments parse throws on malformed text, hence no error branch here.
    auto j = nlohmann::json::parse(doc->text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

void DecodeSimdjson(benchmark::State& state, const Document* doc) {
  // The parser lives outside the loop, so its buffers are reused from one iteration to the next.
  // The parsed values live in the parser and last only until its next parse.
  simdjson::dom::parser parser;
  // simdjson may read past the end of the text and needs padding there; this one copy is made
  // before timing starts.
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

// Decoding happens once, before the loop, so only the writer is timed.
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
    // A new buffer each iteration, so its growth from empty is part of the measured time.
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
    // Without arguments dump writes compact text, with no indentation, like the other writers.
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

// Documents for the writers only, of the shapes where a writer's string rule shows: texts in
// scripts beyond ASCII (with the punctuation that shares U+2028's first byte), long texts with a
// few escapes, and many short keys.
std::string NonAsciiTexts(std::size_t target) {
  qova::bench::Lcg rng(11);
  // The pieces are pasted between quotes as they are, so each must already be valid inside a JSON
  // string: "a\\nb " puts a backslash and an n into the text, which a reader turns into a newline.
  static const char* kPieces[] = {"\u65e5\u672c\u8a9e\u306e\u6587\u7ae0",   // Japanese
                                  "\u043f\u0440\u0438\u0432\u0435\u0442 ",  // Cyrillic
                                  "\u201cquoted\u201d ",
                                  "\u2014 ",
                                  "caf\u00e9 ",
                                  "\u00fcber ",
                                  "\u4e2d\u6587",
                                  "plain words ",
                                  "a\\nb ",
                                  "x < y "};
  std::string s = "[";
  // The size is checked only between strings, so target is a lower bound that the last string may
  // overshoot. A target of 0 or 1 gives "[]".
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += '"';
    // 10 to 209 pieces, given that Below(n) stays under n, as the index into the ten pieces also
    // requires.
    const int n = 10 + static_cast<int>(rng.Below(200));
    for (int j = 0; j < n; ++j) s += kPieces[rng.Below(10)];
    s += '"';
  }
  return s + "]";
}

std::string LongTextsFewEscapes(std::size_t target) {
  qova::bench::Lcg rng(12);
  std::string s = "[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += '"';
    // 4096 to 65535 bytes of contents.
    const std::size_t n = 4096 + rng.Below(60 * 1024);
    // start is taken after the opening quote, so n counts contents only. The string ends with the
    // first word and separator that reach n.
    for (std::size_t start = s.size(); s.size() - start < n;) {
      qova::bench::AppendWord(rng, &s);
      // One draw picks the separator: 0 and 1 give JSON escapes, 2 an ampersand, which JSON lets
      // stand unescaped, and the other 37 of 40 values a plain space.
      const auto r = rng.Below(40);
      s += r == 0 ? "\\n" : r == 1 ? " \\\"x\\\" " : r == 2 ? " & " : " ";
    }
    s += '"';
  }
  return s + "]";
}

std::string ShortKeys(std::size_t target) {
  qova::bench::Lcg rng(13);
  // Twenty distinct keys, one for each pass of the inner loop, which indexes this table directly;
  // its bound of 20 must change with the table.
  static const char* kKeys[] = {"a",  "b",  "id",  "n",   "ok",  "x",   "y",   "z",   "ts",  "v",
                                "k1", "k2", "lat", "lon", "tag", "seq", "src", "dst", "ttl", "len"};
  std::string s = "[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += '{';
    for (int j = 0; j < 20; ++j) {
      if (j) s += ',';
      s += '"';
      s += kKeys[j];
      s += "\":";
      // About a third of the values are literals, split between true and null; the rest are
      // integers from 0 to 999.
      s += rng.Below(3) == 0 ? (rng.Below(2) ? "true" : "null") : std::to_string(rng.Below(1000));
    }
    s += '}';
  }
  return s + "]";
}

// Kept apart from Docs() so that main can pair these with the writers alone. The sizes in the
// names are the targets, which the texts slightly exceed.
const std::vector<Document>& EncodeOnlyDocs() {
  static const std::vector<Document> docs = {
      {"texts_nonascii_1MiB", NonAsciiTexts(1024 * 1024)},
      {"texts_long_few_escapes_1MiB", LongTextsFewEscapes(1024 * 1024)},
      {"short_keys_64KiB", ShortKeys(64 * 1024)}};
  return docs;
}

struct Peer {
  // Must begin with "encode/" for a writer: main selects by that prefix.
  const char* name;
  void (*fn)(benchmark::State&, const Document*);
};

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
  for (const Document& doc : Docs()) {
    for (const Peer& p : kPeers) {
      // The benchmark runs only later, in RunSpecifiedBenchmarks, so doc must be a reference into
      // the static vector; the address of a loop copy would dangle by then.
      benchmark::RegisterBenchmark((std::string(p.name) + "/" + doc.name).c_str(), p.fn, &doc);
    }
  }
  for (const Document& doc : EncodeOnlyDocs()) {
    for (const Peer& p : kPeers) {
      if (std::string_view(p.name).starts_with("encode/")) {
        benchmark::RegisterBenchmark((std::string(p.name) + "/" + doc.name).c_str(), p.fn, &doc);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is an error and
  // nothing is run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
