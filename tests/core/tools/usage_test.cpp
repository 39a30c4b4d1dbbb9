/*
 * Checks the text shown when a call's parameters don't fit a tool's schema, and the guide that
 * lists every tool. usage_text names missing required keys, then unexpected keys, each sorted. It
 * then lists each property with its type, a required mark, any default and any description, with
 * required ones first and each group in byte order. format_tool_usage_guide puts per-tool blocks
 * between a fixed preamble and closing text, and gives a separate message when there are no tools.
 */
#include "core/tools/registry.h"

#include <gtest/gtest.h>

using namespace vq_core::tools;

namespace {
// Two required and two optional properties, so ordering across both groups and the description
// lines can be checked together.
const Json kReadFileSchema = Json::parse(R"({
  "type": "object",
  "properties": {
    "target_file": {"type": "string", "description": "The local file path of the document to read (relative to workspace or absolute). Supports PDF, Word, Excel, PowerPoint, and text formats."},
    "should_read_entire_file": {"type": "boolean", "description": "Whether to read the entire file", "default": false},
    "start_line": {"type": "integer", "description": "Starting line number (1-indexed), required if not reading entire file"},
    "end_line": {"type": "integer", "description": "Ending line number (1-indexed, inclusive), required if not reading entire file"}
  },
  "required": ["target_file", "should_read_entire_file"]
})");
}  // namespace

TEST(UsageText, MissingUnexpectedAndSortedLines) {
  const std::string expected =
      "Missing: should_read_entire_file, target_file\n"
      "Unexpected: path\n"
      "Tool 'read_file' correct usage:\n"
      "  \u2022 should_read_entire_file: boolean (required)\n"
      "      desc: Whether to read the entire file\n"
      "  \u2022 target_file: string (required)\n"
      "      desc: The local file path of the document to read (relative to workspace or absolute). "
      "Supports PDF, Word, Excel, PowerPoint, and text formats.\n"
      "  \u2022 end_line: integer\n"
      "      desc: Ending line number (1-indexed, inclusive), required if not reading entire file\n"
      "  \u2022 start_line: integer\n"
      "      desc: Starting line number (1-indexed), required if not reading entire file";
  // Only 'path' is given, so both required names are missing and 'path' is unexpected. The
  // required lines still come before end_line, though it sorts first.
  EXPECT_EQ(usage_text("read_file", kReadFileSchema, Json{{"path", "x"}}), expected);
}

TEST(UsageText, SchemaAndParameterShapes) {
  struct Case {
    const char* schema;
    const char* params;
    const char* expected;
  };
  // In the first case 'b' is required but has no property, so it is named as missing yet gets no
  // usage line. A 'required' that is not an array (5) is ignored. Defaults print as JSON, which is
  // why the string default keeps its quotes.
  const Case cases[] = {
      // parameters not an object: all required missing, nothing unexpected
      {R"({"properties":{"a":{"type":"string"}},"required":["b","a"]})", R"("text")",
       "Missing: a, b\nTool 't' correct usage:\n  \u2022 a: string (required)"},
      // no properties: every provided name unexpected, head line only
      {R"({"required":5})", R"({"x":1})", "Unexpected: x\nTool 't' correct usage:"},
      // type array / missing type -> any; defaults of every kind; no desc when not text
      {R"({"properties":{"z":{"type":["string","null"],"default":null},"y":{"default":3},
           "x":{"type":"string","default":".","description":7}}})",
       "{}",
       "Tool 't' correct usage:\n  \u2022 x: string (default: \".\")\n  \u2022 y: any (default: 3)\n"
       "  \u2022 z: any (default: null)"},
      // upper case sorts before underscore before lower case
      {R"({"properties":{"b":{},"_a":{},"B":{}}})", "{}",
       "Tool 't' correct usage:\n  \u2022 B: any\n  \u2022 _a: any\n  \u2022 b: any"},
      {R"({"properties":{}})", "{}", "Tool 't' correct usage:"},
  };
  // The schema text is streamed on failure to show which case broke.
  for (const auto& c : cases)
    EXPECT_EQ(usage_text("t", Json::parse(c.schema), Json::parse(c.params)), c.expected) << c.schema;
}

TEST(UsageGuide, EmptyAndBlocks) {
  EXPECT_EQ(format_tool_usage_guide({}),
            "AVAILABLE TOOLS: None\n\n\U0001F6A8 CRITICAL: You have NO tools available. Do NOT attempt to "
            "use any tools.");
  // In the guide, unlike usage_text, a property with no type shows as string and keeps its ' - '
  // separator with an empty description. The non-string 5 in required marks nothing. Tools with
  // empty or absent properties get no Parameters line.
  std::vector<ToolDefinition> defs = {
      {"t", "d", Json::parse(R"({"properties":{"a":{"type":"integer","description":"x"},"b":{}},
                                 "required":["a",5]})")},
      {"u", "e", Json::parse(R"({"properties":{}})")},
      {"v", "f", Json::object()},
  };
  const std::string guide = format_tool_usage_guide(defs);
  const std::string body =
      "AVAILABLE TOOLS:\n- t: d\n  Parameters:\n    a: integer (required) - x\n    b: string - \n\n- u: e\n- v: "
      "f\nCRITICAL WARNING";
  // The search is for a substring because the long preamble and closing rules around the tool list
  // are checked only at their two ends.
  EXPECT_NE(guide.find(body), std::string::npos) << guide;
  EXPECT_TRUE(guide.starts_with("<tool_usage_guide>\nABSOLUTE RULE"));
  EXPECT_TRUE(guide.ends_with("will result in execution failures.\n</tool_usage_guide>"));
}
