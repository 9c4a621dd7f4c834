// The "proto.Model" wire contract, shared by both sides: the service's names, the registered
// file descriptor and the request and reply codecs. The plug-in's side is model_server.h, the
// host's model_client.h.
#ifndef QOVA_MODELCALL_MODEL_SERVICE_H_
#define QOVA_MODELCALL_MODEL_SERVICE_H_

#include <memory>
#include <string>
#include <string_view>

#include "model.grpc.pb.h"
#include "model.pb.h"
#include "qova/any/error.h"

namespace qova::modelcall {

// The full names of the service and its one method.
inline constexpr char kModelServiceName[] = "proto.Model";
inline constexpr char kModelExecMethod[] = "/proto.Model/Exec";

// The reason given for a text field that is not valid UTF-8, when decoding and encoding.
inline constexpr char kInvalidUTF8[] = "string field contains invalid UTF-8";
// The reason given for a body that is not well-formed protocol-buffers wire data.
inline constexpr char kInvalidWireFormat[] = "proto: cannot parse invalid wire-format data";

// The serialized FileDescriptorProto of "model.proto" as served to hosts: protoc's own
// descriptor with every field's JSON name filled in (201 bytes).
const std::string& ModelFileDescriptorBytes();

// Decodes a request body. Fields may come in any order; the last occurrence of a field wins;
// fields the contract does not define are kept in the message and otherwise ignored. An empty
// body is an empty request. On failure the error's message is the reason alone
// (kInvalidUTF8 or kInvalidWireFormat).
Status DecodeRequest(std::string_view body, ::proto::Request* request);

// A request's two fields as views into its encoded body, found without copying either.
struct RequestFields {
  std::string_view name;
  std::string_view payload;
};

// Checks a request body exactly as DecodeRequest does (the same errors for the same bodies) and
// gives where its fields' last occurrences are; absent fields are empty.
Status ScanRequest(std::string_view body, RequestFields* fields);

// Encodes a message in field-number order. Fails with kInvalidUTF8 when a text field is not
// valid UTF-8.
Result<std::string> EncodeRequest(const ::proto::Request& request);
Result<std::string> EncodeResponse(const ::proto::Response& response);

// Field accessors that also accept an absent message (null), giving empty text or bytes.
const std::string& GetName(const ::proto::Request* request);
const std::string& GetPayload(const ::proto::Request* request);
const std::string& GetResponse(const ::proto::Response* response);
const std::string& GetType(const ::proto::Response* response);

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_MODEL_SERVICE_H_
