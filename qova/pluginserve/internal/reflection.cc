/*
 * Serves gRPC reflection streams, each with a heap-allocated reactor that deletes itself when the
 * call is done. The reactor reads a request, Answer fills the reply from the server's service
 * names or the generated descriptor pool, and the next read starts only after that reply is
 * written. A failed lookup becomes an ordinary reply, so the loop goes on. The set of sent file
 * names lives as long as the stream and keeps dependencies from being repeated across replies.
 */
#include "qova/pluginserve/internal/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "qova/modelcall/reaction_order.h"

namespace qova::pluginserve {

namespace pb = ::google::protobuf;
using grpc::reflection::v1alpha::ServerReflectionRequest;
using grpc::reflection::v1alpha::ServerReflectionResponse;

namespace {

// The error is one arm of the response's oneof, so setting it replaces an answer of another kind.
// The code travels as its number, NOT_FOUND as 5.
void SetError(ServerReflectionResponse& response, grpc::StatusCode code,
              const std::string& message) {
  auto* error = response.mutable_error_response();
  error->set_error_code(static_cast<int>(code));
  error->set_error_message(message);
}

std::string Serialize(const pb::FileDescriptor* file) {
  pb::FileDescriptorProto proto;
  // CopyTo leaves the JSON names out; CopyJsonNameTo fills them into the fields that CopyTo made,
  // so it has to come second.
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  return proto.SerializeAsString();
}

// `file` itself, then its dependencies breadth first, leaving out those already sent.
void AddFileWithDependencies(const pb::FileDescriptor* file, std::set<std::string>& sent,
                             ServerReflectionResponse& response) {
  auto* out = response.mutable_file_descriptor_response();
  // Covers this walk alone, while `sent` covers the stream. If a imports b and c, and both import
  // d, the walk queues a, b, c, d, with d once.
  std::set<std::string> visited{file->name()};
  std::deque<const pb::FileDescriptor*> queue{file};
  bool first = true;
  while (!queue.empty()) {
    const pb::FileDescriptor* current = queue.front();
    queue.pop_front();
    // The requested file is sent even when the stream has had it already, so a repeated request
    // does not get an empty list.
    if (first || !sent.contains(current->name())) {
      out->add_file_descriptor_proto(Serialize(current));
      sent.insert(current->name());
    }
    first = false;
    for (int i = 0; i < current->dependency_count(); ++i) {
      const pb::FileDescriptor* dep = current->dependency(i);
      if (visited.insert(dep->name()).second) queue.push_back(dep);
    }
  }
}

// Answers one request of a stream for `server`. `sent` holds the names of the files already sent
// on the stream and is updated.
void Answer(const modelcall::Server& server, const ServerReflectionRequest& request,
            std::set<std::string>& sent, ServerReflectionResponse& response) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  switch (request.message_request_case()) {
    case ServerReflectionRequest::kListServices: {
      std::vector<std::string> names = server.service_names();
      std::sort(names.begin(), names.end());
      auto* list = response.mutable_list_services_response();
      for (const std::string& name : names) list->add_service()->set_name(name);
      return;
    }
    case ServerReflectionRequest::kFileByFilename: {
      const pb::FileDescriptor* file = pool->FindFileByName(request.file_by_filename());
      if (file == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND, "file not found");
        return;
      }
      AddFileWithDependencies(file, sent, response);
      return;
    }
    case ServerReflectionRequest::kFileContainingSymbol: {
      const pb::FileDescriptor* file =
          pool->FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND, "symbol not found");
        return;
      }
      AddFileWithDependencies(file, sent, response);
      return;
    }
    case ServerReflectionRequest::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      // The type is looked up first because an extension number means something only within the
      // type it extends. An unknown type and an unknown number end in the same error.
      const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      const pb::FieldDescriptor* field =
          type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
      if (field == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND, "extension not found");
        return;
      }
      AddFileWithDependencies(field->file(), sent, response);
      return;
    }
    case ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type =
          pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        SetError(response, grpc::StatusCode::NOT_FOUND, "type not found");
        return;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      // A known type without extensions is no error: the reply carries its name and an empty
      // number list.
      pool->FindAllExtensions(type, &extensions);
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const pb::FieldDescriptor* field : extensions)
        numbers->add_extension_number(field->number());
      return;
    }
    case ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
      SetError(response, grpc::StatusCode::INVALID_ARGUMENT, "invalid message request");
      return;
  }
}

// One reflection stream: strictly one read or one write outstanding at a time, so the
// operation that fails is the one that finishes the call.
class ReflectionReactor final
    : public grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse> {
 public:
  explicit ReflectionReactor(const modelcall::Server& server) : server_(server) { Read(); }

  void OnReadDone(bool ok) override {
    modelcall::internal::InReaction(this);
    if (!ok) {
      // The client half-closed the stream, or the call was cancelled.
      End(grpc::Status::OK);
      return;
    }
    // The message is reused, and file descriptors are appended to it, so without clearing it a
    // second file request would send the first answer's files again.
    response_.Clear();
    Answer(server_, request_, sent_, response_);
    modelcall::internal::BeforeOperation(this);
    // response_ must stay unchanged until OnWriteDone; it does, because the next request is read
    // only from there.
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    modelcall::internal::InReaction(this);
    if (!ok) {
      End(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
      return;
    }
    Read();
  }

  // The last callback of the call, so the reactor that ServerReflectionInfo allocated can free
  // itself here; nothing may touch it afterwards.
  void OnDone() override {
    modelcall::internal::InReaction(this);
    delete this;
  }

 private:
  void Read() {
    // OnReadDone may run on another thread before StartRead returns, so starting the read is the
    // last thing the reactor does in a callback.
    modelcall::internal::BeforeOperation(this);
    StartRead(&request_);
  }
  void End(const grpc::Status& status) {
    modelcall::internal::BeforeOperation(this);
    Finish(status);
  }

  const modelcall::Server& server_;
  ServerReflectionRequest request_;
  ServerReflectionResponse response_;
  std::set<std::string> sent_;
};

}  // namespace

grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext* /*context*/) {
  return new ReflectionReactor(server_);
}

}  // namespace qova::pluginserve
