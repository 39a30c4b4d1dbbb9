/*
 * Teaches the JSON reader to read chat messages and their parts. Each record goes through record,
 * which accepts an object or an array, gives a RecordReader to a field lambda and then finishes
 * the reader. The ContentPart reader dispatches on the "type" member to a per-kind fields struct.
 * Message content is tried as a string first, then as a list of parts. The read_* functions at the
 * end are the entry points, taking either message text or an already parsed Json value.
 */
#include "core/llm/chat_message_json.h"

#include "infra/json/reader.h"

namespace vq_infra::json {

// The records are read field by field in the order of their declarations, so
// the array form ("[role, content, ...]") reads too.

namespace {

// One record in object or array form, with the struct name its errors use.
template <class T, class F>
T record(const ValueRef& v, std::string_view name, F&& fields) {
  // A cut value yields a default-constructed record and no further error is raised here.
  if (v.is_cut()) return T{};
  // Anything other than an object or array is reported as a type error, and a default record is
  // still returned, so callers always get a value.
  if (!v.is_object() && !v.is_array()) {
    v.fail_type("struct " + std::string(name));
    return T{};
  }
  RecordReader r(v, name);
  // finish runs only after the lambda has read every field.
  T out = fields(r);
  r.finish();
  return out;
}

}  // namespace

template <>
struct ValueReader<vq_core::llm::ImageUrlData> {
  static vq_core::llm::ImageUrlData read(const ValueRef& v) {
    return record<vq_core::llm::ImageUrlData>(v, "ImageUrlData", [](RecordReader& r) {
      vq_core::llm::ImageUrlData data;
      data.url = r.required<std::string>("url");
      data.detail = r.optional<std::string>("detail");
      return data;
    });
  }
};

template <>
struct ValueReader<vq_core::llm::VideoUrlData> {
  static vq_core::llm::VideoUrlData read(const ValueRef& v) {
    return record<vq_core::llm::VideoUrlData>(v, "VideoUrlData", [](RecordReader& r) {
      return vq_core::llm::VideoUrlData{r.required<std::string>("url")};
    });
  }
};

template <>
struct ValueReader<vq_core::llm::AssistantToolCallFunction> {
  static vq_core::llm::AssistantToolCallFunction read(const ValueRef& v) {
    return record<vq_core::llm::AssistantToolCallFunction>(v, "AssistantToolCallFunction", [](RecordReader& r) {
      vq_core::llm::AssistantToolCallFunction f;
      f.name = r.required<std::string>("name");
      f.arguments = r.required<std::string>("arguments");
      return f;
    });
  }
};

template <>
struct ValueReader<vq_core::llm::AssistantToolCall> {
  static vq_core::llm::AssistantToolCall read(const ValueRef& v) {
    return record<vq_core::llm::AssistantToolCall>(v, "AssistantToolCall", [](RecordReader& r) {
      vq_core::llm::AssistantToolCall call;
      call.id = r.required<std::string>("id");
      // type is read as free text and not checked against any value.
      call.type = r.required<std::string>("type");
      call.function = r.required<vq_core::llm::AssistantToolCallFunction>("function");
      return call;
    });
  }
};

// A content part is tagged by its "type" member, which may stand anywhere in
// the object; the other members are then read as the kind's fields.
template <>
struct ValueReader<vq_core::llm::ContentPart> {
  static vq_core::llm::ContentPart read(const ValueRef& v) {
    using namespace vq_core::llm;
    // Every failure path reports and then returns an empty TextPart, so the caller still gets a
    // value.
    if (v.is_cut()) return TextPart{};
    if (!v.is_object()) {
      v.fail_type("internally tagged enum ContentPart");
      return TextPart{};
    }
    auto tag = v.member("type");
    if (!tag) {
      v.fail("missing field `type`");
      return TextPart{};
    }
    if (!tag->is_string()) {
      tag->fail_type("variant identifier");
      return TextPart{};
    }
    // Variant names are compared exactly, so a different letter case is an unknown variant.
    const std::string kind(tag->text());
    if (kind == "text") {
      return read_detached<TextFields>(v).part;
    }
    if (kind == "image_url") return ImageUrlPart{read_detached<ImageFields>(v).image_url};
    if (kind == "video_url") return VideoUrlPart{read_detached<VideoFields>(v).video_url};
    // Any other type value fails with the list of accepted kinds.
    v.fail("unknown variant `" + kind + "`, expected one of `text`, `image_url`, `video_url`");
    return TextPart{};
  }

  struct TextFields {
    static constexpr std::string_view json_name = "variant ContentPart::Text";
    vq_core::llm::TextPart part;
    static TextFields read_json(RecordReader& r) {
      TextFields f;
      f.part.text = r.required<std::string>("text");
      // cache_control is kept as raw Json and not interpreted here.
      f.part.cache_control = r.optional<Json>("cache_control");
      return f;
    }
  };
  struct ImageFields {
    static constexpr std::string_view json_name = "variant ContentPart::ImageUrl";
    vq_core::llm::ImageUrlData image_url;
    static ImageFields read_json(RecordReader& r) {
      return ImageFields{r.required<vq_core::llm::ImageUrlData>("image_url")};
    }
  };
  struct VideoFields {
    static constexpr std::string_view json_name = "variant ContentPart::VideoUrl";
    vq_core::llm::VideoUrlData video_url;
    static VideoFields read_json(RecordReader& r) {
      return VideoFields{r.required<vq_core::llm::VideoUrlData>("video_url")};
    }
  };
};

// The two content forms carry no marker: a string is text, an array whose
// every element is a part is a list, anything else matches neither.
struct MessageContentReader {
  static std::optional<vq_core::llm::MessageContent> read(const ValueRef& v) {
    // A JSON null and a cut value both mean there is no content.
    if (v.is_null() || v.is_cut()) return std::nullopt;
    if (v.is_string()) return vq_core::llm::MessageContent(std::string(v.text()));
    // The string test runs first. When attempt yields no list of parts, the untagged-enum error
    // below is reported.
    if (auto parts = attempt<std::vector<vq_core::llm::ContentPart>>(v)) return vq_core::llm::MessageContent(std::move(*parts));
    v.fail("data did not match any variant of untagged enum MessageContent");
    return std::nullopt;
  }
};

template <>
struct ValueReader<vq_core::llm::ChatMessage> {
  static vq_core::llm::ChatMessage read(const ValueRef& v) {
    using namespace vq_core::llm;
    return record<ChatMessage>(v, "ChatMessage", [](RecordReader& r) {
      ChatMessage m;
      // Only role is required. content goes through the untagged reader, and name, tool_calls and
      // tool_call_id default to absent.
      m.role = r.required<std::string>("role");
      m.content = r.custom<std::optional<MessageContent>>("content", MessageContentReader::read, std::nullopt);
      m.name = r.field<std::optional<std::string>>("name", std::nullopt);
      m.tool_calls = r.field<std::optional<std::vector<AssistantToolCall>>>("tool_calls", std::nullopt);
      m.tool_call_id = r.field<std::optional<std::string>>("tool_call_id", std::nullopt);
      return m;
    });
  }
};

}  // namespace vq_infra::json

namespace vq_core::llm {

// Parses text that holds a JSON array of messages.
std::expected<std::vector<ChatMessage>, vq_infra::json::JsonError> read_chat_messages(std::string_view text) {
  return vq_infra::json::read<std::vector<ChatMessage>>(text);
}

// Reads one message from an already parsed Json value.
std::expected<ChatMessage, vq_infra::json::JsonError> read_chat_message(const vq_infra::json::Json& value) {
  return vq_infra::json::read<ChatMessage>(value);
}

// Reads a Json array as a list of content parts, each dispatched on its "type" member.
std::expected<std::vector<ContentPart>, vq_infra::json::JsonError> read_content_parts(
    const vq_infra::json::Json& array) {
  return vq_infra::json::read<std::vector<ContentPart>>(array);
}

}  // namespace vq_core::llm
