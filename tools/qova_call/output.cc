/*
 * Turns the plug-in's output chunks into whole lines for standard error, and builds the JSON and
 * error texts for answers. A chunk enters LineRelay, which holds an unfinished line until its line
 * feed, the size limit or FlushRelays releases it through WriteErr. Writes to both streams share
 * out_mu_, while relays_mu_ guards the unfinished texts. A relay calls WriteErr with relays_mu_
 * held, so code holding out_mu_ must not take relays_mu_, or the two could deadlock.
 */
#include "tools/qova_call/output.h"

#include <cstdio>

#include "qova/jsontext/json.h"

namespace qova_call {
namespace {

constexpr size_t kMaxLine = 16 * 1024;
constexpr char kCutEnd[] = " [...]\n";
constexpr char kCutStart[] = "[...] ";

// Where to cut `piece` so that no UTF-8 character is split: before its last character when that
// one is incomplete (bytes that are not UTF-8 are left as they are).
size_t CharacterBoundary(std::string_view piece) {
  // Steps back over continuation bytes to the last lead byte. For a piece of n bytes ending in E2
  // 82, the lead is at n-2 and needs 3 bytes, one more than there are, so the cut is n-2.
  size_t lead = piece.size();
  while (lead > 0 && piece.size() - lead < 4 &&
         (static_cast<unsigned char>(piece[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return piece.size();
  const unsigned char b = static_cast<unsigned char>(piece[lead - 1]);
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  const bool incomplete = length > 1 && lead - 1 + length > piece.size();
  // A cut of 0 is ruled out for a piece that has bytes, so every cut emits something.
  return incomplete && lead - 1 > 0 ? lead - 1 : piece.size();
}

// Appends `u`'s unfinished text and then `rest` as one line (or piece) to `out`.
void Emit(LineRelay::Unfinished& u, std::string_view rest, std::string* out) {
  if (u.continued) out->append(kCutStart);
  out->append(u.text);
  out->append(rest);
  u.text.clear();
}

class StderrOutput : public qova::logging::Output {
 public:
  explicit StderrOutput(Console* console) : console_(console) {}
  bool Write(std::string_view data) override {
    console_->WriteErr(data);
    return true;
  }

 private:
  // Not owned: the Console must outlive each output that ErrOutput hands out.
  Console* console_;
};

}  // namespace

void Console::WriteOut(const std::string& text) {
  std::lock_guard<std::mutex> lock(out_mu_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Console::WriteErr(std::string_view text) {
  std::lock_guard<std::mutex> lock(out_mu_);
  if (bar_shown_) {
    // Returns to the first column and erases to the end of the line.
    std::fputs("\r\033[K", stderr);
    bar_shown_ = false;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Console::WriteBar(const std::string& bar) {
  std::lock_guard<std::mutex> lock(out_mu_);
  std::fwrite(bar.data(), 1, bar.size(), stderr);
  std::fflush(stderr);
  bar_shown_ = true;
}

void Console::FlushRelays() {
  std::string out;
  {
    // The lock covers only the collecting; it is released before WriteErr takes out_mu_.
    std::lock_guard<std::mutex> lock(relays_mu_);
    for (const auto& u : relays_) {
      if (u->text.empty()) continue;
      if (u->continued) out.append(kCutStart);
      out.append(u->text);
      out.push_back('\n');
      // The entry stays registered but empty, so a second flush repeats nothing and a later chunk
      // starts a fresh line.
      u->text.clear();
      u->continued = false;
    }
  }
  if (!out.empty()) WriteErr(out);
}

std::shared_ptr<qova::logging::Output> Console::ErrOutput() {
  return std::make_shared<StderrOutput>(this);
}

void LineRelay::operator()(std::string_view data) {
  std::lock_guard<std::mutex> lock(console_->relays_mu_);
  // Created on the first call, not in the constructor: copies made before then get separate texts,
  // while a copy made later would share this one. The console's reference keeps the text for
  // FlushRelays after the relay is gone.
  if (pending_ == nullptr) {
    pending_ = std::make_shared<Unfinished>();
    console_->relays_.push_back(pending_);
  }
  Unfinished& u = *pending_;
  std::string out;
  while (!data.empty()) {
    const size_t room = kMaxLine - u.text.size();
    // The line feed must fall within the room, so the longest uncut line is 16383 bytes plus its
    // line feed.
    const size_t nl = data.substr(0, room).find('\n');
    if (nl != std::string_view::npos) {
      Emit(u, data.substr(0, nl + 1), &out);
      u.continued = false;
      data.remove_prefix(nl + 1);
    } else if (data.size() < room) {
      u.text.append(data);
      break;
    } else {
      // A full piece without a line feed: cut it before a character it would split.
      std::string piece = u.text;
      piece.append(data.substr(0, room));
      const size_t cut = CharacterBoundary(piece);
      // The piece already holds this text; without the clear, Emit would write it twice.
      u.text.clear();
      Emit(u, std::string_view(piece).substr(0, cut), &out);
      out.append(kCutEnd);
      u.continued = true;
      // The bytes of a split character, at most 3, open the next piece. A line of 40000 one-byte
      // characters gives pieces of 16384, 16384 and 7232.
      u.text.assign(piece, cut, std::string::npos);
      data.remove_prefix(room);
    }
  }
  if (!out.empty()) console_->WriteErr(out);
}

std::string JSONKindName(const qova::any::Variant& v) {
  switch (v.kind()) {
    case qova::any::Kind::kNull:
      return "null";
    case qova::any::Kind::kBool:
      return "a boolean";
    case qova::any::Kind::kText:
      return "a string";
    case qova::any::Kind::kList:
      return "an array";
    case qova::any::Kind::kPlainMap:
      return "an object";
    // Any kind not listed above is called a number, so a new non-numeric kind needs its own case.
    default:
      return "a number";
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  qova::jsontext::AppendJSONString(s, &out);
  return out;
}

std::string EmbedResponse(const std::string* bytes) {
  if (bytes == nullptr) return "null";
  qova::Result<qova::any::Variant> v = qova::jsontext::DecodeJSONValue(*bytes);
  if (v.ok()) {
    // JSON strings cannot hold raw line breaks, so one found here is whitespace between tokens,
    // which re-encoding drops. If encoding fails, the bytes are quoted instead.
    if (bytes->find_first_of("\r\n") == std::string::npos) return *bytes;
    qova::Result<std::string> text = qova::jsontext::EncodeJSON(v.value());
    if (text.ok()) return text.value();
  }
  return Quote(*bytes);
}

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

std::string ErrorLine(const std::string& message, const std::string& code) {
  // Quote supplies the quotation marks and escapes, so a line feed in the message cannot break the
  // line.
  return "{\"error\":" + Quote(message) + ",\"code\":" + Quote(code) + "}\n";
}

}  // namespace qova_call
