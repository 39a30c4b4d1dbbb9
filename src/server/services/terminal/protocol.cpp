/*
 * Turns terminal WebSocket frame text into a TerminalMessage and back. Parsing reads an Envelope
 * through the JSON reader: the "type" tag picks the variant alternative, and each record's
 * read_json fills its fields, with defaults for the client kinds and required fields for the
 * server kinds. Serializing visits the variant and wraps each payload as {"type": tag, "data":
 * ...} through tagged, except output, which is written straight into text. The tag texts in
 * json_variants and the Tag enumerators are matched by position, so both lists must keep the same
 * order.
 */
#include "server/services/terminal/protocol.h"

#include <array>

#include "infra/json/direct_writer.h"
#include "infra/json/json.h"

namespace vq_server::services::terminal {
namespace {

using vq_infra::json::Json;
using vq_infra::json::RecordReader;
using vq_infra::json::ValueRef;

// json_variants gives the text of each Tag by position, so reordering the enum or the array alone
// changes which tag name maps to which kind.
enum class Tag { Init, Input, Resize, Output, Status, Error, SessionExit };
constexpr std::array<std::string_view, 7> json_variants(Tag) {
  return {"init", "input", "resize", "output", "status", "error", "session_exit"};
}

struct Envelope {
  static constexpr std::string_view json_name = "TerminalMessage";
  TerminalMessage message;

  // Reads either form the reader accepts, an object or an array; both must yield a tag before any
  // data is read.
  static Envelope read_json(RecordReader& r) {
    // An empty array lacks its tag like an object without "type" does.
    if (r.array_form() && r.value().size() == 0) {
      r.value().fail_at_end("missing field `type`");
      return {};
    }
    // A missing or unknown "type" is recorded as a failure on the reader; the check below keeps a
    // missing tag from adding a second error about "data".
    const Tag tag = r.required<Tag>("type");
    // Without a tag the data means nothing: report the missing tag alone.
    if (r.value().is_object() && !r.value().member("type")) return {};
    switch (tag) {
      // Client kinds: without "data" the empty record (or text) stands in.
      case Tag::Init: return {r.field<InitData>("data", InitData{})};
      case Tag::Input: return {InputText{r.field<std::string>("data", "")}};
      case Tag::Resize: return {r.field<ResizeData>("data", ResizeData{})};
      // Server kinds carry no defaults: a status, error, output or session_exit frame without
      // "data" fails the parse.
      case Tag::Output: return {OutputText{r.required<std::string>("data")}};
      case Tag::Status: return {r.required<StatusData>("data")};
      case Tag::Error: return {r.required<ErrorData>("data")};
      case Tag::SessionExit: return {r.required<ExitData>("data")};
    }
    // Reached only for a Tag value outside the enumerators; a default Envelope holds InitData, the
    // variant's first alternative.
    return {};
  }
};

// Merges the lambdas below into one visitor whose call operators are all visible, so std::visit
// picks the one for the payload's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide that lets Overloaded{...} be built from lambdas without naming their types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Builds the {"type","data"} object shared by every kind except output, which is written directly.
Json tagged(std::string_view tag, Json data) {
  Json j = Json::object();
  j["type"] = tag;
  j["data"] = std::move(data);
  return j;
}

}  // namespace

// A client init may omit any field: {"cols":120} gives 120 columns, 24 rows and the
// "/home/sandbox" workspace.
InitData InitData::read_json(RecordReader& r) {
  InitData d;
  d.workspace_path = r.field<std::string>("workspace_path", "/home/sandbox");
  d.cols = r.field<std::uint16_t>("cols", 80);
  d.rows = r.field<std::uint16_t>("rows", 24);
  // Stays an empty optional when absent; serialize_message then omits the key entirely rather than
  // writing null.
  d.human_user_id = r.optional<std::string>("human_user_id");
  return d;
}

ResizeData ResizeData::read_json(RecordReader& r) {
  ResizeData d;
  d.cols = r.field<std::uint16_t>("cols", 80);
  d.rows = r.field<std::uint16_t>("rows", 24);
  return d;
}

StatusData StatusData::read_json(RecordReader& r) {
  StatusData d;
  d.session_id = r.required<std::string>("session_id");
  d.workspace_path = r.required<std::string>("workspace_path");
  d.pid = r.required<std::uint32_t>("pid");
  d.status = r.required<std::string>("status");
  return d;
}

ErrorData ErrorData::read_json(RecordReader& r) {
  ErrorData d;
  d.error_code = r.required<std::string>("error_code");
  d.message = r.required<std::string>("message");
  return d;
}

ExitData ExitData::read_json(RecordReader& r) {
  ExitData d;
  d.session_id = r.required<std::string>("session_id");
  d.exit_code = r.required<std::int32_t>("exit_code");
  d.message = r.required<std::string>("message");
  return d;
}

// Only the error's message text reaches the caller; any other detail of the reader's failure is
// dropped here.
std::expected<TerminalMessage, std::string> parse_message(std::string_view text) {
  // The terminal protocol allows one level less than other JSON input.
  constexpr int kTerminalNesting = 127;
  auto envelope = vq_infra::json::read<Envelope>(text, vq_infra::json::Style::Plain, kTerminalNesting);
  if (!envelope) return std::unexpected(envelope.error().message);
  return std::move(envelope->message);
}

namespace {

// The output message written directly: it carries nearly all the traffic of
// a terminal, and building a JSON value for each chunk would cost a copy.
std::string serialize_output(std::string_view text) {
  std::string out;
  // Room for the text plus an eighth for escapes plus 32 for the 27 bytes of wrapper and quotes; a
  // 800-byte chunk reserves 932 bytes, and heavier escaping just grows the string.
  out.reserve(text.size() + text.size() / 8 + 32);
  out += R"({"type":"output","data":)";
  vq_infra::json::append_quoted(out, text);
  out += '}';
  return out;
}

}  // namespace

std::string serialize_message(const TerminalMessage& message) {
  // Output takes the direct path before the visit, so its text matches the tagged shape without
  // building a Json value.
  if (const auto* output = std::get_if<OutputText>(&message)) return serialize_output(output->text);
  const Json j = std::visit(
      Overloaded{
          [](const InitData& d) {
            Json data = {{"workspace_path", d.workspace_path}, {"cols", d.cols}, {"rows", d.rows}};
            vq_infra::json::set_if_present(data, "human_user_id", d.human_user_id);
            return tagged("init", std::move(data));
          },
          [](const InputText& t) { return tagged("input", t.text); },
          [](const ResizeData& d) { return tagged("resize", Json{{"cols", d.cols}, {"rows", d.rows}}); },
          [](const OutputText& t) { return tagged("output", t.text); },
          [](const StatusData& d) {
            return tagged("status", Json{{"session_id", d.session_id},
                                         {"workspace_path", d.workspace_path},
                                         {"pid", d.pid},
                                         {"status", d.status}});
          },
          [](const ErrorData& d) {
            return tagged("error", Json{{"error_code", d.error_code}, {"message", d.message}});
          },
          [](const ExitData& d) {
            return tagged("session_exit",
                          Json{{"session_id", d.session_id}, {"exit_code", d.exit_code}, {"message", d.message}});
          },
      },
      message);
  // Compact text, with no spaces or newlines, one message per frame.
  return vq_infra::json::to_string(j);
}

}  // namespace vq_server::services::terminal
