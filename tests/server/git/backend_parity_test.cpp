// Every back-end operation, run through both back ends on real repositories.
// Each case states one expected outcome for both back ends, plus a second one
// for the git program back end only where the two are meant to differ.
#include <functional>

#include "git_sandbox.h"

namespace vq_test::git {
namespace {

namespace asio = boost::asio;
using svc::GitBackend;
using Run = std::function<asio::awaitable<std::string>(GitBackend&, Sandbox&)>;

// --- turning results into comparable text -----------------------------------

std::string text(const std::string& value) { return nlohmann::json(value).dump(); }
// Booleans and counts print bare, while strings are JSON-quoted, so a string "true" and a flag
// true never compare equal.
std::string text(bool value) { return value ? "true" : "false"; }
std::string text(std::uint64_t value) { return std::to_string(value); }
// An optional string prints unquoted, or as none when it is empty; hashes come out this way, which
// is why <c1> appears without quotes in the expectations.
std::string text(const std::optional<std::string>& value) { return value ? *value : "none"; }
std::string text(const std::vector<std::string>& value) { return nlohmann::json(value).dump(); }
// Status goes through the service's own to_json, so the field order in kCleanStatus is the
// serializer's.
std::string text(const svc::GitStatus& value) { return svc::to_json(value).dump(); }
// The git program writes relative dates ("6 years ago"), which move with the
// clock; they are shown as <relative>.
std::string text(svc::CommitInfo value) {
  // The commit is taken by value, so its date can be masked without touching the caller's copy.
  // Only dates ending in " ago" are masked, so the library's absolute dates still compare exactly.
  if (value.date.ends_with(" ago")) value.date = "<relative>";
  return svc::to_json(value).dump();
}
// Joined by hand rather than through JSON, so that every commit gets the same date masking.
std::string text(const std::vector<svc::CommitInfo>& value) {
  std::string out = "[";
  // out.size() > 1 means something already follows the opening bracket, so commas go only between
  // commits.
  for (auto& commit : value) out += (out.size() > 1 ? "," : "") + text(commit);
  return out + "]";
}

// Reduces any back-end result to one line: "error " followed by the error's message, "ok" for
// operations without a value, or the value's text form.
template <class T>
std::string outcome(const std::expected<T, svc::GitError>& result) {
  // The whole message is kept; expectations ending in "*" compare only its start.
  if (!result) return "error " + result.error().message();
  // if constexpr keeps text(*result) from being compiled for void results, where there is no value
  // to dereference.
  if constexpr (std::is_void_v<T>) return "ok";
  else return text(*result);
}

// --- the cases ------------------------------------------------------------

struct Case {
  // Becomes part of the test name, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  // Runs on a fresh sandbox before the back end is made, once for each back end.
  std::function<void(Sandbox&)> setup;
  // A coroutine that drives the back end and returns its outcome text; run_async awaits it to
  // completion.
  Run run;
  std::string expect;          // a trailing "*" makes it a prefix
  std::string expect_command;  // empty: as `expect`
};

// A plain function for the most common setup, so cases can pass it where a lambda would only
// forward the call.
void standard(Sandbox& s) { s.standard(); }

// Status of the standard repository with no changes, reused by every case that ends on a clean
// tree.
const std::string kCleanStatus =
    R"({"branch":"main","staged":[],"unstaged":[],"untracked":[],"hasChanges":false,"hasRemote":false})";

// Built fresh on each call; all_params calls it once per back end, so each parameter owns its own
// copies of the callables.
std::vector<Case> cases() {
  return {
      // status
      {"StatusOfCleanTree", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       kCleanStatus, ""},
      {"StatusWithOneUntrackedFile",
       [](Sandbox& s) { s.standard(); s.write("new.txt", "n"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       R"({"branch":"main","staged":[],"unstaged":[],"untracked":["new.txt"],"hasChanges":true,"hasRemote":false})", ""},
      {"StatusShowsUntrackedFolderOnceAndHidesIgnored",
       [](Sandbox& s) { s.standard(); s.write("new/x.txt", "x"); s.write("new/y.txt", "y"); s.write("trace.log", "l"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       R"({"branch":"main","staged":[],"unstaged":[],"untracked":["new/"],"hasChanges":true,"hasRemote":false})", ""},
      {"StatusKeepsUnusualPathsExact",
       [](Sandbox& s) { s.standard(); s.write("a b\"\xc3\xbc.txt", "x"); s.write(" lead.txt", "x"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       R"({"branch":"main","staged":[],"unstaged":[],"untracked":[" lead.txt","a b\"ü.txt"],"hasChanges":true,"hasRemote":false})", ""},
      {"StatusOfModifiedDeletedAndStagedFiles",
       [](Sandbox& s) { s.standard(); s.write("a.txt", "three\n"); s.remove("c.txt"); s.git("rm -q dir/b.txt"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       R"({"branch":"main","staged":[{"path":"dir/b.txt","status":"D"}],"unstaged":[{"path":"a.txt","status":"M"},{"path":"c.txt","status":"D"}],"untracked":[],"hasChanges":true,"hasRemote":false})", ""},
      // The library letters an entry by its index flag in both lists; git
      // prints each column's own letter.
      {"StatusOfStagedNewFileEditedAgain",
       [](Sandbox& s) { s.standard(); s.write("n.txt", "1"); s.git("add n.txt"); s.write("n.txt", "2"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       R"({"branch":"main","staged":[{"path":"n.txt","status":"A"}],"unstaged":[{"path":"n.txt","status":"A"}],"untracked":[],"hasChanges":true,"hasRemote":false})",
       R"({"branch":"main","staged":[{"path":"n.txt","status":"A"}],"unstaged":[{"path":"n.txt","status":"M"}],"untracked":[],"hasChanges":true,"hasRemote":false})"},
      // Only git detects the rename.
      {"StatusOfStagedRename",
       [](Sandbox& s) { s.standard(); s.git("mv c.txt moved.txt"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       R"({"branch":"main","staged":[{"path":"c.txt","status":"D"},{"path":"moved.txt","status":"A"}],"unstaged":[],"untracked":[],"hasChanges":true,"hasRemote":false})",
       R"({"branch":"main","staged":[{"path":"moved.txt","status":"R"}],"unstaged":[],"untracked":[],"hasChanges":true,"hasRemote":false})"},
      {"StatusWithoutCommitsReportsMain",
       [](Sandbox& s) { s.init(); s.git("checkout -q -b work"); s.write("x", "x"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       R"({"branch":"main","staged":[],"unstaged":[],"untracked":["x"],"hasChanges":true,"hasRemote":false})", ""},
      {"StatusOnDetachedHeadWithRemote",
       [](Sandbox& s) { s.standard(); s.git("checkout -q --detach HEAD~1"); s.git("remote add origin /nowhere"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       R"({"branch":"HEAD","staged":[],"unstaged":[],"untracked":[],"hasChanges":false,"hasRemote":true})", ""},
      {"StatusOfFolderThatIsNoRepository",
       [](Sandbox& s) { std::filesystem::create_directories(s.repo()); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_status(s.repo())); },
       "error Failed to open git repository", "error Git operation failed: fatal: not a git repository*"},
      // branch
      {"CurrentBranch", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.current_branch(s.repo())); },
       R"("main")", ""},
      {"CurrentBranchWithoutCommitsFails", [](Sandbox& s) { s.init(); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.current_branch(s.repo())); },
       "error reference 'refs/heads/main' not found; class=Reference (4); code=UnbornBranch (-9)",
       "error Git operation failed: fatal: ambiguous argument 'HEAD'*"},
      {"HasRemote", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.has_remote(s.repo())); },
       "false", ""},
      // history
      {"CommitsPageFromOffset", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_commits(s.repo(), "main", 2, 1)); },
       R"([{"hash":"<c2>","message":"c2","author":"Test User <test@example.com>","date":"2020-01-01 02:00:00","timestamp":"1577844000"},{"hash":"<c1>","message":"c1","author":"Test User <test@example.com>","date":"2020-01-01 01:00:00","timestamp":"1577840400"}])",
       R"([{"hash":"<c2>","message":"c2","author":"Test User","date":"<relative>","timestamp":"1577844000"},{"hash":"<c1>","message":"c1","author":"Test User","date":"<relative>","timestamp":"1577840400"}])"},
      {"CommitsWithLimitZeroOrOffsetBeyondAreEmpty", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // A limit of 0, and an offset past all three commits, each give an empty list rather than
         // an error.
         auto none = co_await b.get_commits(s.repo(), "main", 0, 0);
         auto beyond = co_await b.get_commits(s.repo(), "main", 5, 10);
         co_return outcome(none) + " " + outcome(beyond);
       },
       "[] []", ""},
      {"CommitsFromFullCommitIdAndFullReferenceName",
       [](Sandbox& s) { s.standard(); s.git("update-ref refs/remotes/origin/main HEAD~1"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // Starting from c1's full id reaches only c1, so the list size is 1; only the size is
         // compared.
         auto by_id = co_await b.get_commits(s.repo(), s.hash("c1"), 5, 0);
         // The remote-tracking ref points one commit behind HEAD, at c2, so counting from it
         // covers c2 and c1, which gives 2.
         auto by_ref = co_await b.count_commits(s.repo(), "refs/remotes/origin/main");
         co_return std::to_string(by_id->size()) + " " + outcome(by_ref);
       },
       "1 2", ""},
      // An unknown branch is an error, never HEAD's history.
      {"CommitsOfUnknownBranchFail", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         auto list = co_await b.get_commits(s.repo(), "nosuch", 20, 0);
         auto count = co_await b.count_commits(s.repo(), "nosuch");
         // Both results go on one line, so one expectation covers both listing and counting.
         co_return outcome(list) + " | " + outcome(count);
       },
       "error Branch or commit not found: nosuch | error Branch or commit not found: nosuch",
       "error Git operation failed: fatal: bad revision 'nosuch'\n | error Git operation failed: fatal: bad revision 'nosuch'\n"},
      {"CommitsRefuseOptionLikeBranch", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_commits(s.repo(), "--all", 20, 0)); },
       "error Branch or commit not found: --all", "error Invalid branch \"--all\": it must not start with \"-\""},
      {"CountCommits", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // main holds c1 to c3, giving 3; counting from c2 walks c2 and c1, giving 2.
         auto all = co_await b.count_commits(s.repo(), "main");
         auto from_c2 = co_await b.count_commits(s.repo(), s.hash("c2"));
         co_return outcome(all) + " " + outcome(from_c2);
       },
       "3 2", ""},
      {"CommitInfoByFullId", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_commit_info(s.repo(), s.hash("c1"))); },
       R"({"hash":"<c1>","message":"c1","author":"Test User <test@example.com>","date":"2020-01-01 01:00:00","timestamp":"1577840400"})",
       R"({"hash":"<c1>","message":"c1","author":"Test User","date":"<relative>","timestamp":"1577840400"})"},
      // The library reads a short id as a zero-filled full id; git resolves it.
      {"CommitInfoByAbbreviatedId", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_commit_info(s.repo(), s.hash("c1").substr(0, 7))); },
       "error object not found*",
       R"({"hash":"<c1>","message":"c1","author":"Test User","date":"<relative>","timestamp":"1577840400"})"},
      {"CommitExists", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // An upper-case copy of a full id checks that ids match regardless of letter case.
         std::string upper = s.hash("c2");
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         std::string out;
         // The last three ids must each answer false, not an error.
         for (std::string id : {s.hash("c2"), upper, std::string(), std::string("-h"), std::string("0000000")})
{
           auto exists = co_await b.commit_exists(s.repo(), id);
           out += outcome(exists) + " ";
         }
         co_return out;
       },
       "true true false false false ", ""},
      {"FileContentAtCommit", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // a.txt held "one\n" at c1 and "two\n" at HEAD; the three texts are joined, each
         // JSON-quoted.
         auto old = co_await b.get_file_content_at_commit(s.repo(), "a.txt", s.hash("c1"));
         auto head = co_await b.get_file_content_at_commit(s.repo(), "a.txt", "HEAD");
         // A branch name serves as the revision as well.
         auto nested = co_await b.get_file_content_at_commit(s.repo(), "dir/b.txt", "main");
         co_return outcome(old) + outcome(head) + outcome(nested);
       },
       R"("one\n""two\n""b\n")", ""},
      {"FileContentOfMissingFileFails", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_file_content_at_commit(s.repo(), "nope.txt", "HEAD")); },
       "error File not found in commit", "error Git operation failed: fatal: path 'nope.txt' does not exist in 'HEAD'\n"},
      {"FileContentOfFolder", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_file_content_at_commit(s.repo(), "dir", "HEAD")); },
       "error Object is not a blob", R"("tree HEAD:dir\n\nb.txt\n")"},
      {"FileContentThatIsNotUtf8",
       [](Sandbox& s) { s.standard(); s.write("latin1.txt", "caf\xe9"); s.commit("c4"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_file_content_at_commit(s.repo(), "latin1.txt", "HEAD")); },
       "error File content is not valid UTF-8", "error Failed to parse git command output as UTF-8"},
      {"FileContentRefusesDotPath", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_file_content_at_commit(s.repo(), "./a.txt", "-p")); },
       "error File not found in commit", "error Invalid commit \"-p\": it must not start with \"-\""},
      {"DiffAgainstWorkingFolder",
       [](Sandbox& s) { s.standard(); s.write("a.txt", "three\n"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // kWorkingDir as the second side compares HEAD with the files on disk.
         auto diff = co_await b.get_diff(s.repo(), "a.txt", "HEAD", svc::kWorkingDir);
         if (!diff) co_return outcome(diff);
         // Only the changed lines are searched for; when they are missing, the whole diff becomes
         // the result so the failure message shows it.
         co_return std::string(diff->find("-two\n+three\n") != std::string::npos ? "has change" : *diff);
       },
       "has change", ""},
      {"DiffBetweenCommitsOfUnchangedFileIsEmpty", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.get_diff(s.repo(), "dir/b.txt", s.hash("c1"), s.hash("c3"))); },
       R"("")", ""},
      // staging and commits
      {"StageAllAndCommit",
       [](Sandbox& s) { s.standard(); s.write("new.txt", "n"); s.write("a.txt", "changed"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         auto staged = co_await b.stage_all(s.repo());
         // The message keeps its surrounding blanks; the case checks only that the returned hash
         // is the new HEAD.
         auto hash = co_await b.commit(s.repo(), "  spaced message  ");
         auto head = co_await b.head_commit_hash(s.repo());
         auto status = co_await b.get_status(s.repo());
         // head_commit_hash yields an expected that holds an optional, hence the two checks and
         // the double dereference; empty text is used when there is no commit.
         const std::string head_hash = head && *head ? **head : "";
         // The new commit's changed files are the edited a.txt and the added new.txt; the clean
         // status before them shows stage_all caught everything.
         auto files = co_await b.get_changed_files(s.repo(), head_hash);
         co_return outcome(staged) + " " + text(hash.has_value() && *hash == head_hash) + " " + outcome(status) + " " + outcome(files);
       },
       "ok true " + kCleanStatus + R"( ["a.txt","new.txt"])", ""},
      {"CommitWithNothingStaged", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // The library back end commits even with nothing staged, while the git program refuses,
         // hence the second expectation.
         auto hash = co_await b.commit(s.repo(), "empty");
         co_return hash ? std::string("new commit") : "error " + hash.error().message();
       },
       "new commit", "error Failed to commit"},
      {"FirstCommitCreatesBranch",
       [](Sandbox& s) { s.init(); s.write("x.txt", "x"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         auto staged = co_await b.stage_all(s.repo());
         // In a repository with no commits, the first commit creates main, so counting main
         // afterwards gives 1.
         auto hash = co_await b.commit(s.repo(), "first");
         auto count = co_await b.count_commits(s.repo(), "main");
         co_return outcome(staged) + " " + text(hash.has_value()) + " " + outcome(count);
       },
       "ok true 1", ""},
      {"CleanStagingAreaUnstagesIgnoredFiles",
       [](Sandbox& s) { s.standard(); s.write("debug.log", "l"); s.git("add -f debug.log"); s.write("a.txt", "x"); s.write("n.txt", "n"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // debug.log was force-added although it is ignored. Cleaning leaves it unstaged, and
         // since it is ignored it vanishes from status, while the unstaged edit and the new file
         // end up staged.
         auto cleaned = co_await b.clean_staging_area(s.repo());
         auto status = co_await b.get_status(s.repo());
         co_return outcome(cleaned) + " " + outcome(status);
       },
       R"(ok {"branch":"main","staged":[{"path":"a.txt","status":"M"},{"path":"n.txt","status":"A"}],"unstaged":[],"untracked":[],"hasChanges":true,"hasRemote":false})", ""},
      {"CleanStagingAreaWithoutCommits",
       [](Sandbox& s) { s.init(); s.write("x.txt", "x"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // With no commit to reset to, cleaning still succeeds and stages x.txt, which then counts
         // as tracked.
         auto cleaned = co_await b.clean_staging_area(s.repo());
         auto tracked = co_await b.is_file_tracked(s.repo(), "x.txt");
         co_return outcome(cleaned) + " " + outcome(tracked);
       },
       "ok true", ""},
      {"RefreshIndexOfCleanTree", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.refresh_index(s.repo())); },
       "ok", ""},
      // checkout and stash
      {"CheckoutDetachesHead", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // Checking out a full id detaches HEAD: current_branch then answers "HEAD", and HEAD's
         // content is c1's.
         auto done = co_await b.checkout(s.repo(), s.hash("c1"));
         auto branch = co_await b.current_branch(s.repo());
         auto head = co_await b.head_commit_hash(s.repo());
         auto content = co_await b.get_file_content_at_commit(s.repo(), "a.txt", "HEAD");
         co_return outcome(done) + " " + outcome(branch) + " " + outcome(head) + " " + outcome(content);
       },
       R"(ok "HEAD" <c1> "one\n")", ""},
      {"CheckoutRefusesToOverwriteLocalChanges",
       [](Sandbox& s) { s.standard(); s.write("a.txt", "local\n"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // c1 would overwrite the local edit to a.txt, so checkout fails and the branch stays
         // main.
         auto done = co_await b.checkout(s.repo(), s.hash("c1"));
         auto branch = co_await b.current_branch(s.repo());
         co_return std::string(done ? "ok" : "failed") + " " + outcome(branch);
       },
       R"(failed "main")", ""},
      {"StashAndPop",
       [](Sandbox& s) { s.standard(); s.write("a.txt", "local\n"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // Stashing leaves a clean tree, and popping brings the a.txt edit back, which
         // file_has_changes then confirms.
         auto stashed = co_await b.stash(s.repo(), "Auto-stash before checkout");
         auto clean = co_await b.get_status(s.repo());
         auto popped = co_await b.stash_pop(s.repo());
         auto changed = co_await b.file_has_changes(s.repo(), "a.txt");
         co_return outcome(stashed) + " " + text(clean->has_changes) + " " + outcome(popped) + " " + outcome(changed);
       },
       "ok false ok true", ""},
      {"StashOfCleanTreeFails", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         auto stashed = co_await b.stash(s.repo(), "nothing");
         // Only success or failure is compared, not the message.
         co_return std::string(stashed ? "ok" : "failed");
       },
       "failed", "ok"},  // git says "No local changes to save" and exits 0
      // file queries
      {"IsFileTracked",
       [](Sandbox& s) { s.standard(); s.write("new.txt", "n"); s.write("staged.txt", "s"); s.git("add staged.txt"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         std::string out;
         // The last path uses a backslash: the library finds dir/b.txt tracked under it, while the
         // git program does not.
         for (const char* file : {"a.txt", "new.txt", "staged.txt", "dir\\b.txt"})
{
           auto tracked = co_await b.is_file_tracked(s.repo(), file);
           out += outcome(tracked) + " ";
         }
         co_return out;
       },
       "true false true true ", "true false true false "},
      {"IsFileTrackedRefusesEscapingPaths", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // The library rejects these paths with its own messages; the git program answers false
         // and none instead.
         auto tracked = co_await b.is_file_tracked(s.repo(), "../a.txt");
         auto last = co_await b.last_commit_for_file(s.repo(), "/etc/passwd");
         co_return outcome(tracked) + " | " + outcome(last);
       },
       "error repo path `../a.txt` should not start with `..` | error repo path `/etc/passwd` should be relative",
       "false | none"},
      {"FileHasChanges",
       [](Sandbox& s) { s.standard(); s.write("a.txt", "m"); s.write("new.txt", "n"); s.write("x.log", "l"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         std::string out;
         // c.txt is unchanged and x.log is ignored, so both answer false; the untracked new.txt
         // counts as changed.
         for (const char* file : {"a.txt", "new.txt", "c.txt", "x.log"})
{
           auto changed = co_await b.file_has_changes(s.repo(), file);
           out += outcome(changed) + " ";
         }
         co_return out;
       },
       "true true false false ", ""},
      {"LastCommitForFile",
       [](Sandbox& s) { s.standard(); s.write("new.txt", "n"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         std::string out;
         // The last commit to touch each file: a.txt changed in c2, dir/b.txt exists since c1,
         // c.txt came with c3, and the untracked new.txt has none.
         for (const char* file : {"a.txt", "dir/b.txt", "c.txt", "new.txt"})
{
           auto last = co_await b.last_commit_for_file(s.repo(), file);
           out += outcome(last) + " ";
         }
         co_return out;
       },
       "<c2> <c1> <c3> none ", ""},
      {"ChangedFilesOfRootRenameAndDelete",
       [](Sandbox& s) { s.standard(); s.git("mv c.txt d.txt"); s.git("rm -q dir/b.txt"); s.commit("c4"); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // The root commit lists every file it added; a later rename shows as its old and new
         // path, and a delete as its path.
         auto root = co_await b.get_changed_files(s.repo(), s.hash("c1"));
         auto later = co_await b.get_changed_files(s.repo(), s.hash("c4"));
         co_return outcome(root) + " " + outcome(later);
       },
       R"([".gitignore","a.txt","dir/b.txt"] ["c.txt","d.txt","dir/b.txt"])", ""},
      {"HeadCommitHashWithoutCommits", [](Sandbox& s) { s.init(); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> { co_return outcome(co_await b.head_commit_hash(s.repo())); },
       "none", ""},
      // configuration
      {"RepositoryConfig", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // A key that was never set is an error, not an empty value.
         auto set = co_await b.set_config(s.repo(), "user.name", "Project Bot");
         auto name = co_await b.get_config(s.repo(), "user.name");
         auto missing = co_await b.get_config(s.repo(), "no.such");
         co_return outcome(set) + " " + outcome(name) + " " + outcome(missing);
       },
       R"(ok "Project Bot" error Failed to get config: no.such)", ""},
      {"GlobalConfig", [](Sandbox&) {},
       [](GitBackend& b, Sandbox&) -> asio::awaitable<std::string> {
         auto set = co_await b.set_global_config("core.quotepath", "false");
         auto value = co_await b.get_global_config("core.quotepath");
         // The setting is read back right after it is written, so both calls must reach the same
         // global configuration.
         co_return outcome(set) + " " + outcome(value);
       },
       R"(ok "false")", ""},
      // set-up
      {"InitCreatesMissingFolders", [](Sandbox&) {},
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // The library creates both missing parent folders; the git program fails and leaves
         // nothing behind.
         auto done = co_await b.init_repository(s.repo() / "a" / "b");
         co_return outcome(done) + " " + text(std::filesystem::exists(s.repo() / "a" / "b" / ".git"));
       },
       "ok true", "error Failed to initialize git repository false"},
      {"InitOfExistingRepositoryKeepsHistory", standard,
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // Initialising an existing repository succeeds and keeps its three commits.
         auto done = co_await b.init_repository(s.repo());
         auto count = co_await b.count_commits(s.repo(), "main");
         co_return outcome(done) + " " + outcome(count);
       },
       "ok 3", ""},
      {"CloneFromLocalBareRepository",
       [](Sandbox& s) { s.standard(); s.git("branch feature HEAD~1"); s.sh("git clone -q --bare repo bare.git", s.root()); },
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         // A local path to the bare copy serves as the clone URL.
         const std::string url = (s.root() / "bare.git").string();
         auto plain = co_await b.clone_repository(url, s.root() / "plain");
         auto branch = co_await b.clone_repository_branch(url, s.root() / "feature", "feature");
         // Cloning a branch that does not exist fails.
         auto missing = co_await b.clone_repository_branch(url, s.root() / "missing", "nosuch");
         // Cloning again into the folder just filled fails on both back ends.
         auto into_full = co_await b.clone_repository(url, s.root() / "plain");
         auto count = co_await b.count_commits(s.root() / "plain", "main");
         // The branch clone checks out the requested branch rather than the default one.
         auto checked_out = co_await b.current_branch(s.root() / "feature");
         co_return outcome(plain) + " " + outcome(count) + " " + outcome(branch) + " " + outcome(checked_out) + " " +
             outcome(missing) + " | " + std::string(into_full ? "ok" : "failed");
       },
       R"(ok 3 ok "feature" error Failed to clone repository with branch | failed)", ""},
      {"CloneRefusesRemoteHelpersAndOptions", [](Sandbox&) {},
       [](GitBackend& b, Sandbox& s) -> asio::awaitable<std::string> {
         std::string out;
         // The URLs use a remote helper, an option and a file-descriptor transport.
         for (const char* url : {"ext::sh -c touch% /tmp/pwned", "--upload-pack=touch /tmp/pwned", "fd::17"})
{
           auto cloned = co_await b.clone_repository(url, s.root() / "target");
           // git would refuse these too: what counts is that our URL check did, before git ran.
           bool by_check = false;
           // Walks the error and its chain of causes, since the back end may wrap the URL check's
           // error inside its own.
           for (const svc::GitError* e = cloned ? nullptr : &cloned.error(); e; e = e->cause())
             by_check = by_check || e->message().starts_with("Unsupported repository URL");
           out += cloned ? "cloned " : by_check ? "refused " : "failed ";
         }
         // The target folder must not exist afterwards, so the refusal came before anything was
         // created.
         co_return out + text(std::filesystem::exists(s.root() / "target"));
       },
       "refused refused refused false", ""},
  };
}

// One test instance: which back end, and the case it runs.
struct Param {
  Kind kind;
  Case test;
};

class BackendParity : public testing::TestWithParam<Param> {};

// An expectation ending in '*' matches any actual text that begins with everything before the
// star; otherwise the match is exact. So "error Git operation failed: fatal: not a git
// repository*" accepts whatever detail follows.
bool matches(const std::string& expected, const std::string& actual) {
  if (expected.ends_with('*')) return actual.starts_with(expected.substr(0, expected.size() - 1));
  return actual == expected;
}

TEST_P(BackendParity, AgreesWithExpectation) {
  const auto& [kind, test] = GetParam();
  // A fresh sandbox per instance, so no case sees another's repository.
  Sandbox sandbox;
  test.setup(sandbox);
  // Setup helpers report through gtest assertions rather than return values, so a failure there is
  // checked right here and ends the case.
  ASSERT_FALSE(testing::Test::HasFailure()) << "set-up failed";
  auto backend = make_backend(kind);
  // run_async drives the coroutine to completion, and with_names then rewrites the output before
  // it is compared.
  const std::string actual = sandbox.with_names(run_async(test.run(*backend, sandbox)));
  // The git program back end uses expect_command only when that field is set; otherwise both back
  // ends share expect.
  const std::string& expected =
      kind == Kind::Command && !test.expect_command.empty() ? test.expect_command : test.expect;
  EXPECT_TRUE(matches(expected, actual)) << "expected: " << expected << "\nactual:   " << actual;
}

// Every case twice: first on the library back end, then on the git program back end.
std::vector<Param> all_params() {
  std::vector<Param> params;
  for (Kind kind : {Kind::Library, Kind::Command})
    for (auto& test : cases()) params.push_back({kind, test});
  return params;
}

// Instance names join the back end's name and the case name with an underscore, so case names must
// stay unique.
INSTANTIATE_TEST_SUITE_P(Git, BackendParity, testing::ValuesIn(all_params()),
                         [](const testing::TestParamInfo<Param>& info) {
                           return std::string(kind_name(info.param.kind)) + "_" + info.param.test.name;
                         });

}  // namespace
}  // namespace vq_test::git

// libgit2 1.5 never frees the PCRE2 match data of a regular expression that
// does not match; cloning writes the new remote's configuration through such
// expressions. The leak is inside libgit2 (and the fast unwinder stops at
// PCRE2's frames), so it is suppressed by module for this test program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpcre2-8.so\n"; }
