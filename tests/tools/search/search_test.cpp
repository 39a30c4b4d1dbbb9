/*
 * Tests the two workspace search tools and the helpers behind them. GrepSearch builds a
 * GrepSearchTool rooted at the canonical workspace for each call and checks scoring, context
 * lines, filters, option-like queries and the 50000-token cap. FileSearch does the same for
 * FileSearchTool's path ranking and result descriptions. The plain TEST cases call the free
 * helpers directly: glob expansion, token truncation, path scoring and size text. Files are
 * written before each call, because every call searches the disk as it is at that moment.
 */
#include "tools/search/file_search.h"
#include "tools/search/grep.h"

#include "tools/workspace_fixture.h"

using vq_core::tools::Json;
using vq_tools::search::FileSearchTool;
using vq_tools::search::GrepSearchTool;

class GrepSearch : public WorkspaceTest {
 protected:
  vq_core::tools::ToolResult grep(Json params) {
    // A fresh tool is built for every call, so nothing carries over between calls within a test.
    return call(std::make_shared<GrepSearchTool>(std::filesystem::canonical(ws_), 0.1), std::move(params));
  }
};

TEST_F(GrepSearch, ScoresGroupsAndContext) {
  write(ws_ / "a.py", "x = 1\nclass Foo:\n    pass\nfoo = Foo()\n");
  write(ws_ / "b.txt", "Foobar here\n");
  // The node_modules copy is never searched, which is why files_searched stays at 2.
  write(ws_ / "node_modules/skip.js", "class Foo {}\n");
  auto r = grep({{"query", "Foo"}});
  ASSERT_TRUE(r.success) << *r.error;
  const auto& res = (*r.result)["results"];
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0]["file"], "a.py");
  // In a.py the class line scores above the assignment (4.5 against 2.5), and a.py ranks before
  // b.txt, whose single match scores 1.0.
  EXPECT_EQ(res[0]["matches"][0]["score"], 4.5);
  EXPECT_EQ(res[0]["matches"][0]["line_content"], "class Foo:");
  // By default the context is one line before and one line after the match.
  EXPECT_EQ(res[0]["matches"][0]["context"], "x = 1\nclass Foo:\n    pass");
  EXPECT_EQ(res[0]["matches"][1]["score"], 2.5);
  EXPECT_EQ(res[1]["matches"][0]["score"], 1.0);
  // Matching ignores case by default, so "Foobar" and "foo = Foo()" both count, for 3 in all.
  EXPECT_EQ((*r.result)["total_matches"], 3);
  EXPECT_EQ((*r.result)["files_searched"], 2);
  EXPECT_EQ(*r.display_to_user, "[grep_search] 'Foo': 3 matches in 2 files (" +
                                    std::to_string((*r.result)["actual_tokens"].get<int>()) + "/50000 tokens)");

  auto no_context = grep({{"query", "Foo"}, {"context_lines", 0}, {"include_pattern", "*.{py,txt}"}});
  EXPECT_TRUE((*no_context.result)["results"][0]["matches"][0]["context"].is_null());
  // With case_sensitive only "foo = Foo()" in a.py matches.
  auto sensitive = grep({{"query", "foo"}, {"case_sensitive", true}});
  EXPECT_EQ((*sensitive.result)["total_matches"], 1);
  // files_only counts one match per file, and each file scores 1.0.
  auto files = grep({{"query", "foo"}, {"files_only", true}});
  EXPECT_EQ((*files.result)["total_matches"], 2);
  EXPECT_EQ((*files.result)["results"][0]["score"], 1.0);
}

TEST_F(GrepSearch, QueriesThatLookLikeOptionsAndBadPatterns) {
  write(ws_ / "opts.txt", "use --files here\n");
  // A query that starts with "--" is searched as text, not taken as a ripgrep option.
  auto dash = grep({{"query", "--files"}});
  ASSERT_TRUE(dash.success);
  EXPECT_EQ((*dash.result)["total_matches"], 1);
  // An unbalanced "(" is an invalid regex and is reported as ripgrep's failure.
  auto bad = grep({{"query", "("}});
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(bad.error->starts_with("ripgrep failed: ")) << *bad.error;
  auto none = grep({{"query", "absent_token_xyz"}});
  EXPECT_TRUE(none.success);
  // With no matches, no tokens are spent.
  EXPECT_EQ((*none.result)["actual_tokens"], 0);
  EXPECT_TRUE(none.display_to_user->ends_with("0 matches in 0 files (0/50000 tokens)"));
}

TEST_F(GrepSearch, OneHugeFileKeepsLeadingMatches) {
  std::string text;
  // 6000 matching lines are far more than the 50000-token budget can hold.
  for (int i = 0; i < 6000; ++i) text += "needle number " + std::to_string(i) + " with some padding text\n";
  write(ws_ / "big.txt", text);
  auto r = grep({{"query", "needle"}, {"context_lines", 0}});
  ASSERT_TRUE(r.success);
  const auto& first = (*r.result)["results"][0];
  EXPECT_TRUE(first["was_truncated_internally"].get<bool>());
  EXPECT_LT(first["total_matches_in_file"].get<int>(), 6000);
  // match_count_in_file keeps the full count, while total_matches_in_file counts only the matches
  // kept.
  EXPECT_EQ(first["match_count_in_file"], 6000);
  EXPECT_LE((*r.result)["actual_tokens"].get<int>(), 50000);
  EXPECT_NE(r.display_to_user->find("(truncated, "), std::string::npos);
}

TEST(GrepGlobs, BracketsAndBraces) {
  using vq_tools::search::include_globs;
  // Braces expand to one glob per alternative, and a bracket segment becomes "*".
  EXPECT_EQ(include_globs("src/**/*.{ts,tsx}"), (std::vector<std::string>{"src/**/*.ts", "src/**/*.tsx"}));
  EXPECT_EQ(include_globs("app/[locale]/page.tsx"), (std::vector<std::string>{"app/*/page.tsx"}));
  // Only the first brace group is expanded; the second stays literal.
  EXPECT_EQ(include_globs("*.{a,b}/{c,d}"), (std::vector<std::string>{"*.a/{c,d}", "*.b/{c,d}"}));
  EXPECT_EQ(include_globs("x{}y"), (std::vector<std::string>{"x{}y"}));
}

TEST(GrepTokenCut, PrefixAndEmpty) {
  using vq_tools::search::truncate_matches_to_tokens;
  auto empty = truncate_matches_to_tokens(Json::array(), 100);
  EXPECT_EQ(empty.actual_tokens, 0u);
  Json records = Json::array();
  for (int i = 0; i < 10; ++i) records.push_back({{"file", std::string(100, 'a' + i)}, {"matches", Json::array()}});
  auto cut = truncate_matches_to_tokens(records, 100);
  EXPECT_TRUE(cut.dropped);
  EXPECT_LE(cut.actual_tokens, 100u);
  // Each 100-character file name makes a record of about 30 tokens, so three fit in 100 and the
  // rest are dropped.
  EXPECT_EQ(cut.kept.size(), 3u);  // each record is about 30 tokens
}

class FileSearch : public WorkspaceTest {
 protected:
  vq_core::tools::ToolResult find(Json params) {
    return call(std::make_shared<FileSearchTool>(std::filesystem::canonical(ws_)), std::move(params));
  }
};

TEST_F(FileSearch, RanksAndDescribes) {
  // 1536 bytes is 1.5 KB. The copy under dist is skipped.
  write(ws_ / "src/tools/tool.py", std::string(1536, 'x'));
  write(ws_ / "main.py", std::string(1023, 'x'));
  write(ws_ / "README.md", "r");
  write(ws_ / "Makefile", "m");
  write(ws_ / "dist/tool.py", "skipped");
  auto r = find({{"query", "Tool.py"}});
  ASSERT_TRUE(r.success);
  // The query is lower-cased and split at the dot into its terms.
  EXPECT_EQ((*r.result)["query"], "tool.py");
  EXPECT_EQ((*r.result)["query_parts"], Json::array({"tool", "py"}));
  const auto& first = (*r.result)["results"][0];
  EXPECT_EQ(first["path"], "src/tools/tool.py");
  EXPECT_EQ(first["size"], "1.5 KB");
  EXPECT_EQ(first["relevance"], "high");
  EXPECT_EQ(first["type"], "py");
  EXPECT_EQ((*find({{"query", "readme"}}).result)["results"][0]["name"], "README.md");
  auto make = find({{"query", "makefile"}});
  EXPECT_EQ((*make.result)["results"][0]["type"], "Makefile");
  // max_results 0 returns no results but still reports how many paths were searched.
  auto main = find({{"query", "main"}, {"max_results", 0}});
  EXPECT_EQ((*main.result)["results"].size(), 0u);
  EXPECT_GE((*main.result)["total_searched"].get<int>(), 1);
  // A query made only of punctuation leaves no terms, and the result then has no query_parts.
  auto none = find({{"query", "---"}});
  EXPECT_EQ(*none.display_to_user, "[file_search] '---': No valid search terms");
  EXPECT_FALSE(none.result->contains("query_parts"));
}

TEST(FileSearchScore, Table) {
  using vq_tools::search::score_path;
  using vq_tools::search::query_terms;
  // A full file-name match in a nested folder scores 12.5, and a stem match on main.py scores
  // 10.5.
  EXPECT_DOUBLE_EQ(*score_path("src/tools/tool.py", query_terms("tool.py")), 12.5);
  EXPECT_DOUBLE_EQ(*score_path("main.py", query_terms("main")), 10.5);
  // Matching only a deep folder name gives 0.81 of a score of 1.0.
  EXPECT_NEAR(*score_path("a/b/c/d/e/f/gx.txt", query_terms("f")), (1.0) * 0.81, 1e-9);
  EXPECT_FALSE(score_path("x/y.txt", query_terms("zzz")));
  // Sizes under 1024 stay in bytes; 1572864 bytes is 1.5 MB.
  EXPECT_EQ(vq_tools::search::size_text(1023), "1023 B");
  EXPECT_EQ(vq_tools::search::size_text(3 * 1048576 / 2), "1.5 MB");
}
