// The bodies of the fuzz targets, shared by the libFuzzer binaries (foo_fuzz) and by the replay
// test that runs every seed and regression input through them in ordinary test builds.
//
// A body takes arbitrary bytes. It must not crash, hang or leak on any input; when it finds a
// broken invariant it throws Broken with a description of what went wrong. Errors that the code
// under test documents (a raise from CInt, say) are caught inside the body.
#ifndef QOVA_FUZZ_FUZZ_TARGETS_H_
#define QOVA_FUZZ_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qova::fuzz {

// An invariant that a target checks does not hold for the input.
class Broken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws Broken(what) unless `ok`.
inline void Check(bool ok, const std::string& what) {
  if (!ok) throw Broken(what);
}

// DecodeJSONList on the bytes; accepted text must survive decode -> encode -> decode -> encode
// with both encodings equal, and agree with DecodeJSONValue.
void JsonDecodeOne(std::string_view data);
// The fast JSON reading (simdjson's pass) and the public entry points against the exact reader:
// the same bytes give the same value (floats bit for bit) or the same error code and text.
void JsonDifferentialOne(std::string_view data);
// Response decoding (Value under every tag, Map, Array, Interface, Bind) with the bytes as
// Response::Bytes.
void ResponseOne(std::string_view data);
// Any's number reading (CFloat64, CInt, ReadNumber) on the bytes as text, checked against the C
// library's reader, plus the FloatText round trip of the bytes taken as float bits.
void NumberOne(std::string_view data);
// A Variant tree of every kind built from the bytes (shared handles, references, values that
// contain themselves), through DefaultText, EncodeJSON and MapStrAny's Dot/UnDot/SetUnDot.
void ValueOne(std::string_view data);
// The bytes as a raw "/proto.Model/Exec" request body, through the request decoder, ServerGRPC
// and the echo model, and the reply back through the response encoder and Map.
void ExecOne(std::string_view data);

struct Target {
  const char* name;  // the fuzzer binary's name, also the folder name under seeds/, regressions/
  void (*run)(std::string_view data);
};

// Every target, in a fixed order.
std::span<const Target> Targets();

// The libFuzzer entry's body: runs `run` and aborts, after printing the description, when it
// throws (Broken or anything else), so that libFuzzer records the input as a crash.
int RunOrAbort(void (*run)(std::string_view), const std::uint8_t* data, std::size_t size);

}  // namespace qova::fuzz

#endif  // QOVA_FUZZ_FUZZ_TARGETS_H_
