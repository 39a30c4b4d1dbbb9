// Exact error texts of the record reader, with the places they name.
#include "infra/json/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace vq_infra::json {
namespace {

enum class TriggerKind { Schedule, FileWatch, Webhook, Event };
// Names for TriggerKind in enumerator order: reading "webhook" gives TriggerKind::Webhook,
// variant_name(FileWatch) gives "file_watch", and unknown-variant errors list these names in this
// order. The parameter only selects this list by its type.
constexpr std::array<std::string_view, 4> json_variants(TriggerKind) {
  return {"schedule", "file_watch", "webhook", "event"};
}

// A small record covering each kind of field.
struct Message {
  static constexpr std::string_view json_name = "Message";
  std::string role;
  std::int32_t count = 0;
  std::optional<std::string> name;
  // The order of the reader calls is also the element order when the record is written as an
  // array, and json_name appears in errors as "struct Message". A missing count takes 7, a missing
  // or null name gives nullopt, and role must be present and a string.
  static Message read_json(RecordReader& r) {
    Message m;
    m.role = r.required<std::string>("role");
    m.count = r.field<std::int32_t>("count", 7);
    m.name = r.optional<std::string>("name");
    return m;
  }
};

// The agent request's shape: defaults, optionals, a map-valued field, a
// lenient number, booleans with defaults.
struct AgentRequest {
  static constexpr std::string_view json_name = "SSERequest";
  std::string org_id, human_user_id, session_id;
  std::optional<std::string> agent_id;
  std::string agent_engine, agent_type, chat_id;
  std::optional<std::string> app_id;
  std::string message_type;
  std::optional<std::string> message_id, timestamp;
  Json data;
  bool enable_structure_streaming = false;
  std::optional<std::string> streaming_field_filter, restart_before_session;
  std::optional<double> restart_before_timestamp;
  bool skip_checkpoint_restore = false, enable_sensitive_filter = false;

  // Eighteen reader calls, so the array form expects 18 elements. A short array is accepted while
  // its missing tail holds only field calls with defaults: 17 elements leave out
  // enable_sensitive_filter and read fine. 12 elements stop before streaming_field_filter, an
  // optional, and are refused as "invalid length 13".
  static AgentRequest read_json(RecordReader& r) {
    AgentRequest q;
    q.org_id = r.field<std::string>("org_id", "org_demo");
    q.human_user_id = r.field<std::string>("human_user_id", "user_demo");
    q.session_id = r.field<std::string>("session_id", "session_demo");
    q.agent_id = r.optional<std::string>("agent_id");
    q.agent_engine = r.field<std::string>("agent_engine", "TovrinAgent");
    q.agent_type = r.required<std::string>("agent_type");
    q.chat_id = r.required<std::string>("chat_id");
    q.app_id = r.optional<std::string>("app_id");
    q.message_type = r.field<std::string>("message_type", "user_request");
    q.message_id = r.optional<std::string>("message_id");
    q.timestamp = r.optional<std::string>("timestamp");
    // Expect::Map makes data refuse any value that is not an object, null and arrays included.
    q.data = r.required<Json>("data", Expect::Map);
    q.enable_structure_streaming = r.field<bool>("enable_structure_streaming", false);
    q.streaming_field_filter = r.optional<std::string>("streaming_field_filter");
    q.restart_before_session = r.optional<std::string>("restart_before_session");
    // lenient_f64 takes a number or a string holding one, so "12.5" reads as 12.5 while true is
    // refused; a missing key gives nullopt.
    q.restart_before_timestamp = r.custom<std::optional<double>>("restart_before_timestamp", lenient_f64, std::nullopt);
    q.skip_checkpoint_restore = r.field<bool>("skip_checkpoint_restore", false);
    q.enable_sensitive_filter = r.field<bool>("enable_sensitive_filter", false);
    return q;
  }
};

// Keys are camelCase and both are required, so an element holding only threadId fails at its own
// closing brace.
struct PositionUpdate {
  static constexpr std::string_view json_name = "ThreadPositionUpdate";
  std::string thread_id;
  std::int32_t start_line = 0;
  static PositionUpdate read_json(RecordReader& r) {
    PositionUpdate u;
    u.thread_id = r.required<std::string>("threadId");
    u.start_line = r.required<std::int32_t>("startLineNumber");
    return u;
  }
};

struct BatchUpdate {
  static constexpr std::string_view json_name = "BatchUpdate";
  std::vector<PositionUpdate> updates;
  static BatchUpdate read_json(RecordReader& r) {
    BatchUpdate b;
    // A list of nested records; with Style::WithPath, errors inside it name the element, as in
    // updates[1].
    b.updates = r.required<std::vector<PositionUpdate>>("updates");
    return b;
  }
};

struct Trigger {
  static constexpr std::string_view json_name = "Trigger";
  TriggerKind kind = TriggerKind::Schedule;
  static Trigger read_json(RecordReader& r) {
    Trigger t;
    // Read by name through json_variants; matching is case-sensitive, and a number is refused.
    t.kind = r.required<TriggerKind>("type");
    return t;
  }
};

// The outcome of reading `text` (the record as `summary` gives it, or the
// error text), which must not depend on whether the text is built on demand
// or whole.
template <class T, class Summary>
std::string read_either_way(std::string_view text, Style style, Summary summary) {
  // Reads the text once with Build::OnDemand and once with Build::Whole, and fails the test if the
  // two outcomes differ. The on-demand outcome is returned, so every case that goes through here
  // checks both builds.
  const auto outcome = [&](Build build) {
    auto record = read<T>(text, style, kMaxNesting, build);
    return record ? summary(*record) : record.error().message;
  };
  const std::string on_demand = outcome(Build::OnDemand);
  EXPECT_EQ(outcome(Build::Whole), on_demand) << "built whole: " << text;
  return on_demand;
}

template <class T>
std::string error_of(std::string_view text, Style style = Style::Plain) {
  // The summary ignores the record, so a success shows as "<ok>" and only error texts are
  // compared.
  return read_either_way<T>(text, style, [](const T&) { return std::string("<ok>"); });
}

struct Case {
  const char* text;
  const char* error;
};

TEST(RecordReader, ReportsTheFirstErrorWithItsPlace) {
  // Columns count from 1 and name the last character read. Empty input is column 0, trailing text
  // is placed at its first character, and a missing field at its object's closing brace. A
  // duplicate stands where the reader waits for the colon: column 18 is the key's closing quote,
  // but a space before the colon moves it to 19. Only fields the record reads may not repeat: "x"
  // may.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"role":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"role":"a"}{})", "trailing characters at line 1 column 13"},
      {"{\"role\":\"a\"}\n\n x", "trailing characters at line 3 column 2"},
      {R"({"role":"a",})", "trailing comma at line 1 column 13"},
      {R"({"role" "a"})", "expected `:` at line 1 column 9"},
      {R"({"role":"a" "n":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({role:1})", "key must be a string at line 1 column 2"},
      {R"({"role":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"role":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"role":tru})", "expected ident at line 1 column 12"},
      {R"({"role":"a\q"})", "invalid escape at line 1 column 12"},
      {"{\"role\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"role\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"role":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      // Type errors: a scalar is named after it is read, a container before.
      {R"({"role":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"role":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"role":"a\"b","count":"x"})", "invalid type: string \"x\", expected i32 at line 1 column 26"},
      {R"({"role":[1,2]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"role":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"role":"a","count":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 23"},
      {R"({"role":"a","count":3000000000})", "invalid value: integer `3000000000`, expected i32 at line 1 column 30"},
      {R"({"role":"a","count":-3000000000})", "invalid value: integer `-3000000000`, expected i32 at line 1 column 31"},
      {R"({"role":"a","count":1e400})", "number out of range at line 1 column 25"},
      {R"("role")", "invalid type: string \"role\", expected struct Message at line 1 column 6"},
      {R"(true)", "invalid type: boolean `true`, expected struct Message at line 1 column 4"},
      // A repeated key stands at its second occurrence; missing fields at the
      // end of their object.
      {R"({"role":"a","role":"b"})", "duplicate field `role` at line 1 column 18"},
      {R"({"role":"a","role" :"b"})", "duplicate field `role` at line 1 column 19"},
      {R"({"x":1, "x":2, "role":"a"})", "<ok>"},
      {"{\n  \"count\": 1\n}", "missing field `role` at line 3 column 1"},
      // The first error in the text wins, whatever the field order.
      {R"({"count":"x","role":5})", "invalid type: string \"x\", expected i32 at line 1 column 12"},
      {R"({"count":true})", "invalid type: boolean `true`, expected i32 at line 1 column 13"},
      {R"({"role":5,"count":)", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"role":[1,)", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"role":"a","role":)", "duplicate field `role` at line 1 column 18"},
      {R"({"name":null,"count":null})", "invalid type: null, expected i32 at line 1 column 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<Message>(c.text), c.error) << c.text;
}

// Wrong types and missing fields are Data; malformed text and trailing content are Syntax. So an
// array that is too long ends as trailing characters (Syntax), while one too short is Data.
TEST(RecordReader, TellsSyntaxFromData) {
  EXPECT_EQ(read<Message>(R"({"role":1})").error().kind, JsonError::Kind::Data);
  EXPECT_EQ(read<Message>(R"({})").error().kind, JsonError::Kind::Data);
  EXPECT_EQ(read<Message>(R"({"role":"a"} x)").error().kind, JsonError::Kind::Syntax);
  EXPECT_EQ(read<Message>(R"({"role":)").error().kind, JsonError::Kind::Syntax);
  EXPECT_EQ(read<Message>(R"(["a",1,null,4])").error().kind, JsonError::Kind::Syntax);
  EXPECT_EQ(read<Message>(R"(["a"])").error().kind, JsonError::Kind::Data);
  EXPECT_EQ(parse("[").error().kind, JsonError::Kind::Syntax);
}

TEST(RecordReader, TextThatIsNotUtf8FailsOnlyWhereItIsRead) {
  // Strings inside values the record skips are not checked for UTF-8; keys, strings read into
  // fields, and Json kept in data are. A string given to the i32 count fails on its bytes before
  // its type, and such failures are Syntax.
  EXPECT_EQ(error_of<Message>("{\"zz\":[\"\xff\"],\"role\":\"a\"}"), "<ok>");
  EXPECT_EQ(error_of<Message>("{\"\xff\":1,\"role\":\"a\"}"), "invalid unicode code point at line 1 column 4");
  EXPECT_EQ(error_of<Message>("{\"count\":\"\xff\",\"role\":\"a\"}"), "invalid unicode code point at line 1 column 12");
  EXPECT_EQ(error_of<AgentRequest>("{\"agent_type\":\"a\",\"chat_id\":\"c\",\"data\":{\"m\":[\"\xff\"]}}"),
            "invalid unicode code point at line 1 column 48");
  EXPECT_EQ(error_of<Trigger>("{\"type\":\"\xff\"}"), "invalid unicode code point at line 1 column 11");
  EXPECT_EQ(read<Message>("{\"role\":\"\xff\"}").error().kind, JsonError::Kind::Syntax);
  // When a whole Json value is parsed, the first error in the text wins: the bad byte at column 4
  // in one case, the x at column 2 in the other.
  EXPECT_EQ(parse("[\"\xff\", x]").error().message, "invalid unicode code point at line 1 column 4");
  EXPECT_EQ(parse("[x, \"\xff\"]").error().message, "expected value at line 1 column 2");
  // Nor does it taint the string before it, whatever that string's length.
  for (std::size_t length = 0; length < 20; ++length) {
    // Role lengths 0 to 19 move the end of role across every offset in front of the skipped bad
    // byte.
    const std::string role(length, 'r');
    auto m = read<Message>("{\"role\":\"" + role + "\",\"zz\":\"\xff\"}");
    ASSERT_TRUE(m) << length << ": " << m.error().message;
    EXPECT_EQ(m->role, role);
  }
}

// A record carrying another record as JSON text, read while the outer
// document is still being walked.
struct Envelope {
  static constexpr std::string_view json_name = "Envelope";
  Message inner;
  std::string after;
  // The inner record is a JSON string holding JSON: its decoded text is read as a document of its
  // own. On failure, the inner message is reported at the end of the outer value. For "{}" that
  // gives the inner place, column 2 (the closing brace), then the outer one, column 13 (the
  // string's closing quote).
  static Envelope read_json(RecordReader& r) {
    Envelope e;
    e.inner = r.custom<Message>("inner", [](const ValueRef& v) {
      auto inner = read<Message>(v.text_view());
      if (!inner) v.fail_at_end(inner.error().message);
      return inner.value_or(Message{});
    });
    e.after = r.required<std::string>("after");
    return e;
  }
};

TEST(RecordReader, NestedReadsKeepTheOuterDocument) {
  // Many rounds, so reused parse buffers would show if a nested read took
  // the outer one's.
  for (int round = 0; round < 3; ++round) {
    auto e = read<Envelope>(R"({"inner":"{\"role\":\"r\",\"count\":2,\"pad\":[1,2,3,4,5]}","after":"tail"})");
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->inner.role, "r");
    EXPECT_EQ(e->inner.count, 2);
    EXPECT_EQ(e->after, "tail");
  }
  EXPECT_EQ(error_of<Envelope>(R"({"inner":"{}","after":"x"})"), "missing field `role` at line 1 column 2 at line 1 column 13");
  // Keys written with escapes name the same fields.
  auto escaped = read<Message>(R"({"ro\u006ce":"a","n\u0061me":"\u00e9t\u00e9"})");
  ASSERT_TRUE(escaped) << escaped.error().message;
  EXPECT_EQ(escaped->role, "a");
  EXPECT_EQ(escaped->name, "\xC3\xA9t\xC3\xA9");
}

// Other spellings of the same fields.
struct Spellings {
  static constexpr std::string_view json_name = "Spellings";
  std::optional<std::string> name;
  Json meta;
  // required of an optional needs a position in the array form, so [] fails at length 0 and [null]
  // reads. In an object it may be absent and reads as nullopt. meta defaults to an empty object
  // when missing, and Expect::Map still refuses an array.
  static Spellings read_json(RecordReader& r) {
    Spellings s;
    s.name = r.required<std::optional<std::string>>("name");
    s.meta = r.field<Json>("meta", Json::object(), Expect::Map);
    return s;
  }
};

TEST(RecordReader, OptionalRequiredAndShapedDefaults) {
  auto empty = read<Spellings>("{}");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->name, std::nullopt);
  EXPECT_EQ(empty->meta, Json::object());
  EXPECT_EQ(error_of<Spellings>(R"({"meta":[]})"), "invalid type: sequence, expected a map at line 1 column 8");
  EXPECT_EQ(error_of<Spellings>(R"([])"), "invalid length 0, expected struct Spellings with 2 elements at line 1 column 2");
  EXPECT_EQ(error_of<Spellings>(R"([null])"), "<ok>");
}

TEST(ValueReaders, RangesAndTypesOfScalars) {
  // Integer ranges follow the target type, named u8, u64 or i64 in the errors. A number with an
  // exponent, or one too big for u64, is a floating point value and fails as a type error, printed
  // in the writer's float spelling: 1e3 shows as `1000.0`. A double accepts an integer.
  EXPECT_EQ(error_of<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(error_of<std::uint8_t>("255"), "<ok>");
  EXPECT_EQ(error_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(error_of<std::uint64_t>("1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(error_of<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(error_of<bool>(R"("true")"), "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(error_of<std::vector<int>>("null"), "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(error_of<double>("[1]"), "invalid type: sequence, expected f64 at line 1 column 0");
  using IntMap = std::map<std::string, int>;
  // Map values are checked against their own type; the error stands at the closing quote of the
  // bad string, column 14.
  EXPECT_EQ(error_of<IntMap>(R"({"a":1,"b":"x"})"),
            "invalid type: string \"x\", expected i32 at line 1 column 14");
  auto f = read<double>("12");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 12.0);
}

TEST(RecordReader, ReadsDefaultsOptionalsAndUnknownKeys) {
  // The unknown key is skipped with all its nested content, a missing count takes its default 7,
  // and an explicit null for the optional name gives nullopt.
  auto m = read<Message>(R"({"extra":{"deep":[1,{"x":null}]},"role":"user","name":null})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->role, "user");
  EXPECT_EQ(m->count, 7);
  EXPECT_EQ(m->name, std::nullopt);

  // Only the required fields are given; every defaulted string takes its default, and every
  // optional and flag stays empty or false.
  auto q = read<AgentRequest>(R"({"agent_type":"coding","chat_id":"c1","data":{}})");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->org_id, "org_demo");
  EXPECT_EQ(q->human_user_id, "user_demo");
  EXPECT_EQ(q->session_id, "session_demo");
  EXPECT_EQ(q->agent_engine, "TovrinAgent");
  EXPECT_EQ(q->message_type, "user_request");
  EXPECT_FALSE(q->agent_id || q->app_id || q->message_id || q->timestamp || q->restart_before_timestamp);
  EXPECT_FALSE(q->enable_structure_streaming || q->skip_checkpoint_restore || q->enable_sensitive_filter);
  EXPECT_EQ(q->data, Json::object());
}

TEST(RecordReader, AgentRequestTexts) {
  // A default applies only to a missing key: an explicit null for org_id is a type error. A
  // 19-element array is refused as trailing characters at its extra element.
  const Case cases[] = {
      {R"({"data":{}})", "missing field `agent_type` at line 1 column 11"},
      {R"({"org_id":null,"agent_type":"a","chat_id":"c","data":{}})",
       "invalid type: null, expected a string at line 1 column 14"},
      {R"({"agent_type":"a","chat_id":"c","data":[]})", "invalid type: sequence, expected a map at line 1 column 39"},
      {R"({"agent_type":"a","chat_id":"c","data":null})", "invalid type: null, expected a map at line 1 column 43"},
      {R"({"agent_type":"a","chat_id":"c","data":{},"timestamp":5})",
       "invalid type: integer `5`, expected a string at line 1 column 55"},
      {R"({"agent_type":"a","chat_id":"c","data":{},"restart_before_timestamp":true})",
       "expected number or string at line 1 column 74"},
      {R"({"agent_type":"a","chat_id":"c","data":{},"restart_before_timestamp":"abc" , "x":1})",
       "failed to parse string as f64: invalid float literal at line 1 column 75"},
      {R"(["o","u","s"])", "invalid length 3, expected struct SSERequest with 18 elements at line 1 column 13"},
      {R"(["o","u","s",null,"e","t","c",null,"m",null,null,{}])",
       "invalid length 13, expected struct SSERequest with 18 elements at line 1 column 52"},
      {R"(["o","u","s",null,"e","t","c",null,"m",null,null,{},true,null,null,1.5,true,false,9])",
       "trailing characters at line 1 column 83"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<AgentRequest>(c.text), c.error) << c.text;

  // The string form of restart_before_timestamp is parsed as a number.
  auto lenient = read<AgentRequest>(R"({"agent_type":"a","chat_id":"c","data":{},"restart_before_timestamp":"12.5"})");
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_EQ(lenient->restart_before_timestamp, 12.5);

  // Seventeen elements: enable_sensitive_filter is left out and takes false, element 11 is data,
  // and element 15 is the lenient timestamp 1.5.
  auto array = read<AgentRequest>(R"(["o","u","s",null,"e","t","c",null,"m",null,null,{"k":1},true,null,null,1.5,true])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->chat_id, "c");
  EXPECT_EQ(array->data, Json::parse(R"({"k":1})"));
  EXPECT_EQ(array->restart_before_timestamp, 1.5);
  EXPECT_TRUE(array->skip_checkpoint_restore);
  EXPECT_FALSE(array->enable_sensitive_filter);
}

TEST(RecordReader, NestedRecordsAndPaths) {
  // Without Style::WithPath the message is the same minus the path; with it, fields and indexes
  // are joined, as in updates[0].startLineNumber. A nested record may itself be an array such as
  // ["t",1], whose elements get index paths like updates[0][1].
  const char* missing = R"({"updates":[{"threadId":"t","startLineNumber":1},{"threadId":"u"}]})";
  EXPECT_EQ(error_of<BatchUpdate>(missing), "missing field `startLineNumber` at line 1 column 65");
  EXPECT_EQ(error_of<BatchUpdate>(missing, Style::WithPath),
            "updates[1]: missing field `startLineNumber` at line 1 column 65");
  const char* range = R"({"updates":[{"threadId":"t","startLineNumber":3000000000}]})";
  EXPECT_EQ(error_of<BatchUpdate>(range, Style::WithPath),
            "updates[0].startLineNumber: invalid value: integer `3000000000`, expected i32 at line 1 column 56");
  EXPECT_EQ(error_of<BatchUpdate>(R"({"updates":{}})"), "invalid type: map, expected a sequence at line 1 column 11");
  EXPECT_EQ(error_of<BatchUpdate>(R"({"updates":[{"threadId":"a","threadId":"b"}]})", Style::WithPath),
            "updates[0]: duplicate field `threadId` at line 1 column 38");
  EXPECT_EQ(error_of<BatchUpdate>(R"({"updates":[["t",1]]})", Style::WithPath), "<ok>");
  EXPECT_EQ(error_of<BatchUpdate>(R"({"updates":[["t","x"]]})", Style::WithPath),
            "updates[0][1]: invalid type: string \"x\", expected i32 at line 1 column 20");

  auto ok = read<BatchUpdate>(R"({"updates":[{"threadId":"t","startLineNumber":-1}]})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->updates.at(0).start_line, -1);
}

TEST(RecordReader, EnumsByName) {
  // Variant names must match exactly, so "Schedule" is unknown; the unknown name is placed at its
  // closing quote.
  EXPECT_EQ(error_of<Trigger>(R"({"type":"cron"})"),
            "unknown variant `cron`, expected one of `schedule`, `file_watch`, `webhook`, `event` at line 1 column 14");
  EXPECT_EQ(error_of<Trigger>(R"({"type":"Schedule"})"),
            "unknown variant `Schedule`, expected one of `schedule`, `file_watch`, `webhook`, `event` at line 1 column 18");
  EXPECT_EQ(error_of<Trigger>(R"({"type":3})"), "invalid type: integer `3`, expected variant identifier at line 1 column 9");
  auto t = read<Trigger>(R"({"type":"webhook"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, TriggerKind::Webhook);
  EXPECT_EQ(variant_name(TriggerKind::FileWatch), "file_watch");
}

TEST(RecordReader, ReadsFromAParsedValueWithoutPositions) {
  // Reading from a parsed Json value gives the same messages without places, and an over-long
  // array is refused by its length instead of as trailing characters.
  EXPECT_EQ(read<Message>(Json::parse(R"({"count":1})")).error().message, "missing field `role`");
  EXPECT_EQ(read<Message>(Json::parse(R"({"role":1})")).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read<Message>(Json::parse(R"(["a",1,null,2])")).error().message,
            "invalid length 4, expected fewer elements in array");
  auto m = read<Message>(Json::parse(R"({"role":"r","count":-4})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, -4);
}

TEST(RecordReader, ShortAndLongArrays) {
  // A short array is refused at its first missing element that has no default. For ["a"], element
  // 1 (count) defaults to 7, but element 2 (name) is optional, hence "invalid length 2".
  const Case cases[] = {
      {R"(["a"])", "invalid length 2, expected struct Message with 3 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Message with 3 elements at line 1 column 2"},
      {R"(["a",1,null])", "<ok>"},
      {R"(["a",1,null,4])", "trailing characters at line 1 column 13"},
      {R"(["a","b",null])", "invalid type: string \"b\", expected i32 at line 1 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<Message>(c.text), c.error) << c.text;
}

// Query-string records: scalars parsed from text, no positions.
struct CommitsQuery {
  static constexpr std::string_view json_name = "CommitsQuery";
  std::uint64_t limit = 0;
  std::int64_t offset = 0;
  std::optional<std::string> branch;
  bool refresh = false;
  std::uint32_t depth = 0;
  std::string path;
  // Read from a URL query string by read_query: every value arrives as text and is parsed to its
  // field's type, and errors carry no place.
  static CommitsQuery read_json(RecordReader& r) {
    CommitsQuery q;
    q.limit = r.field<std::uint64_t>("limit", 20);
    q.offset = r.field<std::int64_t>("offset", 0);
    q.branch = r.optional<std::string>("branch");
    q.refresh = r.field<bool>("refresh", false);
    q.depth = r.field<std::uint32_t>("max_depth", 1);
    q.path = r.required<std::string>("file_path");
    return q;
  }
};

TEST(QueryReader, ParsesScalarsFromText) {
  // The messages use the wording of the integer and boolean parsers, and the first problem in text
  // order wins, as the last two cases show. A repeated field is refused. Booleans take only the
  // exact words true and false, and a key with no "=" counts as an empty value.
  const Case cases[] = {
      {"", "missing field `file_path`"},
      {"file_path=a&file_path=b", "duplicate field `file_path`"},
      {"file_path=a&limit=x", "invalid digit found in string"},
      {"file_path=a&limit=-1", "invalid digit found in string"},
      {"file_path=a&limit=", "cannot parse integer from empty string"},
      {"file_path=a&limit=18446744073709551616", "number too large to fit in target type"},
      {"file_path=a&offset=-9223372036854775809", "number too small to fit in target type"},
      {"file_path=a&max_depth=4294967296", "number too large to fit in target type"},
      {"file_path=a&refresh=1", "provided string was not `true` or `false`"},
      {"file_path=a&refresh=TRUE", "provided string was not `true` or `false`"},
      {"file_path=a&refresh", "provided string was not `true` or `false`"},
      {"limit=x&file_path=a&file_path=b", "invalid digit found in string"},
      {"file_path=a&file_path=b&limit=x", "duplicate field `file_path`"},
  };
  for (const Case& c : cases) {
    auto q = read_query<CommitsQuery>(c.text);
    EXPECT_EQ(q ? std::string("<ok>") : q.error().message, c.error) << c.text;
  }

  // Values are percent-decoded, with "+" as a space. An empty value gives an empty string, not
  // nullopt. Unknown keys and the empty pairs of "&&" are ignored, and max_depth reaches the u32
  // maximum.
  auto q = read_query<CommitsQuery>("file_path=a%2Fb+c&offset=-1&branch=&max_depth=4294967295&refresh=true&zz=1&&");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->path, "a/b c");
  EXPECT_EQ(q->offset, -1);
  EXPECT_EQ(q->limit, 20u);
  EXPECT_EQ(q->branch, std::optional<std::string>(""));
  EXPECT_EQ(q->depth, 4294967295u);
  EXPECT_TRUE(q->refresh);

  // query_pairs splits at the first "=", keeps malformed percent escapes as written, gives an
  // empty value for a bare key, and keeps an empty key.
  EXPECT_EQ(query_pairs("a=b=c&%zz=%41%4&k&=v"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "b=c"}, {"%zz", "A%4"}, {"k", ""}, {"", "v"}}));
  // Read into a map, a repeated key keeps its last value instead of failing, and a decoded byte
  // that is not UTF-8 becomes U+FFFD.
  auto pairs = read_query<std::map<std::string, std::string>>("a=1&a=2&b=%FF");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->at("a"), "2");
  EXPECT_EQ(pairs->at("b"), "\xEF\xBF\xBD");
}

// Values a record does not read are checked but not kept: these cases put
// nested containers, escapes and broken text inside such values and expect
// the same answers and error texts as for values that are read.
struct Batch {
  static constexpr std::string_view json_name = "Batch";
  std::vector<PositionUpdate> updates;
  Json data;
  // data accepts Json of any shape and is null when missing, so the batch summary ends in "null"
  // when no data is given.
  static Batch read_json(RecordReader& r) {
    Batch b;
    b.updates = r.required<std::vector<PositionUpdate>>("updates");
    b.data = r.field<Json>("data", Json(), Expect::Any);
    return b;
  }
};

// What a read gives: a summary of the record, or the error text.
std::string outcome_of_message(std::string_view text) {
  // Summary as role/count/name, with "-" for no name, compared across both builds by
  // read_either_way.
  return read_either_way<Message>(text, Style::WithPath, [](const Message& m) {
    return m.role + "/" + std::to_string(m.count) + "/" + m.name.value_or("-");
  });
}

std::string outcome_of_batch(std::string_view text) {
  return read_either_way<Batch>(text, Style::WithPath, [](const Batch& b) {
    std::string out;
    for (const PositionUpdate& u : b.updates) out += u.thread_id + ":" + std::to_string(u.start_line) + ";";
    return out + to_string(b.data);
  });
}

struct SkipCase {
  std::string text;
  std::string outcome;
};

// Errors inside a skipped value carry its path, "skip:", while errors in the enclosing object
// carry none, as when that object itself ends early. Duplicate keys inside skipped values are
// allowed. Elements past the record's three still count as trailing characters, but they are
// parsed first, so broken text inside them is reported instead.
TEST(SkippedValues, AreCheckedLikeReadOnes) {
  const SkipCase cases[] = {
      // Nested containers, brackets and escapes inside strings, all skipped.
      {R"({"skip":[1,[2,{"a":"b\"]}\\"}],{"x":[]},-0.5e3,true,null],"role":"r"})", "r/7/-"},
      {R"({"skip":{"k":"\u00e9\ud83d\ude00\\\n\/","l":{"m":{}}},"role":"r","count":3})", "r/3/-"},
      {R"({"skip":{"a":1,"a":2},"role":"r"})", "r/7/-"},
      {"{\"skip\":[\"\xff\xfe\"],\"role\":\"r\"}", "r/7/-"},
      {R"(["r",4,"n"])", "r/4/n"},
      {R"(["r",4,"n",[1,[2]]])", "trailing characters at line 1 column 12"},
      // Broken text inside a skipped value is still refused, at its place.
      {R"({"skip":[1,2,],"role":"r"})", "skip: trailing comma at line 1 column 14"},
      {R"({"skip":{"a":"\x"},"role":"r"})", "skip: invalid escape at line 1 column 16"},
      {R"({"skip":{"a":"\ud800"},"role":"r"})", "skip: unexpected end of hex escape at line 1 column 21"},
      {R"({"skip":{"a":"\udc00"},"role":"r"})", "skip: lone leading surrogate in hex escape at line 1 column 20"},
      {R"({"skip":{"a":"\u12"},"role":"r"})", "skip: invalid escape at line 1 column 20"},
      {R"({"skip":[1e999],"role":"r"})", "skip: number out of range at line 1 column 14"},
      {R"({"skip":[01],"role":"r"})", "skip: invalid number at line 1 column 11"},
      {R"({"skip":[1.],"role":"r"})", "skip: invalid number at line 1 column 12"},
      {R"({"skip":[tru],"role":"r"})", "skip: expected ident at line 1 column 13"},
      {R"({"skip":{"a" 1},"role":"r"})", "skip: expected `:` at line 1 column 14"},
      {R"({"skip":{1:2},"role":"r"})", "skip: key must be a string at line 1 column 10"},
      {R"({"skip":[1 2],"role":"r"})", "skip: expected `,` or `]` at line 1 column 12"},
      {"{\"skip\":[\"a\tb\"],\"role\":\"r\"}", "skip: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"skip":{"a":[1,{"b":"c")", "skip: EOF while parsing an object at line 1 column 24"},
      {R"({"role":"r","skip":[[[{"a":[)", "skip: EOF while parsing a list at line 1 column 28"},
      {R"({"skip":{"a":1,"role":"r"})", "EOF while parsing an object at line 1 column 26"},
      // The first error in the text wins, read or skipped.
      {R"({"role":5,"skip":[1,}})", "role: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"skip":[1,},"role":5})", "skip: expected value at line 1 column 12"},
      {R"({"role":"a","skip":[{"x":"\""}],"role":"b"})", "duplicate field `role` at line 1 column 38"},
      {R"(["r",4,"n",[1,}]])", "expected value at line 1 column 15"},
  };
  for (const SkipCase& c : cases) EXPECT_EQ(outcome_of_message(c.text), c.outcome) << c.text;
}

TEST(SkippedValues, InsideReadRecordsAndKeptJson) {
  // Skipped keys inside nested records are ignored whatever their order. In the kept data Json, a
  // repeated key keeps its later value at its first key's place. Paths reach into kept Json, as in
  // data.k[1].v, and bytes that are not UTF-8 fail there but not inside the skipped "skip".
  const SkipCase cases[] = {
      {R"({"updates":[{"threadId":"t","extra":{"deep":[[1],[2,"\"]"]]},"startLineNumber":2},{"startLineNumber":3,"x":[],"threadId":"u"}]})",
       "t:2;u:3;null"},
      {R"({"updates":[],"data":{"a":[1,{"b":"\u00e9\n"}],"a":{"c":[]},"d":-1.5e-7}})", "{\"a\":{\"c\":[]},\"d\":-1.5e-7}"},
      {R"({"updates":[{"threadId":"t","startLineNumber":1,"x":{"y":[1,{"z":tru)", "updates[0].x: EOF while parsing a value at line 1 column 68"},
      {R"({"updates":[{"threadId":1,"zz":[1,}]})", "updates[0].threadId: invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"updates":[{"threadId":"t","zz":[1,}],"startLineNumber":"x"})", "updates[0].zz: expected value at line 1 column 37"},
      {R"({"updates":[{"threadId":"t","startLineNumber":1}],"data":{"k":[1,{"v":"\q"}]}})", "data.k[1].v: invalid escape at line 1 column 73"},
      {"{\"updates\":[],\"data\":{\"k\":[\"\xff\"]}}", "data: invalid unicode code point at line 1 column 30"},
      {"{\"updates\":[],\"skip\":[\"\xff\"],\"data\":{\"k\":[\"ok\"]}}", "{\"k\":[\"ok\"]}"},
  };
  for (const SkipCase& c : cases) EXPECT_EQ(outcome_of_batch(c.text), c.outcome) << c.text;
}

TEST(SkippedValues, NestingIsLimitedInsideThem) {
  // The limit holds inside skipped values too: {"role":"r","skip": is 19 characters, so the last
  // of 128 brackets stands at column 147, and with the outer object it is the 129th level.
  const auto nested = [](int depth) {
    return R"({"role":"r","skip":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(outcome_of_message(nested(127)), "r/7/-");
  EXPECT_EQ(outcome_of_message(nested(128)), "skip: recursion limit exceeded at line 1 column 147");
}

}  // namespace
}  // namespace vq_infra::json

namespace vq_infra::json {
namespace {

// An unfinished text is blamed on the innermost value left open, with its path. Errors at the top
// level get no prefix, and without Style::WithPath no message has one.
TEST(RecordReader, SyntaxErrorsNameThePathTheyCut) {
  struct PathCase {
    const char* text;
    const char* error;
  };
  const PathCase cases[] = {
      {R"({"updates":[)", "updates: EOF while parsing a list at line 1 column 12"},
      {R"({"updates":[{"threadId":"t")", "updates[0]: EOF while parsing an object at line 1 column 27"},
      {R"({"updates":[{"threadId":"t","startLineNumber":)",
       "updates[0].startLineNumber: EOF while parsing a value at line 1 column 46"},
      {R"({"updates":[{"zz":[1,)", "updates[0].zz: EOF while parsing a value at line 1 column 21"},
      {R"({"zz":1,"updates":[]} x)", "trailing characters at line 1 column 23"},
      {R"({"updates" 1})", "expected `:` at line 1 column 12"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(error_of<BatchUpdate>(c.text, Style::WithPath), c.error) << c.text;
  EXPECT_EQ(error_of<AgentRequest>(R"({"data":{"a":{"b":[1,)", Style::WithPath),
            "data.a.b: EOF while parsing a value at line 1 column 21");
  EXPECT_EQ(error_of<AgentRequest>(R"({"data":{"a":{"b":[1,)"), "EOF while parsing a value at line 1 column 21");
}

// A union told apart by shape: a string or a list of text parts.
struct Content {
  // Holds either a plain string or the texts of a list of parts; the reader below decides which.
  std::optional<std::string> text;
  std::vector<std::string> parts;
};

struct TextPart {
  static constexpr std::string_view json_name = "TextPart";
  std::string text;
  static TextPart read_json(RecordReader& r) { return TextPart{r.required<std::string>("text")}; }
};

}  // namespace

// Tries each shape in turn with attempt, which the if tests as empty on a mismatch, so only the
// final fail reaches the caller. A part with extra keys such as "type" still matches. The expected
// failure is placed one past the value: 42 ends at column 13 and the error names 14. Read as a
// whole document, it has no place.
template <>
struct ValueReader<Content> {
  static Content read(const ValueRef& v) {
    if (auto text = attempt<std::string>(v)) return Content{*text, {}};
    if (auto parts = attempt<std::vector<TextPart>>(v)) {
      Content c;
      for (auto& p : *parts) c.parts.push_back(p.text);
      return c;
    }
    v.fail("data did not match any variant of untagged enum MessageContent");
    return {};
  }
};

namespace {

struct Chat {
  static constexpr std::string_view json_name = "Chat";
  Content content;
  static Chat read_json(RecordReader& r) { return Chat{r.required<Content>("content")}; }
};

// A union told apart by its "type" member; the variant's own errors show no
// place of their own.
struct Schedule {
  static constexpr std::string_view json_name = "Schedule";
  std::string value;
  static Schedule read_json(RecordReader& r) { return Schedule{r.required<std::string>("schedule_value")}; }
};

struct TaggedTrigger {
  static constexpr std::string_view json_name = "TaggedTrigger";
  TriggerKind kind = TriggerKind::Schedule;
  std::string schedule_value;
  // Reads "type" first; for a schedule it then reads the same object again as a Schedule, to which
  // "type" is just an unknown key, so schedule_value may come before type. Inside TriggerHolder
  // the place added is column 31, one past the trigger object that ends at 30.
  static TaggedTrigger read_json(RecordReader& r) {
    TaggedTrigger t;
    t.kind = r.required<TriggerKind>("type");
    if (t.kind == TriggerKind::Schedule) t.schedule_value = read_detached<Schedule>(r.value()).value;
    return t;
  }
};

struct TriggerHolder {
  static constexpr std::string_view json_name = "TriggerHolder";
  TaggedTrigger trigger;
  static TriggerHolder read_json(RecordReader& r) { return TriggerHolder{r.required<TaggedTrigger>("trigger")}; }
};

TEST(RecordReader, UnionsByShapeAndByTag) {
  auto text = read<Chat>(R"({"content":"hi"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->content.text, "hi");
  auto parts = read<Chat>(R"({"content":[{"type":"text","text":"a"},{"text":"b"}]})");
  ASSERT_TRUE(parts) << parts.error().message;
  EXPECT_EQ(parts->content.parts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_of<Chat>(R"({"content":42})"),
            "data did not match any variant of untagged enum MessageContent at line 1 column 14");
  EXPECT_EQ(error_of<Chat>(R"({"content":[{"text":1}] , "x":1})"),
            "data did not match any variant of untagged enum MessageContent at line 1 column 24");
  EXPECT_EQ(error_of<Content>("42"), "data did not match any variant of untagged enum MessageContent");

  EXPECT_EQ(error_of<TaggedTrigger>(R"({"schedule_value":"* *","type":"schedule"})"), "<ok>");
  EXPECT_EQ(error_of<TaggedTrigger>(R"({"type":"schedule"})"), "missing field `schedule_value`");
  EXPECT_EQ(error_of<TriggerHolder>(R"({"trigger":{"type":"schedule"}})"),
            "missing field `schedule_value` at line 1 column 31");
  EXPECT_EQ(error_of<TriggerHolder>(R"({"trigger":{"type":"cron"}})"),
            "unknown variant `cron`, expected one of `schedule`, `file_watch`, `webhook`, `event` at line 1 column 25");
}

}  // namespace
}  // namespace vq_infra::json
