// Terminal messages: what a frame's text decodes to, what is refused, and
// the exact text the server writes.
#include <gtest/gtest.h>

#include "server/services/terminal/manager.h"
#include "server/services/terminal/protocol.h"

namespace vq_test {
namespace {

using namespace vq_server::services::terminal;

// A message with no "data" member decodes with empty text and zeros, while a "data" object that is
// present but partial fills its absent fields with "/home/sandbox", 80 columns and 24 rows. A null
// human_user_id reads as nullopt. 65535 columns and a pid of 4294967295 are the largest accepted
// values, since one more is refused in the next test. The array form is positional, type first and
// then data.
TEST(TerminalProtocol, DecodesWithBothLevelsOfDefaults) {
  struct Case {
    std::string text;
    TerminalMessage expected;
  };
  const Case cases[] = {
      {R"({"type":"init"})", InitData{"", 0, 0, std::nullopt}},
      {R"({"type":"init","data":{}})", InitData{"/home/sandbox", 80, 24, std::nullopt}},
      {R"({"type":"init","data":{"human_user_id":null,"cols":65535}})", InitData{"/home/sandbox", 65535, 24, std::nullopt}},
      {R"({"type":"resize"})", ResizeData{0, 0}},
      {R"({"type":"resize","data":{"rows":40}})", ResizeData{80, 40}},
      {R"( {"data":{"cols":100,"rows":30},"type":"resize","extra":1} )", ResizeData{100, 30}},
      {R"(["resize",{"cols":100}])", ResizeData{100, 24}},
      {R"(["resize"])", ResizeData{0, 0}},
      {R"({"type":"input"})", InputText{""}},
      {R"({"type":"input","data":"ls\r"})", InputText{"ls\r"}},
      {R"({"type":"input","data":"x","junk":)" + std::string(126, '[') + std::string(126, ']') + "}", InputText{"x"}},
      {R"({"type":"status","data":{"session_id":"s","workspace_path":"w","pid":4294967295,"status":"connected"}})",
       StatusData{"s", "w", 4294967295u, "connected"}},
      {R"({"type":"session_exit","data":{"session_id":"s","exit_code":-1,"message":"m"}})", ExitData{"s", -1, "m"}},
  };
  // Unknown members such as "extra", and whitespace around the text, are ignored. So is the "junk"
  // entry: its 126 brackets plus the outer object make 127 open containers.
  for (const auto& c : cases) {
    auto m = parse_message(c.text);
    // ASSERT stops at the first text that fails to decode and prints the decoder's error, so *m on
    // the next line is only reached on success.
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(*m, c.expected) << c.text;
  }
}

TEST(TerminalProtocol, RefusesWithAClassAndAPlace) {
  struct Case {
    std::string text;
    std::string contains;
  };
  const Case cases[] = {
      {"not json", "line 1 column"},
      {R"({"type":"Init"})", "unknown variant `Init`"},
      {R"({"type":"output"})", "missing field `data`"},
      {R"({"data":1})", "missing field `type`"},
      {R"({"type":"input","type":"input"})", "duplicate field `type`"},
      {R"({"type":"resize","data":{"cols":65536}})", "invalid value"},
      {R"({"type":"resize","data":{"cols":-1}})", "invalid value"},
      {R"({"type":"resize","data":{"cols":80.0}})", "invalid type"},
      {R"({"type":"resize","data":{"cols":"80"}})", "invalid type"},
      {R"({"type":"input","data":null})", "invalid type"},
      {R"({"type":"status","data":{"session_id":"s","workspace_path":"w","pid":4294967296,"status":"x"}})", "invalid value"},
      {R"([])", "missing field `type`"},
      // 127 open containers are the most: an ignored entry may not nest deeper either.
      {R"({"type":"input","data":"x","junk":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
      {R"(["output"])", "invalid length 1"},
      {R"(["init",{},1])", ""},
      {R"({"type":"init"} x)", "line 1 column"},
      {"\"init\"", "invalid type"},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.text);
    ASSERT_FALSE(m) << c.text;
    // find of an empty fragment returns 0, so the three-element array case passes on any error
    // text as long as decoding fails.
    EXPECT_NE(m.error().find(c.contains), std::string::npos) << c.text << " -> " << m.error();
  }
}

// Members are written compactly in field order. A nullopt human_user_id is left out entirely
// rather than written as null.
TEST(TerminalProtocol, WritesCompactTextInFieldOrder) {
  EXPECT_EQ(serialize_message(InitData{"/home/sandbox", 80, 24, std::nullopt}),
            R"({"type":"init","data":{"workspace_path":"/home/sandbox","cols":80,"rows":24}})");
  EXPECT_EQ(serialize_message(InitData{"w", 1, 2, "h"}),
            R"({"type":"init","data":{"workspace_path":"w","cols":1,"rows":2,"human_user_id":"h"}})");
  EXPECT_EQ(serialize_message(OutputText{"\x1b[1mé\x7f\t"}), "{\"type\":\"output\",\"data\":\"\\u001b[1mé\x7f\\t\"}");
  EXPECT_EQ(serialize_message(ExitData{"s", -1, "m"}),
            R"({"type":"session_exit","data":{"session_id":"s","exit_code":-1,"message":"m"}})");
  EXPECT_EQ(serialize_message(ErrorData{"PARSE_ERROR", "x"}),
            R"({"type":"error","data":{"error_code":"PARSE_ERROR","message":"x"}})");
}

// decode holds back a trailing incomplete sequence until later chunks complete it. The three bytes
// fed one per call yield "a", then nothing, then the whole character followed by "b".
TEST(TerminalOutput, CarriesASplitCharacterToTheNextChunk) {
  Utf8Stream s;
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(s.decode("a" + euro.substr(0, 1)), "a");
  EXPECT_EQ(s.decode(euro.substr(1, 1)), "");
  EXPECT_EQ(s.decode(euro.substr(2) + "b"), euro + "b");
  EXPECT_EQ(s.decode("\xFF" "c"), "\xEF\xBF\xBD" "c");  // invalid bytes are replaced at once
  EXPECT_EQ(s.decode("\xF0\x9F"), "");
  // The two bytes held back from the previous call never complete, so finish flushes them as one
  // three-byte replacement sequence.
  EXPECT_EQ(s.finish(), "\xEF\xBF\xBD");  // a tail cut off by the end of the stream
}

}  // namespace
}  // namespace vq_test
