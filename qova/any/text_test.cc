/*
 * Pins the exact text that DefaultText and the float functions give, by comparing whole strings.
 * Tables cover floats at both widths and the kinds one by one; later tests cover key order,
 * addresses of references, cycles, shared containers and the depth limit. Copies of a Variant
 * share their container's storage, which is how the cycle tests build a value that holds itself.
 */
#include "qova/any/text.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qova::any {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the expected address without std::to_chars. PRIxPTR gives lower-case digits without
// padding, as the printer does, and 32 bytes hold the 18 characters of a 64-bit address and the
// terminator.
std::string Address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return buf;
}

struct FloatCase {
  double value;
  const char* text;
};

TEST(FloatTextTest, Binary64) {
  // The pairs sit on both sides of the switch in form: 999999.9 has decimal exponent 5 and is
  // plain, 1e6 has 6 and isn't; 0.0001 has -4 and is plain, 0.00001 has -5 and isn't. Negative
  // zero keeps its sign.
  const std::vector<FloatCase> cases = {
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {999999.9, "999999.9"},
      {100000, "100000"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {-0.000015, "-1.5e-05"},
      {1, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {100.5, "100.5"},
      {-12.25, "-12.25"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {9007199254740992, "9.007199254740992e+15"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-1e-300, "-1e-300"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(FloatText(c.value), c.text) << c.text;
    // DefaultText passes doubles straight to FloatText, so this checks that shortcut and not the
    // float case in Printer.
    EXPECT_EQ(DefaultText(Variant(c.value)), c.text) << c.text;
  }
}

TEST(FloatTextTest, Binary32UsesItsOwnShortestDigits) {
  // The finite texts have just enough digits to read back as the same float. The smallest value is
  // near 1.4e-45, yet 1e-45 already leads back to it; 16777216 has exponent 7 and so takes the
  // exponent form.
  const std::vector<std::pair<float, const char*>> cases = {
      {0.1f, "0.1"},
      {16777216.0f, "1.6777216e+07"},
      {1.0f / 3.0f, "0.33333334"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Float32Text(value), text);
    EXPECT_EQ(DefaultText(Variant::Float32(value)), text);
  }
}

// An "other" value with a text of its own.
class Record : public Other {
 public:
  std::string TypeName() const override { return "Record"; }
  std::string Text() const override { return "{7 x}"; }
};

TEST(DefaultTextTest, EveryKind) {
  auto bytes12 = Variant::Bytes(std::string("\x01\x02", 2));
  struct Case {
    const char* name;
    Variant value;
    std::string text;
  };
  // Absent handles and empty containers must read alike, as [] or map[]. A reference to an absent
  // list still gives &[], since Top looks only at the kind of the target. The key \xc3\xa9 sorts
  // last because its first byte counts as 195, above the 98 of b; as a signed char it would come
  // before B.
  const std::vector<Case> cases = {
      {"null", Variant(), "<nil>"},
      {"true", Variant(true), "true"},
      {"false", Variant(false), "false"},
      {"int", Variant(-42), "-42"},
      {"int min", Variant(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"int8", Variant::Int8(-128), "-128"},
      {"uint64 max", Variant::Uint64(UINT64_MAX), "18446744073709551615"},
      {"uint8", Variant::Uint8(0), "0"},
      {"text", Variant("a \"b\"\n"), "a \"b\"\n"},
      {"empty text", Variant(""), ""},
      {"bytes", bytes12, "[1 2]"},
      {"high bytes", Variant::Bytes("\xff\x80"), "[255 128]"},
      {"empty bytes", Variant::Bytes(""), "[]"},
      {"absent bytes", Variant::FromBytes(nullptr), "[]"},
      {"list", Variant::NewList({Variant(1.0), Variant("a"), Variant()}), "[1 a <nil>]"},
      {"nested list", Variant::NewList({Variant::NewList({Variant(1), Variant(2)}), bytes12}),
       "[[1 2] [1 2]]"},
      {"empty list", Variant::NewList(), "[]"},
      {"absent list", Variant::FromList(nullptr), "[]"},
      {"map", Variant::NewPlainMap({{"b", Variant(1.0)}, {"a", Variant(2.0)}}), "map[a:2 b:1]"},
      {"MapStrAny",
       Variant::FromMapStrAny(
           MakeStrMap(StrMapStorage{{"z", Variant::NewList()}, {"y", Variant::NewPlainMap()}})),
       "map[y:map[] z:[]]"},
      {"keys by unsigned bytes",
       Variant::NewPlainMap({{"\xc3\xa9", Variant(1)},
                             {"b", Variant(2)},
                             {"B", Variant(3)},
                             {"", Variant(4)},
                             {"ba", Variant(5)}}),
       "map[:4 B:3 b:2 ba:5 \xc3\xa9:1]"},
      {"empty map", Variant::NewPlainMap(), "map[]"},
      {"absent map", Variant::FromPlainMap(nullptr), "map[]"},
      {"absent keyed map", Variant::FromKeyedMap(nullptr), "map[]"},
      {"other", Variant::FromOther(std::make_shared<Record>()), "{7 x}"},
      {"null reference", Variant::FromRef(nullptr), "<nil>"},
      {"reference to list", Variant::NewRef(Variant::NewList({Variant(1), Variant("x")})),
       "&[1 x]"},
      {"reference to map", Variant::NewRef(Variant::NewPlainMap({{"k", Variant(true)}})),
       "&map[k:true]"},
      {"reference to absent list", Variant::NewRef(Variant::FromList(nullptr)), "&[]"},
      {"reference to record", Variant::NewRef(Variant::FromOther(std::make_shared<Record>())),
       "&{7 x}"},
      {"null reference in list", Variant::NewList({Variant::FromRef(nullptr)}), "[<nil>]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultText(c.value), c.text) << c.name;
  }
}

// The close pairs matter most. 9223372036854775807 must come before the double 2^63, and
// 18446744073709551615 before the double 2^64, yet each pair would become one number if the
// integers were converted to double.
TEST(DefaultTextTest, KeyedMapOrdersKeysByValue) {
  auto keyed = [](KeyedMapStorage members) {
    return Variant::FromKeyedMap(MakeKeyedMap(std::move(members)));
  };
  // Numbers of every numeric kind compare by exact value, whatever their kinds.
  EXPECT_EQ(DefaultText(keyed({{Variant(10), Variant("a")},
                               {Variant::Uint64(UINT64_MAX), Variant("b")},
                               {Variant(-3), Variant("c")},
                               {Variant(2.5), Variant("d")},
                               {Variant::Int8(-128), Variant("e")},
                               {Variant(-kInf), Variant("f")},
                               {Variant(1.8446744073709552e19), Variant("g")},
                               {Variant(std::numeric_limits<int64_t>::max()), Variant("h")},
                               {Variant(9223372036854775808.0), Variant("i")},
                               {Variant::Float32(2.25f), Variant("j")}})),
            "map[-Inf:f -128:e -3:c 2.25:j 2.5:d 10:a 9223372036854775807:h "
            "9.223372036854776e+18:i 18446744073709551615:b 1.8446744073709552e+19:g]");
  // True is stored first so that the order can't come out right by chance.
  EXPECT_EQ(DefaultText(keyed({{Variant(true), Variant(1)}, {Variant(false), Variant(0)}})),
            "map[false:0 true:1]");
  // Mixed groups: booleans, then numbers, then text.
  EXPECT_EQ(DefaultText(keyed({{Variant("t"), Variant(1)},
                               {Variant(3), Variant(2)},
                               {Variant(true), Variant(3)},
                               {Variant(kNaN), Variant(4)}})),
            "map[true:3 NaN:4 3:2 t:1]");
}

TEST(DefaultTextTest, ReferencesInsideContainersAreAddresses) {
  Variant cell_list = Variant::NewRef(Variant::NewList({Variant(1)}));
  Variant cell_int = Variant::NewRef(Variant(7));
  // The address printed is that of the cell the reference points to, not of the list inside it.
  // Both cells must outlive the comparisons, which cell_list and cell_int ensure.
  const std::string list_addr = Address(cell_list.ref().get());
  const std::string int_addr = Address(cell_int.ref().get());

  EXPECT_EQ(DefaultText(cell_int), int_addr);  // top level, not a container: its address
  EXPECT_EQ(DefaultText(Variant::NewList({cell_list, cell_int})),
            "[" + list_addr + " " + int_addr + "]");
  EXPECT_EQ(DefaultText(Variant::NewPlainMap({{"r", cell_list}})), "map[r:" + list_addr + "]");
  // A reference to a reference is not a container: the address of the cell.
  Variant outer = Variant::NewRef(cell_list);
  EXPECT_EQ(DefaultText(outer), Address(outer.ref().get()));
  EXPECT_EQ(list_addr.substr(0, 2), "0x");
  EXPECT_EQ(list_addr.find_first_of("ABCDEF"), std::string::npos);
}

// Values that contain themselves are cut off with "<cycle>"; the tests break the cycles
// afterwards so nothing leaks.
TEST(DefaultTextTest, ValueThatContainsItselfIsCutOff) {
  Variant list = Variant::NewList({Variant(1)});
  // push_back stores another handle to the same storage, so the list now holds itself. Printing
  // opens it, writes 1, and then finds the same handle on the path.
  list.list()->push_back(list);
  EXPECT_EQ(DefaultText(list), "[1 <cycle>]");
  EXPECT_EQ(DefaultText(Variant::NewRef(list)), "&[1 <cycle>]");

  Variant map = Variant::NewPlainMap({{"a", Variant(1)}});
  (*map.str_map())["self"] = map;
  EXPECT_EQ(DefaultText(map), "map[a:1 self:<cycle>]");

  // Through another container: a holds b, b holds a.
  Variant a = Variant::NewList();
  Variant b = Variant::NewPlainMap({{"a", a}});
  // b already holds a handle to a, so adding b here closes the loop. The marker falls where the
  // starting container is met again, which is why the two texts differ.
  a.list()->push_back(b);
  EXPECT_EQ(DefaultText(a), "[map[a:<cycle>]]");
  EXPECT_EQ(DefaultText(b), "map[a:[<cycle>]]");

  // Through a reference: the reference inside the list is written as its address.
  Variant via_ref = Variant::NewList();
  Variant cell = Variant::NewRef(via_ref);
  via_ref.list()->push_back(cell);
  // No marker here: the reference is written as an address and its target isn't opened again.
  EXPECT_EQ(DefaultText(via_ref), "[" + Address(cell.ref().get()) + "]");
  EXPECT_EQ(DefaultText(cell), "&[" + Address(cell.ref().get()) + "]");

  // A keyed map holding itself as a value.
  Variant keyed = Variant::FromKeyedMap(MakeKeyedMap());
  keyed.keyed_map()->push_back({Variant(1), keyed});
  EXPECT_EQ(DefaultText(keyed), "map[1:<cycle>]");

  list.list()->clear();
  map.str_map()->clear();
  a.list()->clear();
  via_ref.list()->clear();
  keyed.keyed_map()->clear();
}

TEST(DefaultTextTest, SharedButAcyclicValueIsWrittenEachTime) {
  // inner appears three times but is never inside itself. Leave takes it off the path each time;
  // remembering visited containers for good would print <cycle> for the second.
  Variant inner = Variant::NewList({Variant(1)});
  Variant outer = Variant::NewList({inner, Variant::NewList({inner}), inner});
  EXPECT_EQ(DefaultText(outer), "[[1] [[1]] [1]]");
}

// Cycles are found at every depth, on both sides of the point where the path search changes
// from a scan to a set, and a container that is only shared, not on the path, is written in full.
TEST(DefaultTextTest, CyclesAreFoundAtEveryDepth) {
  for (int depth : {1, 30, 31, 32, 33, 34, 200}) {
    SCOPED_TRACE(depth);
    Variant outer = Variant::NewList();
    Variant shared = Variant::NewList({Variant(7)});
    Variant v = outer;
    Variant middle = outer;  // the list halfway down, which the innermost one will hold
    // outer is level 1, so this adds depth - 1 lists. For depth 30 middle is set at i = 15, the
    // 16th list from outside; for depth 1 the loop doesn't run and middle is outer itself.
    for (int i = 1; i < depth; ++i) {
      Variant next = Variant::NewList();
      v.list()->push_back(next);
      v = next;
      if (i == depth / 2) middle = v;
    }
    v.list()->push_back(shared);
    v.list()->push_back(shared);
    v.list()->push_back(middle);
    const std::string text = DefaultText(outer);
    EXPECT_EQ(text, std::string(depth, '[') + "[7] [7] <cycle>" + std::string(depth, ']'));
    v.list()->clear();  // break the cycle
  }
}

TEST(DefaultTextTest, DeepNestingIsCappedWithoutOverflowingTheStack) {
  // Builds from the inside out: depth lists around the integer 0, which takes no level of its own.
  auto nest = [](int depth) {
    Variant v = Variant(0);
    for (int i = 0; i < depth; ++i) v = Variant::NewList({v});
    return v;
  };
  // All 1000 lists may open, since the limit is tested with 999 of them on the path when the last
  // one enters.
  const Variant at_limit = nest(kMaxTextDepth);
  EXPECT_EQ(DefaultText(at_limit),
            std::string(kMaxTextDepth, '[') + "0" + std::string(kMaxTextDepth, ']'));

  // Of 1100 lists the 1001st finds the path full. The marker replaces it and everything inside,
  // while the 1000 open lists still get their closing brackets.
  const Variant too_deep = nest(kMaxTextDepth + 100);
  const std::string text = DefaultText(too_deep);
  EXPECT_EQ(text, std::string(kMaxTextDepth, '[') + "<too deep>" + std::string(kMaxTextDepth, ']'));
}

}  // namespace
}  // namespace qova::any
