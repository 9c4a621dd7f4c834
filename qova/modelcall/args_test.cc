// Args: typed access to a call's arguments, and errors that name the call and the position.
#include "qova/modelcall/args.h"

#include <cmath>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "qova/any/text.h"
#include "qova/modelcall/model.h"

namespace qova::modelcall {
namespace {

using any::Variant;

// Runs a table of accessor calls against one mixed argument list, comparing the printed value or
// error message with the expected text.
TEST(ArgsTest, TypedAccessAndItsErrors) {
  // The rows address these by position, from "k" at 1 to the largest uint64 at 11. Inserting one
  // in the middle shifts the later rows, and even appending one changes the "11 arguments given"
  // messages and makes position 12 valid.
  const Args args("set", MakeArgs({"k", 2.0, 2.5, true, nullptr, Variant::NewList({1}),
                                   Variant::NewPlainMap({{"a", 1}}), -0.0, 1e19, Variant::Int64(-3),
                                   Variant::Uint64(UINT64_MAX)}));
  // Both this and the empty list below have size 0, but their messages must differ.
  const Args none("get", nullptr);
  const Args empty("keys", MakeArgs({}));
  // What each accessor gives at a position: the value's default text, or the error's message.
  struct Case {
    const char* what;
    // The call is deferred until the loop at the end runs it. The lambdas capture by reference, so
    // the argument objects must outlive the table.
    std::function<std::string()> run;
    const char* want;
  };
  // Generic because each accessor returns a Result of a different type. The "error: " prefix keeps
  // a failure from passing for a string value, and wrapping the value in a Variant lets one text
  // function print them all.
  auto show = [](auto result) -> std::string {
    if (!result.ok()) return "error: " + result.error().message();
    return any::DefaultText(Variant(result.value()));
  };
  const Case cases[] = {
      {"text", [&] { return show(args.Text(1)); }, "k"},
      {"text of a number", [&] { return show(args.Text(2)); },
       "error: set: argument 2 must be a string, got number"},
      {"number", [&] { return show(args.Number(3)); }, "2.5"},
      {"number of a string", [&] { return show(args.Number(1)); },
       "error: set: argument 1 must be a number, got string"},
      {"number of null", [&] { return show(args.Number(5)); },
       "error: set: argument 5 must be a number, got null"},
      {"number of an int64", [&] { return show(args.Number(10)); }, "-3"},
      {"int of a whole float", [&] { return show(args.Int(2)); }, "2"},
      {"int of -0", [&] { return show(args.Int(8)); }, "0"},
      {"int of a fraction", [&] { return show(args.Int(3)); },
       "error: set: argument 3 must be a whole number, got 2.5"},
      {"int beyond the range", [&] { return show(args.Int(9)); },
       "error: set: argument 9 must be a whole number within the 64-bit range, got 1e+19"},
      {"int of a uint64 beyond the range", [&] { return show(args.Int(11)); },
       "error: set: argument 11 must be a whole number within the 64-bit range, got "
       "18446744073709551615"},
      {"int of a boolean", [&] { return show(args.Int(4)); },
       "error: set: argument 4 must be a whole number, got boolean"},
      {"bool", [&] { return show(args.Bool(4)); }, "true"},
      {"bool of an array", [&] { return show(args.Bool(6)); },
       "error: set: argument 6 must be a boolean, got array"},
      {"text of an object", [&] { return show(args.Text(7)); },
       "error: set: argument 7 must be a string, got object"},
      {"value of any kind", [&] { return show(args.Value(7)); }, "map[a:1]"},
      {"past the end", [&] { return show(args.Value(12)); },
       "error: set: argument 12 is missing (11 arguments given)"},
      {"position 0", [&] { return show(args.Value(0)); },
       "error: set: argument 0 is missing (11 arguments given)"},
      {"no argument list", [&] { return show(none.Text(1)); },
       "error: get: argument 1 is missing (no argument list)"},
      {"an empty list", [&] { return show(empty.Number(1)); },
       "error: keys: argument 1 is missing (0 arguments given)"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each failing row, labelled by its
  // description.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
}

// Checks the accepted counts and the three wordings of a range, then how absent and empty lists
// differ.
TEST(ArgsTest, ExpectCountsTheArguments) {
  // Folds a Status into one string, so success and failure are compared in the same way.
  auto expect = [](const Args& a, size_t min, size_t max) {
    Status s = a.Expect(min, max);
    return s.ok() ? std::string("ok") : s.error().message();
  };
  const Args two("set", MakeArgs({"k", 1}));
  const Args none("get", nullptr);
  const Args empty("keys", MakeArgs({}));
  EXPECT_EQ(expect(two, 2, 2), "ok");
  EXPECT_EQ(expect(two, 1, 3), "ok");
  EXPECT_EQ(expect(two, 1, 1), "set: wants 1 argument, got 2");
  // The maximum is one above the minimum, which selects "or"; the next line widens the gap by one
  // and gets "to".
  EXPECT_EQ(expect(two, 3, 4), "set: wants 3 or 4 arguments, got 2");
  EXPECT_EQ(expect(two, 3, 5), "set: wants 3 to 5 arguments, got 2");
  EXPECT_EQ(expect(none, 1, 1), "get: wants 1 argument, got none (no argument list)");
  EXPECT_EQ(expect(none, 0, 0), "ok");  // no arguments is no argument list too
  EXPECT_EQ(expect(empty, 0, 0), "ok");
  // A list was given, though with nothing in it, so the message counts 0 rather than saying
  // "none".
  EXPECT_EQ(expect(empty, 1, 1), "keys: wants 1 argument, got 0");
  EXPECT_EQ(two.size(), 2u);
  EXPECT_TRUE(none.absent());
  EXPECT_FALSE(empty.absent());
}

TEST(ArgsTest, MustFormsThrowTheErrorOfThePlainForm) {
  // One string is enough for three failures: the wrong kind at position 1, a missing position 2
  // and a wrong count for MustExpect(2).
  const Args args("add", MakeArgs({"x"}));
  EXPECT_EQ(args.MustText(1), "x");
  try {
    (void)args.MustNumber(1);
    // Reached only if MustNumber returns, so a call that fails to throw cannot pass unnoticed.
    FAIL() << "no error";
  } catch (const Error& e) {
    // Compared with the plain form's message instead of a literal, so rewording the error does not
    // break this test.
    EXPECT_EQ(e.message(), args.Number(1).error().message());
  }
  EXPECT_THROW(args.MustExpect(2), Error);
  EXPECT_THROW((void)args.MustInt(2), Error);
  // Fail adds only the call's name and a colon; the quotes in the message come through unchanged.
  EXPECT_EQ(args.Fail("no key \"x\"").message(), "add: no key \"x\"");
}

}  // namespace
}  // namespace qova::modelcall
