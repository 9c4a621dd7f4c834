// Deterministic JSON documents for the benchmarks. Every document is a top-level array, so the
// payload reader accepts it.
#ifndef QOVA_BENCH_DOCUMENTS_H_
#define QOVA_BENCH_DOCUMENTS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qova::bench {

struct Document {
  std::string name;
  std::string text;
};

// A small linear congruential generator: the same documents on every machine.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return s_ >> 33;
  }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }

 private:
  std::uint64_t s_;
};

inline void AppendWord(Lcg& rng, std::string* out) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta",  "echo", "foxtrot",
                                 "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  out->append(kWords[rng.Below(12)]);
}

// A typical call's arguments: about 100 bytes.
inline std::string SmallCall() {
  return R"([1,"a<b",null,{"user":"alice","id":42,"tags":["x","y"]},3.5,true,"hello world"])";
}

// Mixed records: objects with strings, integers, floats, booleans and short arrays.
inline std::string Mixed(std::size_t target) {
  Lcg rng(1);
  std::string s = "[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"";
    AppendWord(rng, &s);
    s += ' ';
    AppendWord(rng, &s);
    s += "\",\"score\":" + std::to_string(rng.Below(100000)) + "." +
         std::to_string(rng.Below(1000)) + ",\"active\":" + (rng.Below(2) ? "true" : "false") +
         ",\"tags\":[\"";
    AppendWord(rng, &s);
    s += "\",\"";
    AppendWord(rng, &s);
    s += "\"],\"parent\":null}";
  }
  s += "]";
  return s;
}

// Nested records: orders, each with a customer object, a list of line objects and a note that
// is sometimes null. Names carry escapes and non-ASCII text.
inline std::string Orders(std::size_t target) {
  Lcg rng(5);
  // JSON text: \" \\ \t \n and \u escapes, raw UTF-8 (written as C++ escapes here), <>&.
  static const char* kNames[] = {"Ada Lovelace",
                                 "Zo\u00eb \\\"Z\\\" M\u00fcller",
                                 "\\u0141ukasz Nowak",
                                 "Ren\u00e9e O'Brien",
                                 "\u7530\u4e2d \\u592a\\u90ce",
                                 "Bj\u00f6rk <Gu\u00f0mundsd\u00f3ttir>",
                                 "Jos\\u00e9 & Mar\u00eda",
                                 "tab\\tseparated",
                                 "Grace Hopper \U0001F600",
                                 "\u00c6sir \\\\ Vanir"};
  static const char* kProducts[] = {
      "widget",      "gadget",      "caf\u00e9 beans", "\\\"deluxe\\\" kit", "cable 2m",
      "M\\u00fcsli", "tea <green>", "nuts & bolts",    "\u65e5\u672c\u8336"};
  static const char* kNotes[] = {"leave at the door", "call first\\nthen ring",
                                 "fragile: \\\"glass\\\"", "\\u00e0 l'attention de M. \u00c9mile"};
  std::string s = "[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(100000 + i) +
         ",\"customer\":{\"id\":" + std::to_string(rng.Below(5000)) + ",\"name\":\"" +
         kNames[rng.Below(10)] + "\",\"email\":\"";
    AppendWord(rng, &s);
    s += "@example.org\",\"vip\":" + std::string(rng.Below(4) == 0 ? "true" : "false") +
         "},\"lines\":[";
    const int lines = 1 + static_cast<int>(rng.Below(4));
    for (int j = 0; j < lines; ++j) {
      if (j) s += ',';
      s += "{\"sku\":\"";
      AppendWord(rng, &s);
      s += "-" + std::to_string(rng.Below(1000)) + "\",\"name\":\"" + kProducts[rng.Below(9)] +
           "\",\"qty\":" + std::to_string(1 + rng.Below(9)) +
           ",\"price\":" + std::to_string(rng.Below(500)) + "." +
           std::to_string(10 + rng.Below(90)) + "}";
    }
    s += "],\"note\":";
    if (rng.Below(3) == 0) {
      s += "\"" + std::string(kNotes[rng.Below(4)]) + "\"";
    } else {
      s += "null";
    }
    s += ",\"paid\":" + std::string(rng.Below(2) ? "true" : "false") + "}";
  }
  s += "]";
  return s;
}

// Number-heavy: arrays of integers, decimals and exponent forms.
inline std::string Numbers(std::size_t target) {
  Lcg rng(2);
  std::string s = "[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += '[';
    for (int j = 0; j < 8; ++j) {
      if (j) s += ',';
      switch (rng.Below(4)) {
        case 0:
          s += std::to_string(rng.Next());
          break;
        case 1:
          s += '-';
          s += std::to_string(rng.Below(1000));
          s += '.';
          s += std::to_string(rng.Next() % 1000000);
          break;
        case 2:
          s += std::to_string(rng.Below(10));
          s += '.';
          s += std::to_string(rng.Below(100000));
          s += 'e';
          s += std::to_string(static_cast<int>(rng.Below(60)) - 30);
          break;
        default:
          s += std::to_string(rng.Below(100));
          break;
      }
    }
    s += ']';
  }
  s += "]";
  return s;
}

// String-heavy: long strings with escapes and non-ASCII text.
inline std::string Strings(std::size_t target) {
  Lcg rng(3);
  static const char* kPieces[] = {"plain text ",      "tab\\there ",
                                  "quote \\\"q\\\" ", "line\\nbreak ",
                                  "caf\xc3\xa9 ",     "\xe6\x97\xa5\xe6\x9c\xac ",
                                  "\\u00e9t\\u00e9 ", "emoji \xf0\x9f\x98\x80 ",
                                  "a<b&c>d ",         "slash / ",
                                  "\\ud83d\\ude00 "};
  std::string s = "[";
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += '"';
    int n = 4 + static_cast<int>(rng.Below(20));
    for (int j = 0; j < n; ++j) s += kPieces[rng.Below(11)];
    s += '"';
  }
  s += "]";
  return s;
}

// The argument list of a round-trip call, as JSON text of about `size` bytes: one short text for
// tiny payloads, mixed records from 256 bytes on.
inline std::string RoundTripPayload(std::size_t size) {
  if (size < 256) return "[\"" + std::string(size > 4 ? size - 4 : 0, 'x') + "\"]";
  return Mixed(size);
}

inline std::vector<Document> AllDocuments() {
  return {{"call_100B", SmallCall()},
          {"mixed_64KiB", Mixed(64 * 1024)},
          {"orders_64KiB", Orders(64 * 1024)},
          {"numbers_1MiB", Numbers(1024 * 1024)},
          {"strings_1MiB", Strings(1024 * 1024)}};
}

}  // namespace qova::bench

#endif  // QOVA_BENCH_DOCUMENTS_H_
