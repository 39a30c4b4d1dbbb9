/*
 * Checks the matching pieces behind file watch triggers: Glob compiling and matching,
 * FileTriggerFilter built from a trigger's JSON config, and WatchBook, which maps triggers to
 * shared watch keys and picks the triggers an event concerns. Glob::compile returns either a
 * matcher or an error text. FileTriggerFilter applies name patterns, whole-path ignore patterns
 * and event types. WatchBook hands a key to a callback when a trigger first needs it and returns
 * keys from unwatch_trigger once their last trigger is gone. select combines key membership with
 * each trigger's filter.
 */
#include "trigger/file_watch/rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using vq_infra::json::Json;
using vq_trigger::file_watch::FileTriggerFilter;
using vq_trigger::file_watch::Glob;
using vq_trigger::file_watch::WatchBook;
using vq_trigger::file_watch::WatchKey;

TEST(Glob, MatchesLikeTheWatchFiltersExpect) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", true},  // `*` crosses the separator
      {"*.rs", "main.rsx", false},    // anchored
      {"*.RS", "main.rs", false},     // case-sensitive
      {"src/*.rs", "main.rs", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?b", "a/b", true},
      {"?", "é", true},  // one character, not one byte
      {"*/target/*", "/w/target/debug/x", true},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a/x/y", true},
      {"a/**", "b/x", false},
      {"**", "anything/at/all", true},
      {"[abc].md", "b.md", true},
      {"[a-c].md", "d.md", false},
      {"[!a-c].md", "d.md", true},
      {"[!a-c].md", "a.md", false},
      {"[]]", "]", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"*.{js,ts}", "app.ts", true},
      {"*.{js,ts}", "app.rs", false},
      {"{a,b}/{c,d}", "b/c", true},
      {"[{]x", "{x", true},
      {"dir\\*.log", "dir/a.log", true},  // a backslash is the separator
      {"dir/*.log", "dir\\a.log", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    auto glob = Glob::compile(c.pattern);
    // Every pattern in this table must compile; the error text is shown if one does not.
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// Each malformed pattern is refused with exactly the listed message. A reversed range such as z-a
// counts as malformed, and so do braces inside braces.
TEST(Glob, RefusesMalformedPatternsWithAReason) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"[abc", "unclosed character class; missing ']'"},
      {"*.{js,ts", "unclosed alternate group; missing '}'"},
      {"a}", "unopened alternate group; missing '{'"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"[z-a]", "invalid character range"},
  };
  for (const Case& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_FALSE(glob) << c.pattern;
    EXPECT_EQ(glob.error(), c.error) << c.pattern;
  }
}

// patterns are matched against the file name alone and ignore_patterns against the whole path,
// both case-sensitive. event_types restricts only when it is an array; its non-string entries are
// skipped, and an empty array lets no event through. A pattern that fails to compile is skipped,
// and when none is left, or patterns is null, names are not restricted.
TEST(FileTriggerFilter, ReadsTheConfigurationAndTestsNameAndPath) {
  struct Case {
    const char* config;
    const char* event_type;
    const char* path;
    bool passes;
  } cases[] = {
      {R"({"patterns":["*.rs"]})", "modified", "/w/src/main.rs", true},
      {R"({"patterns":["src/*.rs"]})", "modified", "/w/src/main.rs", false},  // patterns see the name only
      {R"({"patterns":["*.RS"]})", "modified", "/w/main.rs", false},
      {R"({"ignore_patterns":["*/target/*"]})", "modified", "/w/target/out.o", false},  // the whole path
      {R"({"ignore_patterns":["*.tmp"]})", "created", "/w/a.tmp", false},
      {R"({"ignore_patterns":["*.tmp"]})", "created", "/w/a.txt", true},
      {R"({"event_types":[]})", "created", "/w/a", false},
      {R"({"event_types":["deleted", 3]})", "deleted", "/w/a", true},
      {R"({"event_types":["Deleted"]})", "deleted", "/w/a", false},
      {R"({"event_types":"deleted"})", "moved", "/w/a", true},  // not an array: all four
      {R"({})", "modified", "/w/a", true},
      {R"({"patterns":["[bad", "*.md"]})", "modified", "/w/a.md", true},  // the invalid one is skipped
      {R"({"patterns":["[bad"]})", "modified", "/w/a.rs", true},          // all invalid: no restriction
      {R"({"patterns":null})", "modified", "/w/a.rs", true},
  };
  for (const Case& c : cases) {
    const auto filter = FileTriggerFilter::from_config(Json::parse(c.config));
    EXPECT_EQ(filter.passes(c.event_type, c.path), c.passes) << c.config << " " << c.path;
  }
}

// Records every key the book asks to have watched, in order, through the callback given to
// watch_trigger.
struct Book {
  WatchBook book;
  std::vector<WatchKey> watched;
  void add(const std::string& id, const char* config) {
    book.watch_trigger(id, Json::parse(config), "topic." + id, [this](const WatchKey& k) { watched.push_back(k); });
  }
  // Sorted because select's order is not what these tests check.
  std::vector<std::string> select(const char* type, std::vector<std::string> paths) {
    auto ids = book.select(type, paths);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST(WatchBook, SharesWatchesAndReleasesThemWithTheLastTrigger) {
  Book b;
  b.add("t1", R"({"resolved_paths":["/w/a"],"recursive":true})");
  b.add("t2", R"({"resolved_paths":["/w/a"],"recursive":true})");
  b.add("t3", R"({"resolved_paths":["/w/a"]})");
  // Only string entries of resolved_paths count, so 7 is skipped. paths is not used when
  // resolved_paths is given, and the string "true" does not make the watch recursive.
  b.add("t4", R"({"resolved_paths":["/w/b", 7],"paths":["/ignored"],"recursive":"true"})");
  // Four triggers give three keys. The callback fires only for a key no trigger held before, and
  // the flat and recursive watches of /w/a are different keys.
  const std::vector<WatchKey> expected{{"/w/a", true}, {"/w/a", false}, {"/w/b", false}};
  EXPECT_EQ(b.watched, expected);
  EXPECT_EQ(b.book.watch_count(), 3u);
  // t1 releases nothing because t2 still holds the same recursive key, and t3 holds the flat one.
  EXPECT_TRUE(b.book.unwatch_trigger("t1").empty());
  EXPECT_EQ(b.book.unwatch_trigger("t2"), (std::vector<WatchKey>{{"/w/a", true}}));
  // Releasing the same trigger a second time returns nothing.
  EXPECT_TRUE(b.book.unwatch_trigger("t2").empty());
  EXPECT_EQ(b.book.watch_count(), 2u);
}

TEST(WatchBook, SelectsTheTriggersWhoseWatchAndFilterAnEventMeets) {
  Book b;
  // A recursive key meets its root and everything below it. A flat key meets only direct children,
  // not the watched path itself, which is why file misses notes.md while file_deep gets it.
  b.add("deep", R"({"resolved_paths":["/w/proj"],"recursive":true})");
  b.add("flat", R"({"resolved_paths":["/w/proj"]})");
  b.add("file", R"({"resolved_paths":["/w/proj/notes.md"]})");
  b.add("file_deep", R"({"resolved_paths":["/w/proj/notes.md"],"recursive":true})");
  b.add("rs", R"({"paths":["/w/proj"],"recursive":true,"patterns":["*.rs"]})");
  // resolved_paths given as null leaves this trigger unselected, although paths is set.
  b.add("none", R"({"resolved_paths":null,"paths":["/w/proj"]})");
  using V = std::vector<std::string>;
  EXPECT_EQ(b.select("modified", {"/w/proj/a.txt"}), (V{"deep", "flat"}));
  EXPECT_EQ(b.select("modified", {"/w/proj/sub/a.txt"}), (V{"deep"}));
  EXPECT_EQ(b.select("modified", {"/w/proj"}), (V{"deep"}));  // the folder itself is not inside itself
  EXPECT_EQ(b.select("modified", {"/w/proj/notes.md"}), (V{"deep", "file_deep", "flat"}));
  EXPECT_EQ(b.select("modified", {"/w/proj/src/main.rs"}), (V{"deep", "rs"}));
  EXPECT_EQ(b.select("modified", {"/w/projects/a.txt"}), (V{}));  // components, not characters
  // A rename tests its first path, but either path makes a candidate.
  EXPECT_EQ(b.select("moved", {"/elsewhere/x.rs", "/w/proj/src/x.rs"}), (V{"deep", "rs"}));
  // x.txt, the first path, fails the *.rs pattern, so rs drops out even though the destination
  // would pass.
  EXPECT_EQ(b.select("moved", {"/w/proj/src/x.txt", "/w/proj/src/x.rs"}), (V{"deep"}));
  b.book.forget("deep");
  EXPECT_EQ(b.select("modified", {"/w/proj/sub/a.txt"}), (V{}));  // a key without a filter selects nothing
  // Paths meet component by component: a trailing or doubled separator changes nothing.
  b.add("slash", R"({"resolved_paths":["/w/other/"],"recursive":true})");
  b.add("flat_slash", R"({"resolved_paths":["/w/other/"]})");
  EXPECT_EQ(b.select("created", {"/w/other/x/y"}), (V{"slash"}));
  // The doubled separator still meets /w/other/ component by component, and x is a direct child,
  // so the flat watch joins in.
  EXPECT_EQ(b.select("created", {"/w//other/x"}), (V{"flat_slash", "slash"}));
  // The released key is returned spelled as it was given, trailing slash included.
  EXPECT_EQ(b.book.unwatch_trigger("slash"), (std::vector<WatchKey>{{"/w/other/", true}}));
  EXPECT_EQ(b.select("created", {"/w/other/x/y"}), (V{}));  // a released watch selects nothing
  EXPECT_EQ(b.select("created", {"/w/other/x"}), (V{"flat_slash"}));
}

}  // namespace
