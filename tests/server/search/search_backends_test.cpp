// Both search back ends on one fixture tree: the same cases through ripgrep
// and through the built-in walker, with the differences that are meant to be
// there written into the table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "server/services/search/search_service.h"
#include "support/fifo.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vq_test {
namespace {

namespace svc = vq_server::services::search;
using svc::SearchQuery;

class SearchBackends : public testing::Test {
 protected:
  void SetUp() override {
    tree.write("src/foo_bar.rs", "fn fooBar() {}\nlet x = zap zap zap;\n");
    tree.write("foo/bar.rs", "nothing here\n");
    tree.write("node_modules", "a file, not a folder: needle\n");
    tree.write("node_modules_dir/node_modules/x.js", "needle\n");
    tree.write("logs/app.txt", "needle in logs\n");
    tree.write(".git/config", "needle\n");
    tree.write(".hidden/h.txt", "needle hidden\n");
    tree.write("README.MD", "needle\n");
    tree.write("x.hpp", "needle\n");
    tree.write("big.ts", "needle\n" + std::string(2 * 1024 * 1024, 'x') + "\n");
    tree.write("-e.txt", "dash\n");
  }

  std::set<std::string> files(svc::SearchBackend& b, const std::string& query, bool hidden = false) {
    auto r = run_async(b.search_files({tree.path(), query, false, hidden, 100}));
    EXPECT_TRUE(r.has_value());
    std::set<std::string> out;
    for (auto& f : *r) out.insert(f.path);
    return out;
  }
  std::set<std::string> content_files(svc::SearchBackend& b, const std::string& query, bool hidden = false) {
    auto r = run_async(b.search_content({tree.path(), query, false, hidden, 100}, std::nullopt));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    std::set<std::string> out;
    for (auto& f : r->results) out.insert(f.file_path);
    return out;
  }

  TempDir tree;
  svc::BinaryBackend rg;
  svc::LibraryBackend builtin;
};

using Set = std::set<std::string>;

TEST_F(SearchBackends, FileNamesMatchTheLastComponentOnly) {
  struct Case {
    std::string query;
    bool hidden;
    Set binary;
    Set library;
  };
  const Case cases[] = {
      // Only the name counts, never the folder; case folded.
      {"Foo", false, {"src/foo_bar.rs"}, {"src/foo_bar.rs"}},
      // The listing excludes folders named logs; the walker does not. The
      // exclusions are folders only: a file named node_modules is found.
      {"app", false, {}, {"logs/app.txt"}},
      {"node_modules", false, {"node_modules"}, {"node_modules"}},
      // Hidden names need the flag; .git is never entered.
      {"h.txt", false, {}, {}},
      {"h.txt", true, {".hidden/h.txt"}, {".hidden/h.txt"}},
      {"config", true, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files(rg, c.query, c.hidden), c.binary) << c.query;
    EXPECT_EQ(files(builtin, c.query, c.hidden), c.library) << c.query;
  }
}

TEST_F(SearchBackends, ContentSearchesDifferWhereIntended) {
  // ripgrep: its own ignore rules and the content exclusions; any size, any
  // extension. Built-in: the twenty text extensions (exact case), 1 MiB cap.
  EXPECT_EQ(content_files(rg, "needle"),
            (Set{"node_modules", "logs/app.txt", "README.MD", "x.hpp", "big.ts"}));
  EXPECT_EQ(content_files(builtin, "needle"), (Set{"logs/app.txt"}));
  auto bigger = run_async(builtin.search_content({tree.path(), "needle", false, false, 100},
                                                 svc::ContentOptions{{"maxFileSize", 3 * 1024 * 1024}}));
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->results.size(), 2u);  // big.ts now read

  // Three hits on one line: ripgrep reports the line once, the walker each hit.
  auto rg_hits = run_async(rg.search_content({tree.path(), "zap", true, false, 100}, std::nullopt));
  auto lib_hits = run_async(builtin.search_content({tree.path(), "zap", true, false, 100}, std::nullopt));
  ASSERT_TRUE(rg_hits && lib_hits);
  EXPECT_EQ(rg_hits->results.size(), 1u);
  EXPECT_EQ(rg_hits->results[0].line, "let x = zap zap zap;\n");  // ripgrep keeps the line end
  EXPECT_EQ(rg_hits->results[0].column, 9u);
  EXPECT_EQ(rg_hits->files, 1u);
  ASSERT_EQ(lib_hits->results.size(), 3u);
  EXPECT_EQ(lib_hits->results[2].column, 17u);
  EXPECT_EQ(lib_hits->results[2].context, (std::vector<std::string>{"fn fooBar() {}", "let x = zap zap zap;"}));
  EXPECT_EQ(lib_hits->files, 4u);  // text files read, not files with a hit

  // A limit of 0: ripgrep checks before taking a line, the walker after.
  EXPECT_TRUE(run_async(rg.search_content({tree.path(), "needle", false, false, 0}, std::nullopt))->results.empty());
  EXPECT_EQ(run_async(builtin.search_files({tree.path(), "", false, false, 0}))->size(), 1u);
}

TEST_F(SearchBackends, UserTextNeverBecomesAnOptionOrARunawayPattern) {
  // A query that looks like an option is a pattern for ripgrep.
  tree.write("opts.txt", "use --files here\n");
  EXPECT_EQ(content_files(rg, "--files"), (Set{"opts.txt"}));

  // Refused: bad syntax, and what the usual regular-expression syntax lacks.
  struct Refused {
    const char* pattern;
    const char* text;
  } refused[] = {
      {"(", "Invalid regex pattern: "},
      {"(a)\\1", "Invalid regex pattern: backreferences are not supported"},
      {"(?<w>a)\\k<w>", "Invalid regex pattern: backreferences are not supported"},
      {"a(?=b)", "Invalid regex pattern: look-around, including look-ahead and look-behind, is not supported"},
      {"(?<!x)a", "Invalid regex pattern: look-around"},
      {"[x]+(?!b)", "Invalid regex pattern: look-around"},
  };
  for (const auto& c : refused) {
    auto invalid = svc::build_search_regex(c.pattern, false, svc::ContentOptions{{"regex", true}});
    ASSERT_FALSE(invalid) << c.pattern;
    EXPECT_EQ(invalid.error().status, 400);
    EXPECT_TRUE(invalid.error().message.starts_with(c.text)) << c.pattern << ": " << invalid.error().message;
  }
  // Look-around spellings inside a class or escaped are plain characters.
  for (const char* fine : {"[(?=]", "\\(?=x\\)", "\\Q(?=\\E", "(?i)(?<name>a)"}) {
    EXPECT_TRUE(svc::build_search_regex(fine, true, svc::ContentOptions{{"regex", true}})) << fine;
  }

  // An empty match right where a non-empty one ended is no match of its own:
  // "a*" over "baa" matches "" at 0, "aa" at 1, and nothing more.
  TempDir one_file;
  one_file.write("empty.txt", "baa\n");
  auto empties = run_async(builtin.search_content({one_file.path(), "a*", true, false, 100},
                                                  svc::ContentOptions{{"regex", true}}));
  ASSERT_TRUE(empties);
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& r : empties->results) found.emplace_back(r.column, r.match);
  EXPECT_EQ(found, (std::vector<std::pair<std::uint64_t, std::string>>{{1, ""}, {2, "aa"}}));

  // Catastrophic backtracking stops at the match limit: no match, no hang.
  tree.write("evil.txt", std::string(40, 'a') + "!\n");
  auto evil = run_async(builtin.search_content({tree.path(), "(a+)+$", true, false, 100},
                                               svc::ContentOptions{{"regex", true}}));
  ASSERT_TRUE(evil);
  EXPECT_TRUE(evil->results.empty());
}

TEST_F(SearchBackends, RipgrepStoppedAtTheLimitIsEndedNotLeftBlocked) {
  std::string lines;
  for (int i = 0; i < 200000; ++i) lines += "match line " + std::to_string(i) + "\n";
  tree.write("many.txt", lines);
  auto r = run_async(rg.search_content({tree.path(), "match", false, false, 5}, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->results.size(), 5u);
  for (int i = 0; i < 3000; ++i) tree.write("listing/f" + std::to_string(i) + ".txt", "");
  auto f = run_async(rg.search_files({tree.path(), "f", false, false, 3}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 3u);
}

TEST_F(SearchBackends, SymbolsComeFromDefinitionKeywords) {
  TempDir code;
  code.write("a.ts", "export function fooBar() {\n  const fooLimit = 1;\n}\n");
  code.write("b.rs", "const fn go\n");
  code.write("c.txt", "function fooText\n");  // not a symbol extension
  auto names = [&](const std::string& root_query, bool case_sensitive, const std::filesystem::path& root) {
    auto r = run_async(svc::SearchService::search_symbols({root, root_query, case_sensitive, false, 100}));
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (auto& s : *r) out.push_back(s.symbol_type + ":" + s.symbol_name + "@" + std::to_string(s.line_number));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("foo", false, code.path()), (std::vector<std::string>{"function:fooBar@1", "variable:fooLimit@2"}));
  EXPECT_EQ(names("Foo", true, code.path()), std::vector<std::string>{});
  EXPECT_EQ(names("", false, code.path()),
            (std::vector<std::string>{"function:fooBar@1", "function:go@1", "variable:fn@1", "variable:fooLimit@2"}));
  auto limited = run_async(svc::SearchService::search_symbols({code.path(), "", false, false, 0}));
  EXPECT_TRUE(limited && limited->empty());
}

// The built-in searches read each file the walk listed beneath the searched
// folder: what was put in a listed file's place since (a FIFO, a link out of
// the folder) is skipped at once, never read.
TEST(SearchReads, AFileSwappedSinceTheWalkIsSkipped) {
  TempDir tree, outside;
  tree.write("kept.ts", "needle\n");
  outside.write("secret.ts", "needle secret\n");
  const auto fifo = tree.path() / "pipe.ts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(outside.path() / "secret.ts", tree.path() / "out.ts");
  auto root = vq_infra::fs::Beneath::open_root(tree.path());
  ASSERT_TRUE(root);
  struct Case {
    const char* name;
    bool read;
  };
  for (const Case c : {Case{"kept.ts", true}, Case{"pipe.ts", false}, Case{"out.ts", false}}) {
    std::string text;
    bool read = false;
    ASSERT_TRUE(returns_promptly(fifo, [&] { read = svc::read_walked_text(*root, tree.path(), tree.path() / c.name, text); }))
        << c.name;
    EXPECT_EQ(read, c.read) << c.name;
    EXPECT_EQ(text, c.read ? "needle\n" : "") << c.name;
  }
}

TEST(SearchBackendChoice, FollowsTheSwitchAndTheProbe) {
  ScopedEnv env;
  for (const char* off : {"false", "FALSE", "False"}) {
    env.set("USE_BINARY_TOOLS", off);
    EXPECT_EQ(run_async(svc::select_backend())->name(), svc::LibraryBackend().name()) << off;
  }
  env.set("USE_BINARY_TOOLS", "no");
  EXPECT_EQ(run_async(svc::select_backend())->name(), "binary(ripgrep)");
  env.unset("USE_BINARY_TOOLS").set("PATH", "/nonexistent");
  EXPECT_EQ(run_async(svc::select_backend())->name(), svc::LibraryBackend().name());
}

}  // namespace
}  // namespace vq_test
