/*
 * Turns the two proto.Model messages into wire bytes and back, and serializes the descriptor of
 * the file that declares them. DecodeRequest runs ScanRequest first and hands protobuf a body only
 * once it has passed, so both apply the same checks. The encoders check the text field before
 * protobuf writes anything. The accessors answer a null message with one shared empty string.
 */
#include "qova/modelcall/model_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "qova/jsontext/utf8.h"
#include "qova/modelcall/internal/wire_reader.h"

namespace qova::modelcall {
namespace {

const std::string& EmptyString() {
  // Allocated once and never deleted, so a reference given out by an accessor stays good even
  // while static objects are being destroyed.
  static const auto* empty = new std::string;
  return *empty;
}

}  // namespace

const std::string& ModelFileDescriptorBytes() {
  static const std::string* bytes = [] {
    const google::protobuf::FileDescriptor* file =
        ::proto::Request::descriptor()->file();  // also makes sure the file is registered
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // CopyTo leaves the JSON names out. This call adds them to the fields already copied, so it
    // has to come second.
    file->CopyJsonNameTo(&proto);
    auto* out = new std::string;
    proto.SerializeToString(out);
    return out;
  }();
  return *bytes;
}

Status ScanRequest(std::string_view body, RequestFields* fields) {
  // The exact rules and reasons of the contract. A field number the contract defines with
  // another wire type is an unknown field, as protocol buffers reads it.
  RequestFields found;
  internal::WireReader reader(body);
  // The results gather in a local, so a body that fails part-way leaves the caller's fields as
  // they were.
  while (!reader.done()) {
    std::uint32_t number = 0;
    int wire_type = 0;
    if (!reader.ReadTag(&number, &wire_type)) return Error(kInvalidWireFormat);
    if (number == 1 && wire_type == 2) {
      if (!reader.ReadLengthDelimited(&found.name)) return Error(kInvalidWireFormat);
      // Checked at each occurrence, not once at the end, so a bad name fails the body even when a
      // valid one follows.
      if (!jsontext::internal::IsValidUTF8(found.name)) return Error(kInvalidUTF8);
    } else if (number == 2 && wire_type == 2) {
      if (!reader.ReadLengthDelimited(&found.payload)) return Error(kInvalidWireFormat);
    } else if (!reader.SkipValue(number, wire_type, 0)) {
      return Error(kInvalidWireFormat);
    }
  }
  *fields = found;
  return Status::Ok();
}

Status DecodeRequest(std::string_view body, ::proto::Request* request) {
  // The scan checks the data; protobuf then fills the message (keeping unknown fields) from
  // data it is known to accept.
  RequestFields fields;
  if (Status scanned = ScanRequest(body, &fields); !scanned.ok()) return scanned;
  request->Clear();
  if (!request->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    // A failed parse can leave some fields set, so they are dropped.
    request->Clear();
    return Error(kInvalidWireFormat);
  }
  return Status::Ok();
}

Result<std::string> EncodeRequest(const ::proto::Request& request) {
  if (!jsontext::internal::IsValidUTF8(request.name())) return Error(kInvalidUTF8);
  return request.SerializeAsString();
}

Result<std::string> EncodeResponse(const ::proto::Response& response) {
  if (!jsontext::internal::IsValidUTF8(response.type())) return Error(kInvalidUTF8);
  return response.SerializeAsString();
}

const std::string& GetName(const ::proto::Request* request) {
  return request != nullptr ? request->name() : EmptyString();
}
const std::string& GetPayload(const ::proto::Request* request) {
  return request != nullptr ? request->payload() : EmptyString();
}
const std::string& GetResponse(const ::proto::Response* response) {
  return response != nullptr ? response->response() : EmptyString();
}
const std::string& GetType(const ::proto::Response* response) {
  return response != nullptr ? response->type() : EmptyString();
}

}  // namespace qova::modelcall
