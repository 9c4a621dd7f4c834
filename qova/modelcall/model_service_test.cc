/*
 * Checks the proto.Model contract from its bytes up to a running server. The first tests call the
 * descriptor, codec and accessor functions directly. The later ones start a ModelServerFixture
 * around a small serving object or model and send it encoded bodies with RawCall, or typed
 * messages through the client stub, then compare status, message and reply bytes with what
 * protobuf itself would write. The concurrency tests share a GateServer, which holds calls inside
 * Exec so that a test can count them before it lets them go.
 */
#include "qova/modelcall/model_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qova/jsontext/json.h"
#include "qova/modelcall/model_client.h"
#include "qova/modelcall/model_server.h"
#include "qova/modelcall/plugin.h"
#include "qova/modelcall/server_grpc.h"
#include "qova/testing/model_server.h"
#include "qova/testing/stderr_capture.h"

namespace qova::modelcall {
namespace {

using grpc::StatusCode;
using testing::ModelServerFixture;
using testing::StderrCapture;

// ---------------------------------------------------------------------------------------------
// The registered file descriptor.

const std::string kModelDescriptor(
    "\x0a\x0b\x6d\x6f\x64\x65\x6c\x2e\x70\x72\x6f\x74\x6f\x12\x05\x70\x72\x6f\x74\x6f\x22\x37"
    "\x0a\x07\x52\x65\x71\x75\x65\x73\x74\x12\x12\x0a\x04\x6e\x61\x6d\x65\x18\x01\x20\x01\x28"
    "\x09\x52\x04\x6e\x61\x6d\x65\x12\x18\x0a\x07\x70\x61\x79\x6c\x6f\x61\x64\x18\x02\x20\x01"
    "\x28\x0c\x52\x07\x70\x61\x79\x6c\x6f\x61\x64\x22\x3a\x0a\x08\x52\x65\x73\x70\x6f\x6e\x73"
    "\x65\x12\x1a\x0a\x08\x72\x65\x73\x70\x6f\x6e\x73\x65\x18\x01\x20\x01\x28\x0c\x52\x08\x72"
    "\x65\x73\x70\x6f\x6e\x73\x65\x12\x12\x0a\x04\x74\x79\x70\x65\x18\x02\x20\x01\x28\x09\x52"
    "\x04\x74\x79\x70\x65\x32\x30\x0a\x05\x4d\x6f\x64\x65\x6c\x12\x27\x0a\x04\x45\x78\x65\x63"
    "\x12\x0e\x2e\x70\x72\x6f\x74\x6f\x2e\x52\x65\x71\x75\x65\x73\x74\x1a\x0f\x2e\x70\x72\x6f"
    "\x74\x6f\x2e\x52\x65\x73\x70\x6f\x6e\x73\x65\x42\x04\x5a\x02\x2e\x2f\x62\x06\x70\x72\x6f"
    "\x74\x6f\x33",
    201);

// Compares the served bytes with a literal copy, so a change in the contract or in how the
// descriptor is serialized shows up here. The size is checked on its own because it is easier to
// read than a difference between two binary strings.
TEST(ModelDescriptorTest, ServedBytesArePinned) {
  EXPECT_EQ(ModelFileDescriptorBytes().size(), 201u);
  EXPECT_EQ(ModelFileDescriptorBytes(), kModelDescriptor);
}

TEST(ModelDescriptorTest, GeneratedPoolKnowsTheContract) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FileDescriptor* file = pool->FindFileByName("model.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("proto.Request"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("proto.Response"), nullptr);
  const google::protobuf::ServiceDescriptor* service = pool->FindServiceByName("proto.Model");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file(), file);
  ASSERT_EQ(service->method_count(), 1);
  EXPECT_EQ(service->method(0)->name(), "Exec");
  EXPECT_FALSE(service->method(0)->client_streaming());
  EXPECT_FALSE(service->method(0)->server_streaming());

  // protoc embeds the descriptor without JSON names; the served form differs from it by exactly
  // those four fields.
  google::protobuf::FileDescriptorProto plain;
  file->CopyTo(&plain);
  // Each JSON name costs a tag byte, a length byte and its text: name 6, payload 9, response 10
  // and type 6, together 31. Added to these 170 bytes, that gives the 201 that are served.
  EXPECT_EQ(plain.SerializeAsString().size(), 170u);
  google::protobuf::FileDescriptorProto served;
  ASSERT_TRUE(served.ParseFromString(ModelFileDescriptorBytes()));
  // Takes the JSON names out again, after checking that each equals its field's name. What is left
  // must match the plain descriptor byte for byte, which shows that nothing else was added.
  for (auto& message : *served.mutable_message_type()) {
    for (auto& field : *message.mutable_field()) {
      EXPECT_EQ(field.json_name(), field.name());
      field.clear_json_name();
    }
  }
  EXPECT_EQ(served.SerializeAsString(), plain.SerializeAsString());
  EXPECT_EQ(served.options().go_package(), "./");
  EXPECT_EQ(served.syntax(), "proto3");
  EXPECT_EQ(served.dependency_size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Codecs.

TEST(DecodeRequestTest, AcceptedBodies) {
  using namespace std::string_literals;
  // The body is a std::string, not a C string, so that it can hold zero bytes. Literals are split
  // after a hex escape where the next character could be read as another hex digit, as in "\x03"
  // followed by "add".
  struct Case {
    const char* what;
    std::string body;
    std::string name;
    std::string payload;
  } cases[] = {
      {"empty body", "", "", ""},
      {"field order",
       "\x0a\x03"
       "add"
       "\x12\x02[]",
       "add", "[]"},
      {"reversed order",
       "\x12\x02[]"
       "\x0a\x03"
       "add",
       "add", "[]"},
      {"last occurrence wins",
       "\x0a\x01"
       "a"
       "\x0a\x01"
       "b"
       "\x12\x01"
       "1"
       "\x12\x01"
       "2",
       "b", "2"},
      {"unknown fields of every wire type",
       "\x18\x96\x01"  // 3: varint
       "\x21"
       "12345678"  // 4: fixed64
       "\x2a\x02"
       "zz"                // 5: bytes
       "\x33\x08\x01\x34"  // 6: group holding field 1 (varint)
       "\x3d"
       "1234"  // 7: fixed32
       "\x0a\x01"
       "x"s,
       "x", ""},
      {"name with another wire type is an unknown field",
       "\x08\x05"
       "\x12\x01"
       "p"s,
       "", "p"},
      {"payload with another wire type is an unknown field",
       "\x10\x05"
       "\x0a\x01"
       "x"s,
       "x", ""},
      {"payload need not be UTF-8", "\x12\x02\xff\xfe", "", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    ::proto::Request request;
    // The message starts with an old name, so the cases without a name, such as the empty body,
    // also show that DecodeRequest clears what was there before.
    request.set_name("stale");
    Status s = DecodeRequest(c.body, &request);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().message();
    EXPECT_EQ(request.name(), c.name) << c.what;
    EXPECT_EQ(request.payload(), c.payload) << c.what;
    // The server reads the fields where they are: the same values, pointing into the body.
    RequestFields fields{"stale", "stale"};
    // Both views start as "stale" for the same reason: a field absent from the body must come back
    // empty, not keep its old value.
    ASSERT_TRUE(ScanRequest(c.body, &fields).ok()) << c.what;
    EXPECT_EQ(fields.name, c.name) << c.what;
    EXPECT_EQ(fields.payload, c.payload) << c.what;
    // Equal text alone would not show that nothing was copied, so the addresses are checked too.
    // Empty views are left out because an absent field has no place in the body to point to.
    for (std::string_view field : {fields.name, fields.payload}) {
      if (!field.empty()) {
        EXPECT_TRUE(field.data() >= c.body.data() &&
                    field.data() + field.size() <= c.body.data() + c.body.size())
            << c.what;
      }
    }
  }
}

TEST(DecodeRequestTest, RejectedBodies) {
  using namespace std::string_literals;
  // A tag is the field number times 8 plus the wire type. So 0x1b opens a group for field 3, 0x1c
  // closes it, and 0x24 closes one for field 4, which is why it cannot end the group that 0x1b
  // began. In the overlong varint, nine bytes already carry 63 bits, so the tenth may add just one
  // more, and 0x7f holds seven.
  struct Case {
    const char* what;
    std::string body;
    const char* reason;
  } cases[] = {
      {"invalid UTF-8 name", "\x0a\x02\xc3\x28", kInvalidUTF8},
      {"invalid name overwritten later",
       "\x0a\x01\xff\x0a\x01"
       "a",
       kInvalidUTF8},
      {"truncated length",
       "\x0a\x05"
       "ab",
       kInvalidWireFormat},
      {"truncated varint", "\x18\x80", kInvalidWireFormat},
      {"field number zero", "\x02\x00"s, kInvalidWireFormat},
      {"wire type 7", "\x0f", kInvalidWireFormat},
      {"stray end group", "\x1c", kInvalidWireFormat},
      {"unterminated group", "\x1b\x08\x01", kInvalidWireFormat},
      {"mismatched end group", "\x1b\x24", kInvalidWireFormat},
      {"varint longer than 64 bits", "\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f",
       kInvalidWireFormat},
  };
  for (const Case& c : cases) {
    ::proto::Request request;
    Status s = DecodeRequest(c.body, &request);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().message(), c.reason) << c.what;
    RequestFields fields;
    // The scan is run on its own as well, to hold it to the same reason as the full decode for
    // each bad body.
    Status scanned = ScanRequest(c.body, &fields);
    ASSERT_FALSE(scanned.ok()) << c.what;
    EXPECT_EQ(scanned.error().message(), c.reason) << c.what;
  }
}

TEST(EncodeTest, ResponseBytesAndUtf8) {
  ::proto::Response reply;
  reply.set_response("{}");
  reply.set_type("map");
  Result<std::string> encoded = EncodeResponse(reply);
  ASSERT_TRUE(encoded.ok());
  // 0x0a is field 1 with a length, then 2 and "{}"; 0x12 is field 2 with a length, then 3 and
  // "map".
  EXPECT_EQ(encoded.value(), std::string("\x0a\x02\x7b\x7d\x12\x03\x6d\x61\x70"));

  // Proto3 does not write fields that hold their default value, so a message with nothing set
  // encodes to no bytes at all. That is a success, not an error.
  EXPECT_EQ(EncodeResponse(::proto::Response()).value(), "");
  EXPECT_EQ(EncodeRequest(::proto::Request()).value(), "");

  reply.set_type("\xff");
  encoded = EncodeResponse(reply);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().message(), kInvalidUTF8);

  ::proto::Request request;
  // 0xc3 opens a two-byte UTF-8 sequence, and the string ends before the second byte.
  request.set_name("\xc3");
  ASSERT_FALSE(EncodeRequest(request).ok());
}

// A null message and a message with nothing set look the same through the accessors. The second
// half checks that a real message still gives its own values.
TEST(AccessorTest, AbsentMessagesGiveEmptyFields) {
  EXPECT_EQ(GetName(nullptr), "");
  EXPECT_EQ(GetPayload(nullptr), "");
  EXPECT_EQ(GetResponse(nullptr), "");
  EXPECT_EQ(GetType(nullptr), "");
  ::proto::Request request;
  request.set_name("n");
  request.set_payload("p");
  EXPECT_EQ(GetName(&request), "n");
  EXPECT_EQ(GetPayload(&request), "p");
}

// ---------------------------------------------------------------------------------------------
// Over the wire.

// A serving object whose reply is chosen by the request's name.
class ScriptedServer : public ModelServer {
 public:
  Result<::proto::Response> Exec(::proto::Request request) override {
    // Counted before the name is looked at, so calls that go on to fail or throw are counted too.
    calls.fetch_add(1);
    last_payload = request.payload();
    ::proto::Response reply;
    if (request.name() == "fail") return Error("boom");
    // Thrown rather than returned, to show that an exception from a serving object ends as an
    // UNKNOWN status with its message, just like a returned error.
    if (request.name() == "throw") throw Error("thrown");
    if (request.name() == "bad-type") {
      // Exec itself succeeds here. The type is not valid UTF-8, so the failure comes later, when
      // the server encodes the reply.
      reply.set_type("\xff\xfe");
      return reply;
    }
    reply.set_response("echo:" + request.name());
    reply.set_type("map");
    return reply;
  }
  std::atomic<int> calls{0};
  // A plain string without a lock, unlike the atomic counter, so a test may read it only after its
  // call has returned and while no other call is running.
  std::string last_payload;
};

// Goes straight to protobuf instead of EncodeRequest, so the bodies sent to the server do not
// depend on the codec being tested.
std::string RequestBody(const std::string& name, const std::string& payload) {
  ::proto::Request request;
  request.set_name(name);
  request.set_payload(payload);
  return request.SerializeAsString();
}

class ModelWireTest : public ::testing::Test {
 protected:
  // Declared before the fixture, whose initializer uses it. The test keeps its own reference so
  // that it can look at the counter and payload while the server holds the same object.
  std::shared_ptr<ScriptedServer> impl_ = std::make_shared<ScriptedServer>();
  ModelServerFixture fixture_{std::shared_ptr<ModelServer>(impl_)};
};

// Shows which side a failure is blamed on: a request or reply that cannot be decoded or encoded
// gives INTERNAL with a "grpc: error" prefix, while an error from the serving object gives UNKNOWN
// with its bare message.
TEST_F(ModelWireTest, StatusTable) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string body;
    StatusCode code;
    std::string message;
    std::string reply;  // for OK: the exact reply message bytes
  } cases[] = {
      {"answer", RequestBody("add", "[]"), StatusCode::OK, "",
       "\x0a\x08"
       "echo:add"
       "\x12\x03"
       "map"s},
      {"empty body is an empty request", "", StatusCode::OK, "",
       "\x0a\x05"
       "echo:"
       "\x12\x03"
       "map"s},
      {"invalid UTF-8 name", "\x0a\x01\xff", StatusCode::INTERNAL,
       "grpc: error unmarshalling request: string field contains invalid UTF-8", ""},
      {"not wire format",
       "\x0a\x09"
       "short",
       StatusCode::INTERNAL,
       std::string("grpc: error unmarshalling request: ") + kInvalidWireFormat, ""},
      {"serving object error", RequestBody("fail", ""), StatusCode::UNKNOWN, "boom", ""},
      {"serving object throws", RequestBody("throw", ""), StatusCode::UNKNOWN, "thrown", ""},
      {"reply not encodable", RequestBody("bad-type", ""), StatusCode::INTERNAL,
       "grpc: error while marshaling: string field contains invalid UTF-8", ""},
  };
  // Starts after the fixture has brought the server up, so it covers just the calls. None of these
  // failures may write to stderr.
  StderrCapture stderr_capture;
  for (const Case& c : cases) {
    std::string reply;
    grpc::Status status = fixture_.RawCall(c.body, &reply);
    EXPECT_EQ(status.error_code(), c.code) << c.what;
    EXPECT_EQ(status.error_message(), c.message) << c.what;
    // The string is new for each case, so for the failing ones this also checks that no reply
    // bytes were delivered with the error.
    EXPECT_EQ(reply, c.reply) << c.what;
  }
  EXPECT_EQ(stderr_capture.Text(), "");
}

TEST_F(ModelWireTest, UndecodableBodyNeverReachesTheServingObject) {
  EXPECT_EQ(fixture_.RawCall("\x0a\x01\xff").error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(impl_->calls.load(), 0);
  // A good call afterwards moves the counter to 1, so the zero above means that the object was not
  // reached, not that the counter is broken.
  EXPECT_TRUE(fixture_.RawCall(RequestBody("x", "")).ok());
  EXPECT_EQ(impl_->calls.load(), 1);
}

TEST_F(ModelWireTest, MessageSizeLimit) {
  // name empty, payload of n bytes: 1 tag byte + 4 length bytes + n.
  constexpr std::size_t kMax = 4194304;
  // The empty name is not written. A payload of 4194299 bytes lies between 2^21 and 2^28, so its
  // length takes four varint bytes, and the body comes to exactly 4194304.
  std::string at_limit = RequestBody("", std::string(kMax - 5, 'a'));
  ASSERT_EQ(at_limit.size(), kMax);
  EXPECT_TRUE(fixture_.RawCall(at_limit).ok());
  EXPECT_EQ(impl_->last_payload.size(), kMax - 5);

  std::string over = RequestBody("", std::string(kMax - 4, 'a'));
  ASSERT_EQ(over.size(), kMax + 1);
  StderrCapture stderr_capture;
  grpc::Status status = fixture_.RawCall(over);
  EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  // gRPC's own text: the library refuses the message before any of our code runs.
  EXPECT_NE(status.error_message().find("4194305 vs. 4194304"), std::string::npos)
      << status.error_message();
  // Still 1 from the call at the limit, so the larger body did not get as far as the serving
  // object.
  EXPECT_EQ(impl_->calls.load(), 1);
  EXPECT_EQ(stderr_capture.Text(), "");
}

// Replies with the request's payload.
class PayloadEchoServer : public ModelServer {
 public:
  Result<::proto::Response> Exec(::proto::Request request) override {
    ::proto::Response reply;
    reply.set_response(request.payload());
    reply.set_type("t");
    return reply;
  }
};

TEST(ModelPayloadTest, LargeBodiesArriveAndLeaveByteExact) {
  // Payloads of every byte value, on both sides of the size where the reply stops being copied
  // into gRPC's own buffer, up to bodies that gRPC receives in many pieces. They are sent one at
  // a time (served on gRPC's thread) and all at once (some served by workers).
  auto payload = [](std::size_t n) {
    std::string s(n, '\0');
    // 131 is odd, so i * 131 runs through all 256 byte values before it repeats. The i / 251 term
    // shifts the pattern every 251 bytes, which keeps it from repeating in step with 256, so a
    // piece lost or put in the wrong place changes the result.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
  };
  std::vector<std::string> payloads;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16 * 1024 - 8},
                        std::size_t{16 * 1024 + 8}, std::size_t{1} << 20, std::size_t{3} << 20}) {
    payloads.push_back(payload(n));
  }
  ModelServerFixture fixture{std::shared_ptr<ModelServer>(std::make_shared<PayloadEchoServer>())};
  auto check = [&](const std::string& p) {
    ::proto::Response expected;
    expected.set_response(p);
    expected.set_type("t");
    std::string reply;
    grpc::Status status = fixture.RawCall(RequestBody("n", p), &reply);
    EXPECT_TRUE(status.ok()) << p.size() << ": " << status.error_message();
    // Compared inside EXPECT_TRUE, not with EXPECT_EQ, so a mismatch prints the size and not
    // megabytes of binary data.
    EXPECT_TRUE(reply == expected.SerializeAsString()) << p.size();
  };
  for (const std::string& p : payloads) check(p);
  std::vector<std::future<void>> calls;
  for (const std::string& p : payloads) {
    // The lambda refers to the element of payloads itself, so the vector must not change until
    // every future has been collected.
    calls.push_back(std::async(std::launch::async, [&check, &p] { check(p); }));
  }
  for (auto& c : calls) c.get();
}

// Writes back the name and the decoded arguments it was given.
class ArgsEchoModel : public Model {
 public:
  Result<std::unique_ptr<Response>> Exec(const std::string& name, any::List args) override {
    // The list is encoded again from its decoded form, so the reply shows what the model was
    // really given. The name travels back as the reply's type.
    Result<std::string> text = jsontext::EncodeJSON(any::Variant::FromList(std::move(args)));
    if (!text.ok()) return text.error();
    return MakeResponse(std::move(text).value(), name);
  }
};

// A small slice holds its bytes inline, so they move with the request: its fields must be
// found in the body it has now, wherever the request was when they were set.
TEST(WireRequestTest, FieldsFollowTheBodyWhenTheRequestMoves) {
  auto body_of = [](const std::string& name, const std::string& payload) {
    ::proto::Request request;
    request.set_name(name);
    request.set_payload(payload);
    return request.SerializeAsString();
  };
  const struct {
    const char* what;
    std::string name, payload;
    bool joined;
  } cases[] = {
      {"small slice", "n", "[1]", false},
      {"large slice", "name", std::string(4096, 'x'), false},
      {"joined buffer", "n", "[1]", true},
  };
  for (const auto& c : cases) {
    const std::string body = body_of(c.name, c.payload);
    WireRequest first;
    if (c.joined) {
      // An array with no terminating zero, so WireRequest has to rely on the size passed with it.
      // Ownership of the array moves into the request.
      std::unique_ptr<char[]> bytes(new char[body.size()]);
      std::memcpy(bytes.get(), body.data(), body.size());
      first = WireRequest(std::move(bytes), body.size());
    } else {
      // With "n" and "[1]" the body is 8 bytes, small enough for the slice to hold inline. The
      // 4096-byte payload is too large for that and lives in separate memory.
      first = WireRequest(grpc::Slice(body));
    }
    RequestFields fields;
    ASSERT_TRUE(ScanRequest(first.body(), &fields).ok()) << c.what;
    // The fields are set once, while the bytes are in first. After the two moves below, a pointer
    // saved here would still aim at first's inline bytes, not at third's.
    first.SetFields(fields);
    // One move by construction and one by assignment, since each is separate code that has to
    // carry the fields along.
    WireRequest second(std::move(first));
    WireRequest third;
    third = std::move(second);
    const std::string_view all = third.body();
    for (std::string_view field : {third.name(), third.payload()}) {
      EXPECT_TRUE(field.data() >= all.data() &&
                  field.data() + field.size() <= all.data() + all.size())
          << c.what << ": a field points outside the body";
    }
    EXPECT_EQ(third.name(), c.name) << c.what;
    EXPECT_EQ(third.payload(), c.payload) << c.what;
    // Release must drop the fields together with the body, or they would be left pointing at bytes
    // that are gone.
    third.Release();
    EXPECT_TRUE(third.name().empty() && third.payload().empty() && third.body().empty()) << c.what;
  }
}

TEST(ModelPayloadTest, TheModelAdapterReadsFieldsWhereTheyArrive) {
  // The adapter decodes the payload from the body as gRPC gave it (one slice, which for a small
  // body holds the bytes inline, or several joined), without protobuf's copy: fields in either
  // order and the last of a repeated field must still be what the model gets, at every size,
  // and a payload that does not decode must fail with its own error.
  auto text = [](std::size_t n) {
    std::string s = "[";
    // Stops once fewer than 40 bytes remain, and an element is shorter than that at the sizes used
    // here, so the text stays below n. For n = 64 it holds one element of 24 bytes and ends at 26.
    // The escape makes a string's decoded form differ from its bytes in the payload.
    for (std::size_t i = 0; s.size() + 40 < n; ++i) {
      s += i == 0 ? "" : ",";
      s += "{\"k\":\"v" + std::to_string(i) + " \\u00e9<\",\"n\":" + std::to_string(i) + "}";
    }
    return s + "]";
  };
  // A null pointer leaves that field out. Encoded messages can be joined end to end and still form
  // one valid body, which is how the cases below get their reversed and repeated fields.
  auto message = [](const std::string* name, const std::string* payload) {
    ::proto::Request request;
    if (name != nullptr) request.set_name(*name);
    if (payload != nullptr) request.set_payload(*payload);
    return request.SerializeAsString();
  };
  ModelServerFixture fixture{std::shared_ptr<ModelServer>(
      std::make_shared<ServerGRPC>(std::make_shared<ArgsEchoModel>()))};
  const std::string name = "echo", stale_name = "old", stale_payload = "[1,2]";
  // The first is a valid list. The others are malformed JSON, such as an unknown escape or a
  // number that ends at its point, and take the error path below.
  std::vector<std::string> payloads = {"[1]", "7.{s329l[", "[\"\\x\"]", "[1.]"};
  for (std::size_t n :
       {std::size_t{64}, std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{3} << 20}) {
    payloads.push_back(text(n));
  }
  for (const std::string& payload : payloads) {
    Result<any::List> decoded = jsontext::DecodeJSONList(payload);
    // Expected text comes from running the same JSON functions directly on the payload, so the
    // test compares the path through the server with a plain decode and encode, whichever way that
    // ends.
    const std::string expected =
        decoded.ok() ? jsontext::EncodeJSON(any::Variant::FromList(decoded.value())).value()
                     : decoded.error().message();
    const struct {
      const char* what;
      std::string body;
    } bodies[] = {
        {"name first", message(&name, &payload)},
        {"payload first", message(nullptr, &payload) + message(&name, nullptr)},
        {"repeated fields", message(&stale_name, &stale_payload) + message(&name, &payload)},
    };
    for (const auto& b : bodies) {
      // Cut to 20 characters so that a failure with a payload of megabytes stays readable.
      const std::string what = std::string(b.what) + " " + payload.substr(0, 20);
      std::string reply;
      grpc::Status status = fixture.RawCall(b.body, &reply);
      if (!decoded.ok()) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << what;
        EXPECT_EQ(status.error_message(), expected) << what;
        // A failed call has no reply to parse, so the remaining checks do not apply.
        continue;
      }
      ASSERT_TRUE(status.ok()) << what << ": " << status.error_message();
      ::proto::Response response;
      ASSERT_TRUE(response.ParseFromString(reply)) << what;
      EXPECT_EQ(response.type(), name) << what;
      EXPECT_TRUE(response.response() == expected) << what;
    }
  }
}

// Replies with a fixed proto.Response.
class FixedReplyServer : public ModelServer {
 public:
  explicit FixedReplyServer(::proto::Response reply) : reply_(std::move(reply)) {}
  // The member is const, so each call returns a fresh copy and the stored reply stays the same.
  Result<::proto::Response> Exec(::proto::Request) override { return reply_; }

 private:
  const ::proto::Response reply_;
};

// Replies with a Response of the given bytes and type, through the model adapter.
class FixedResponseModel : public Model {
 public:
  FixedResponseModel(std::string bytes, std::string type, bool absent)
      : bytes_(std::move(bytes)), type_(std::move(type)), absent_(absent) {}
  Result<std::unique_ptr<Response>> Exec(const std::string&, any::List) override {
    auto r = MakeResponse(bytes_, type_);
    // Stands for a model that leaves its bytes null rather than empty. The test expects both to be
    // sent in the same way.
    if (absent_) r->Bytes = nullptr;
    return r;
  }

 private:
  const std::string bytes_, type_;
  const bool absent_;
};

TEST(ModelReplyTest, ReplyBytesAreWhatProtobufWrites) {
  // The server writes a reply's wire form itself, handing large response bytes to gRPC where
  // they are: every shape of reply must leave as protobuf would have encoded it, whether it
  // comes from a serving object's proto.Response (unknown fields included) or from a model.
  struct Case {
    const char* name;
    std::size_t bytes;
    const char* type;
    bool unknown_field;
  };
  // 16 * 1024 is 2^14, the first length that needs three varint bytes instead of two. The sizes
  // around it therefore test the length prefix as well as the switch away from copying.
  const Case cases[] = {
      {"empty", 0, "", false},
      {"type only", 0, "map", false},
      {"bytes only", 10, "", false},
      {"short", 100, "map", false},
      {"copied limit", 16 * 1024, "map", false},
      {"just above it", 16 * 1024 + 1, "map", false},
      {"large without type", 200 * 1024, "", false},
      {"large, three-byte length, one-byte type", 128 + 16 * 1024, "t", false},
      {"large", 3 << 20, "map", false},
      {"small with unknown field", 5, "map", true},
      {"large with unknown field", 1 << 20, "map", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.bytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 97);
    ::proto::Response expected;
    expected.set_response(bytes);
    expected.set_type(c.type);
    if (c.unknown_field) {
      // Field 9 as a varint has the tag 9 * 8 + 0 = 0x48, so protobuf adds the two bytes 0x48 0x2a
      // after the known fields. The server has to pass them on although the contract does not
      // define them.
      expected.GetReflection()->MutableUnknownFields(&expected)->AddVarint(9, 42);
    }
    {
      // The reply is fixed when the serving object is made, so each case needs a server of its
      // own. The block stops this one before the next starts.
      ModelServerFixture fixture{
          std::shared_ptr<ModelServer>(std::make_shared<FixedReplyServer>(expected))};
      std::string reply;
      ASSERT_TRUE(fixture.RawCall(RequestBody("n", "[]"), &reply).ok());
      EXPECT_TRUE(reply == expected.SerializeAsString()) << reply.size();
    }
    if (c.unknown_field) continue;  // a model's Response has no such thing
    for (bool absent : {false, true}) {
      // A model that gives null bytes can match the expected reply only when that reply has no
      // bytes either.
      if (absent && c.bytes > 0) continue;
      ModelServerFixture fixture{
          std::shared_ptr<Model>(std::make_shared<FixedResponseModel>(bytes, c.type, absent))};
      std::string reply;
      ASSERT_TRUE(fixture.RawCall(RequestBody("n", "[]"), &reply).ok());
      EXPECT_TRUE(reply == expected.SerializeAsString()) << reply.size();
    }
  }
}

TEST_F(ModelWireTest, ClientStub) {
  std::shared_ptr<ModelClient> client = NewModelClient(fixture_.channel());
  ::proto::Request request;
  request.set_name("add");
  ::proto::Response reply;
  {
    // A ClientContext serves for a single call, so each block makes its own.
    grpc::ClientContext context;
    ASSERT_TRUE(client->Exec(&context, request, &reply).ok());
    EXPECT_EQ(reply.response(), "echo:add");
    EXPECT_EQ(reply.type(), "map");
  }
  {
    request.set_name("fail");
    grpc::ClientContext context;
    grpc::Status status = client->Exec(&context, request, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "boom");
  }
  {
    // An unencodable request fails before anything is sent.
    StderrCapture stderr_capture;
    request.set_name("\xc3\x28");
    grpc::ClientContext context;
    grpc::Status status = client->Exec(&context, request, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(),
              "grpc: error while marshaling: string field contains invalid UTF-8");
    // Two is the count from the calls above, so the third request never arrived at the server.
    EXPECT_EQ(impl_->calls.load(), 2);
    EXPECT_EQ(stderr_capture.Text(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Concurrency.

// Holds every call until `release` is called or until `expected` calls are inside at once.
class GateServer : public ModelServer {
 public:
  explicit GateServer(int expected) : expected_(expected) {}

  Result<::proto::Response> Exec(::proto::Request) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    // The highest number seen so far, which does not fall when calls leave. The wait below and the
    // tests both depend on that.
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    // The test is on max_inside_, not inside_. Once the last expected call arrives, the first
    // thread to wake lowers inside_, and with 48 expected the others would then see 47 and stay.
    // The 20-second limit keeps a failing test from hanging.
    cv_.wait_for(lock, std::chrono::seconds(20),
                 [this] { return released_ || max_inside_ >= expected_; });
    --inside_;
    ++finished_;
    cv_.notify_all();
    ::proto::Response reply;
    reply.set_type("done");
    return reply;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    // Never set back to false, so a call that arrives after the release goes straight through.
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` calls are inside (or finished) and gives whether that happened.
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // inside_ falls again as calls leave, so the tests wait here before they open the gate.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts calls that have left, and only rises, so it can be waited on after the release
    // without missing anything.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_ >= n; });
  }
  int max_inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_inside_;
  }

 private:
  const int expected_;
  std::mutex mu_;
  std::condition_variable cv_;
  // mu_ guards these counters and the flag. Each change is followed by notify_all, because calls
  // held in Exec and tests waiting for a count sleep on the same condition variable.
  int inside_ = 0;
  int max_inside_ = 0;
  int finished_ = 0;
  bool released_ = false;
};

TEST(ModelConcurrencyTest, CallsRunAtTheSameTime) {
  // More calls than gRPC has callback threads: they can all be inside at once only if none of
  // them holds a gRPC thread.
  constexpr int kCalls = 48;
  // Opens by itself when the 48th call enters, so no Release is needed.
  auto gate = std::make_shared<GateServer>(kCalls);
  ModelServerFixture fixture{std::shared_ptr<ModelServer>(gate)};
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return fixture.RawCall(""); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().ok());
  // This is the real check: if some calls could not get in, the others would time out in the gate
  // and still answer OK, but the highest count would stay below 48.
  EXPECT_EQ(gate->max_inside(), kCalls);
}

TEST(ModelConcurrencyTest, CallsBeyondTheWorkerBoundWaitAndComplete) {
  // The workers, plus the calls that run on gRPC's threads, are inside at once; the rest wait
  // in line and run once the gate opens.
  const int kInside = static_cast<int>(kMaxModelWorkers + MaxModelCallsOnGRPCThreads());
  const int kCalls = kInside + 40;
  // One more than the calls made, so the count can never open the gate.
  auto gate = std::make_shared<GateServer>(kCalls + 1);  // opens only on Release
  ModelServerFixture fixture{std::shared_ptr<ModelServer>(gate)};
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return fixture.RawCall(""); }));
  }
  ASSERT_TRUE(gate->WaitInside(kInside));
  // Gives a call beyond the bound time to slip in. Without the pause, the count could be read
  // before such a call had arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gate->max_inside(), kInside);
  gate->Release();
  for (auto& c : calls) EXPECT_TRUE(c.get().ok());
  EXPECT_TRUE(gate->WaitFinished(kCalls));
}

TEST(ModelConcurrencyTest, CancelledCallRunsToItsEnd) {
  auto gate = std::make_shared<GateServer>(1000);
  ModelServerFixture fixture{std::shared_ptr<ModelServer>(gate)};
  std::shared_ptr<ModelClient> client = NewModelClient(fixture.channel());
  grpc::ClientContext context;
  // Far shorter than the gate's 20 seconds, so the client gives up while the call is still held in
  // Exec.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  ::proto::Response reply;
  grpc::Status status = client->Exec(&context, ::proto::Request(), &reply);
  EXPECT_EQ(status.error_code(), StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(gate->WaitInside(1));
  // The server still answers other calls while the abandoned one is running.
  auto second = std::async(std::launch::async, [&] { return fixture.RawCall(""); });
  // Both calls are inside at once, so the abandoned one has not been cut short and still counts.
  ASSERT_TRUE(gate->WaitInside(2));
  gate->Release();
  EXPECT_TRUE(gate->WaitFinished(2));
  EXPECT_TRUE(second.get().ok());
}

TEST(ModelConcurrencyTest, StopDoesNotWaitForRunningCalls) {
  auto gate = std::make_shared<GateServer>(1000);
  auto fixture = std::make_unique<ModelServerFixture>(std::shared_ptr<ModelServer>(gate));
  auto call = std::async(std::launch::async, [&] { return fixture->RawCall(""); });
  ASSERT_TRUE(gate->WaitInside(1));
  // Run on another thread so that the test can put a time limit on it. If Stop waited for the held
  // call, it could not return before the gate let go.
  auto stopped = std::async(std::launch::async, [&] {
    fixture->server().Stop();
    fixture->server().Wait();
  });
  // Stop and Wait return while the model call is still held (the lone call runs on gRPC's own
  // thread); the host's call ends without a reply.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(call.get().ok());
  // The serving object's call outlives the server's stop. It is let go here, and the test waits
  // for it to finish so that it is not left held in the gate.
  gate->Release();
  EXPECT_TRUE(gate->WaitFinished(1));
}

}  // namespace
}  // namespace qova::modelcall
