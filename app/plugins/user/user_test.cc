/*
 * Runs the echo model directly and through a gRPC client, and holds both to the same table of
 * expected JSON bytes. The fixture gives its model a logger that writes to a recording output
 * before the first call, so that replies and log records can be checked together. One test uses a
 * model of its own whose logger is never set.
 */
#include "app/plugins/user/user.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "qova/jsontext/json.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/grpc.h"
#include "qova/modelcall/response.h"
#include "qova/testing/model_server.h"
#include "qova/testing/recording_output.h"

namespace qova::user {
namespace {

using any::Variant;

any::List List(any::ListStorage items) { return any::MakeList(std::move(items)); }

struct EchoCase {
  const char* what;
  std::string name;
  any::List args;
  std::string bytes;
};

// Keys go in as b, a and must come out as a, b, and the doubles 1.0 and 2.0 must print as 1 and 2.
std::vector<EchoCase> EchoCases() {
  maps::MapStrAny keyed = maps::MakeMap();
  keyed.Set("b", Variant(2.0));
  keyed.Set("a", Variant(1.0));
  return {
      {"mixed arguments", "add", List({1, "a<b", nullptr}),
       R"({"args":[1,"a\u003cb",null],"name":"add"})"},
      {"absent list", "x", nullptr, R"({"args":null,"name":"x"})"},
      {"empty list", "x", List({}), R"({"args":[],"name":"x"})"},
      {"empty name", "", List({}), R"({"args":[],"name":""})"},
      {"map argument in key order", "m", List({keyed.ToVariant()}),
       R"({"args":[{"a":1,"b":2}],"name":"m"})"},
  };
}

class UserTest : public ::testing::Test {
 protected:
  void SetUp() override { model_->SetLogger(output_, modelcall::Level::Trace); }

  std::shared_ptr<testing::RecordingOutput> output_ = std::make_shared<testing::RecordingOutput>();
  std::shared_ptr<User> model_ = std::make_shared<User>();
};

TEST_F(UserTest, EchoesNameAndArguments) {
  for (const EchoCase& c : EchoCases()) {
    Result<std::unique_ptr<modelcall::Response>> r = model_->Exec(c.name, c.args);
    // Fatal checks, because the lines after them dereference the response.
    ASSERT_TRUE(r.ok()) << c.what;
    ASSERT_NE(r.value(), nullptr) << c.what;
    EXPECT_EQ(*r.value()->Bytes, c.bytes) << c.what;
    EXPECT_EQ(r.value()->Type, "map") << c.what;
  }
}

TEST_F(UserTest, OneDebugRecordPerCallEvenOnFailure) {
  ASSERT_TRUE(model_->Exec("a", nullptr).ok());
  // Encoding NaN fails only after Exec has logged, so one good call and one failed call leave two
  // records.
  Result<std::unique_ptr<modelcall::Response>> failed =
      model_->Exec("nan", List({std::numeric_limits<double>::quiet_NaN()}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "json: unsupported value: NaN");
  ASSERT_EQ(output_->Records().size(), 2u);
  for (const std::string& line : output_->Records()) {
    EXPECT_NE(line.find(R"("@level":"debug")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("@message":"message from user.Exec")"), std::string::npos) << line;
    // Nothing but the three standard members.
    Result<Variant> record = jsontext::DecodeJSONValue(line);
    ASSERT_TRUE(record.ok()) << line;
    ASSERT_EQ(record->kind(), any::Kind::kPlainMap) << line;
    EXPECT_EQ(record->str_map()->size(), 3u) << line;
  }
}

TEST_F(UserTest, WithoutALoggerStillAnswers) {
  // Exec calls through Logger without checking it, so a model that never had SetLogger must still
  // hold a usable one.
  User bare;
  EXPECT_TRUE(bare.Exec("x", nullptr).ok());
}

TEST_F(UserTest, OverTheWire) {
  // The server gets the fixture's own model, so calls made over the channel still log to output_.
  testing::ModelServerFixture fixture{std::shared_ptr<modelcall::Model>(model_)};
  modelcall::ClientGRPC client(modelcall::NewModelClient(fixture.channel()));
  for (const EchoCase& c : EchoCases()) {
    Result<std::unique_ptr<modelcall::Response>> r = client.Exec(c.name, c.args);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r.value()->Bytes, c.bytes) << c.what;
    EXPECT_EQ(r.value()->Type, "map") << c.what;
  }
  // Five table rows give five records, counted before the extra call below adds another.
  EXPECT_EQ(output_->Records().size(), EchoCases().size());

  // The host decodes the answer by its tag.
  Result<std::unique_ptr<modelcall::Response>> r = client.Exec("add", List({1, "a"}));
  ASSERT_TRUE(r.ok());
  maps::MapStrAny m = maps::MapStrAny::FromVariant(modelcall::MustValue(*r.value()));
  EXPECT_EQ(m.Get("name"), Variant("add"));
  // The integer 1 sent above is compared as 1.0, since it has been through JSON text.
  EXPECT_EQ(m.Get("args"), Variant::NewList({Variant(1.0), Variant("a")}));
}

}  // namespace
}  // namespace qova::user
