/*
 * Checks the pieces of plug-in start-up that run without a host: parsing the version list,
 * negotiating a version and protocol, building a server from options, and the cookie check. The
 * parser is tested on plain strings, whereas negotiation and the cookie check read environment
 * variables, so those tests set and clear process-wide state. The cookie cases end the process and
 * therefore run as death tests.
 */
#include "qova/pluginserve/serve_plugins.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace qova::pluginserve {
namespace {

// Messages are appended with no separator, so "x,,1" yields two run together, for "x" and for the
// empty piece, and still returns {1}. A wholly empty value reports nothing, while "," reports two
// empty pieces. Quotes, control bytes and invalid UTF-8 appear escaped in the message; valid UTF-8
// such as "\xc3\xa9" passes through unchanged.
TEST(ParseProtocolVersionsTest, Table) {
  struct Case {
    const char* value;
    std::vector<std::int64_t> want;
    const char* messages;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"1", {1}, ""},
      {"3,2", {3, 2}, ""},
      {"2,3,1", {3, 2, 1}, ""},
      {"+4,-1,0", {4, 0, -1}, ""},
      {"1, 2", {1}, "server sent invalid plugin version \" 2\""},
      {"x,,1",
       {1},
       "server sent invalid plugin version \"x\"server sent invalid plugin version \"\""},
      {",", {}, R"(server sent invalid plugin version ""server sent invalid plugin version "")"},
      {"9223372036854775807,-9223372036854775808", {9223372036854775807, INT64_MIN}, ""},
      {"9223372036854775808", {}, "server sent invalid plugin version \"9223372036854775808\""},
      {"+,-,1x,0x1",
       {},
       R"(server sent invalid plugin version "+")"
       R"(server sent invalid plugin version "-")"
       R"(server sent invalid plugin version "1x")"
       R"(server sent invalid plugin version "0x1")"},
      {"a\"b\\\n\x01", {}, R"(server sent invalid plugin version "a\"b\\\n\x01")"},
      {"\xff", {}, R"(server sent invalid plugin version "\xff")"},
      {"\xc3\xa9", {}, "server sent invalid plugin version \"\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    std::string messages;
    EXPECT_EQ(ParseProtocolVersions(c.value, &messages), c.want) << c.value;
    EXPECT_EQ(messages, c.messages) << c.value;
  }
}

class NegotiateProtocolTest : public ::testing::Test {
 protected:
  // The environment outlives a test, so a value left here would reach later tests in the same
  // process.
  void TearDown() override { ::unsetenv("PLUGIN_PROTOCOL_VERSIONS"); }
  // A binding with a gRPC side that registers nothing.
  class Binding : public modelcall::GRPCPluginBinding {
   public:
    Status RegisterOnServer(modelcall::ConnectionBroker&, modelcall::Server&) override {
      return {};
    }
    Result<std::shared_ptr<modelcall::Model>> NewClient(modelcall::ConnectionBroker*,
                                                        std::shared_ptr<grpc::Channel>) override {
      return std::shared_ptr<modelcall::Model>();
    }
  };
  ServeSettings Settings() {
    ServeSettings s;
    s.Handshake = {1, "COOKIE", "value"};
    s.Plugins["model"] = std::make_shared<Binding>();
    s.GRPCServer = &DefaultServerFactory;
    return s;
  }
};

TEST_F(NegotiateProtocolTest, AlwaysTheSettingsVersionOverGRPC) {
  // Version 1 is the only one offered: "2,1,0" matches it, while "3,2" has no match and falls back
  // to the lowest offered, again 1.
  for (const char* value : {"", "1", "3,2", "2,1,0", "x"}) {
    ::setenv("PLUGIN_PROTOCOL_VERSIONS", value, 1);
    ServeSettings s = Settings();
    NegotiatedProtocol n = NegotiateProtocol(s);
    EXPECT_EQ(n.Version, 1) << value;
    EXPECT_EQ(n.Protocol, "grpc") << value;
    EXPECT_EQ(n.Plugins.size(), 1u);
    EXPECT_EQ(n.Plugins.at("model"), s.Plugins.at("model"));
  }
}

TEST_F(NegotiateProtocolTest, NoGRPCSideWithoutAFactoryOrABinding) {
  ServeSettings s = Settings();
  s.GRPCServer = nullptr;
  EXPECT_EQ(NegotiateProtocol(s).Protocol, "netrpc");
  s = Settings();
  // One binding without a gRPC side is enough to change the result, even though "model" still has
  // one.
  s.Plugins["plain"] = std::make_shared<modelcall::PluginBinding>();
  EXPECT_EQ(NegotiateProtocol(s).Protocol, "netrpc");
}

TEST(DefaultServerFactoryTest, AppliesExactlyTheGivenOptions) {
  int applied = 0;
  auto server = DefaultServerFactory(
      {[&](modelcall::Server&) { ++applied; }, [&](modelcall::Server&) { ++applied; }});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(applied, 2);
  EXPECT_TRUE(server->service_names().empty());
  EXPECT_EQ(server->credentials(), nullptr);
}

TEST(ServePluginsDeathTest, CookieChecks) {
  // This style re-executes the test binary for each child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ServeSettings s;
  s.Handshake = {1, "QOVA_SERVE_TEST_COOKIE", "right"};
  const char* notice =
      "This binary is a plugin. These are not meant to be executed directly.\n"
      "Please execute the program that consumes these plugins, which will\n"
      "load any plugins automatically\n";
  for (const char* value : {"", "right ", "righ", "right\n", "RIGHT"}) {
    ::setenv("QOVA_SERVE_TEST_COOKIE", value, 1);
    // The anchors make the notice the whole standard-error output, so an extra log line fails the
    // case.
    EXPECT_EXIT(ServePlugins(s), ::testing::ExitedWithCode(1), std::string("^") + notice + "$")
        << value;
  }
  ::unsetenv("QOVA_SERVE_TEST_COOKIE");
  EXPECT_EXIT(ServePlugins(s), ::testing::ExitedWithCode(1), std::string("^") + notice + "$");
  // An empty expected value gets its own message.
  s.Handshake.MagicCookieValue = "";
  EXPECT_EXIT(ServePlugins(s), ::testing::ExitedWithCode(1), "no magic cookie");
}

}  // namespace
}  // namespace qova::pluginserve
