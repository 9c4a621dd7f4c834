// The hand-written peer: what a team would write instead of using the plug-in runtime. A plain
// gRPC server on a Unix socket with the same "/proto.Model/Exec" method as the plug-in's echo
// model: it parses the request's payload (a JSON array) with simdjson's DOM parser and writes
// {"args":<the array>,"name":<the request's name>} with RapidJSON's Writer, the keys of every
// object sorted by their bytes, as the plug-in writes them. The response's type is "map".
//
// Differences from the plug-in's writer that are left as they are (they are what such a server
// would do): RapidJSON's Writer escapes only what JSON requires (no "<", ">", "&"), writes
// floats in its own shortest form ("1e30" rather than "1e+30", "3.0" for whole floats) and does
// not repair invalid UTF-8 (simdjson refuses it). It writes no log record per call.
//
// Usage: handwritten_server SOCKET_PATH. Prints "ready" on standard output once listening and
// serves until standard input closes, then stops at once.
#include <grpcpp/grpcpp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/model.grpc.pb.h"
#include "serve_until_closed.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Write(simdjson::dom::element value, Writer& out) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array items;
      if (value.get_array().get(items) != simdjson::SUCCESS) return;
      out.StartArray();
      for (simdjson::dom::element item : items) Write(item, out);
      out.EndArray();
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      simdjson::dom::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return;
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      for (simdjson::dom::key_value_pair member : object) {
        members.emplace_back(member.key, member.value);
      }
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.StartObject();
      for (const auto& [key, item] : members) {
        out.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        Write(item, out);
      }
      out.EndObject();
      break;
    }
    case simdjson::dom::element_type::STRING: {
      std::string_view s = value.get_string().value_unsafe();
      out.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
      break;
    }
    case simdjson::dom::element_type::INT64:
      out.Int64(value.get_int64().value_unsafe());
      break;
    case simdjson::dom::element_type::UINT64:
      out.Uint64(value.get_uint64().value_unsafe());
      break;
    case simdjson::dom::element_type::DOUBLE:
      out.Double(value.get_double().value_unsafe());
      break;
    case simdjson::dom::element_type::BOOL:
      out.Bool(value.get_bool().value_unsafe());
      break;
    case simdjson::dom::element_type::NULL_VALUE:
      out.Null();
      break;
  }
}

class ModelService final : public proto::Model::CallbackService {
  grpc::ServerUnaryReactor* Exec(grpc::CallbackServerContext* ctx, const proto::Request* request,
                                 proto::Response* response) override {
    // One parser and one output buffer per gRPC thread, reused from call to call.
    thread_local simdjson::dom::parser parser;
    thread_local rapidjson::StringBuffer buffer;
    auto* reactor = ctx->DefaultReactor();
    simdjson::dom::element args;
    if (parser.parse(request->payload()).get(args) != simdjson::SUCCESS ||
        args.type() != simdjson::dom::element_type::ARRAY) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad payload"));
      return reactor;
    }
    buffer.Clear();
    Writer out(buffer);
    out.StartObject();
    out.Key("args", 4);
    Write(args, out);
    out.Key("name", 4);
    out.String(request->name().data(), static_cast<rapidjson::SizeType>(request->name().size()));
    out.EndObject();
    response->set_response(buffer.GetString(), buffer.GetSize());
    response->set_type("map");
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: handwritten_server SOCKET_PATH\n";
    return 2;
  }
  ModelService service;
  return qovabench::ServeUntilStdinCloses("handwritten_server", argv[1], &service,
                                          grpc::InsecureServerCredentials());
}
