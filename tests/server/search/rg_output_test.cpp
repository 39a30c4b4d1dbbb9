// Counting ripgrep's matches, and writing content results straight to
// answer text.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/services/search/backend.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace vq_test {
namespace {

namespace svc = vq_server::services::search;

TEST(RipgrepContent, CountsEachFileWithMatchesOnceAndNamesEveryMatch) {
  TempDir tree;
  tree.write("a.txt", "needle 1\nhay\nneedle 2\nneedle 3\n");
  // The upper-case NEEDLE on this line is still expected below, so this search matches regardless
  // of case.
  tree.write("sub/b.txt", "hay\nNEEDLE b\n");
  // This file has no match, so it must not add to the file count.
  tree.write("sub/c.txt", "hay only\n");
  // A space and quotes in the name check that paths come back exactly as written.
  tree.write("d \"q\".txt", "needle d\n");
  svc::BinaryBackend rg;
  auto found = run_async(rg.search_content({tree.path(), "needle", false, false, 100}, std::nullopt));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  // Three files hold matches, and the three matches in a.txt still count as one file.
  EXPECT_EQ(found->files, 3u);
  // A multiset ignores result order but still catches a match reported twice.
  std::multiset<std::string> named;
  for (const auto& r : found->results) named.insert(r.file_path + ":" + std::to_string(r.line_number) + ":" + r.match);
  EXPECT_EQ(named, (std::multiset<std::string>{"a.txt:1:needle", "a.txt:3:needle", "a.txt:4:needle",
                                                "sub/b.txt:2:NEEDLE", "d \"q\".txt:1:needle"}));
}

TEST(ContentResultText, MatchesTheJsonWriter) {
  // The cases cover quotes, backslashes, non-ASCII names, control characters, CRLF, invalid UTF-8
  // bytes, the largest 64-bit line number, and empty strings and lists.
  const std::vector<svc::ContentSearchResult> cases = {
      {"src/a.rs", 12, "let x = \"quoted\" \\ back;\n", 9, "\"quoted\"", {"let x = \"quoted\" \\ back;\n"}},
      {"dir/é ü.txt", 1, "tab\there \x01\x1f ctl\r\n", 1, "", {}},
      {"bad\xff.txt", 18446744073709551615ull, "half \xe2\x82 char", 0, "\xc3", {"a", "b\xff", ""}},
  };
  for (const auto& r : cases) {
    // The existing text must survive, since append_json adds to the end instead of replacing it.
    std::string text = "prefix";
    r.append_json(text);
    EXPECT_EQ(text, "prefix" + vq_infra::json::to_string(r.to_json())) << r.line;
  }
}

}  // namespace
}  // namespace vq_test
