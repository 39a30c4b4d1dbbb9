/*
 * Tests for LocalContextWriter, which appends one JSON entry per write_entry call to a per-day
 * file under the workspace's .velquin/contexts folder. Each test builds a writer on a temporary
 * workspace, writes, and then checks the day's file byte for byte, the warnings and errors it
 * logged, or that nothing outside the intended file changed. Entries are joined by "\n---\n" with
 * no separator before the first or after the last.
 */
#include "core/conversation/local_context_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "infra/log/capture.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

using vq_core::conversation::LocalContextWriter;

namespace {

// Rebuilds the file name the writer is expected to use: "messages_", the local date formatted with
// %Y-%m-%d, then ".txt"; localtime_r fills a tm owned by the caller rather than a shared static
// one.
std::string today_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Sixteen bytes hold the ten-character date and its terminator.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return "messages_" + std::string(date) + ".txt";
}

// Reads the file as raw bytes; a missing file gives an empty string, since nothing is copied from
// an unopened stream.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Same read, but through the writer's own contexts_dir(), so the tests check the path the writer
// actually chose.
std::string today_file(const LocalContextWriter& writer) {
  std::ifstream in(writer.contexts_dir() / today_name(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Only an assistant_response with non-empty reasoning gets a "reasoning" key: the user_message
// drops "ignored" and the empty reasoning of t2 is dropped too. Quotes and the newline are
// escaped, while the check mark is written as raw UTF-8.
TEST(LocalContextWriter, AppendsEntriesWithSeparators) {
  vq_test::TempDir dir;
  LocalContextWriter writer(dir.path());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".velquin/contexts"));
  writer.write_entry("t1", "say \"hi\"\nthen ✓", "user_message", "ignored");
  EXPECT_EQ(today_file(writer), R"({"timestamp":"t1","type":"user_message","content":"say \"hi\"\nthen ✓"})");
  writer.write_entry("t2", "answer", "assistant_response", "");
  writer.write_entry("t3", "answer", "assistant_response", "why");
  EXPECT_EQ(today_file(writer),
            R"({"timestamp":"t1","type":"user_message","content":"say \"hi\"\nthen ✓"})"
            "\n---\n"
            R"({"timestamp":"t2","type":"assistant_response","content":"answer"})"
            "\n---\n"
            R"({"timestamp":"t3","type":"assistant_response","content":"answer","reasoning":"why"})");
}

TEST(LocalContextWriter, RefusesUnknownKindsAndSurvivesAMissingFolder) {
  vq_test::TempDir dir;
  vq_infra::log::LogCapture capture;
  LocalContextWriter writer(dir.path());
  writer.write_entry("t", "x", "tool_call");
  EXPECT_TRUE(std::filesystem::is_empty(writer.contexts_dir()));
  EXPECT_EQ(capture.messages(vq_infra::log::Level::Warn), (std::vector<std::string>{"Invalid message type: tool_call"}));

  // "blocker" is a regular file, so the writer cannot create blocker/.velquin/contexts; the write
  // logs one error and one more warning on top of the tool_call one.
  dir.write("blocker", "a file where the folder should go");
  LocalContextWriter broken(dir.path() / "blocker");
  broken.write_entry("t", "x", "user_message");
  EXPECT_EQ(capture.messages(vq_infra::log::Level::Error).size(), 1u);
  EXPECT_EQ(capture.messages(vq_infra::log::Level::Warn).size(), 2u);
}

TEST(LocalContextWriter, ConcurrentWritersNeverInterleave) {
  vq_test::TempDir dir;
  LocalContextWriter writer(dir.path());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) writer.write_entry("t", std::string(2000, static_cast<char>('a' + t)), "tool_execution");
      });
  }
  std::string text = today_file(writer);
  std::size_t entries = 0, pos = 0;
  while (true) {
    std::size_t next = text.find("\n---\n", pos);
    std::string entry = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    // Each piece between separators must be the fixed JSON frame plus 2000 letters of a single
    // thread, so any interleaving of two writes changes its size.
    EXPECT_EQ(entry.size(), 2000 + std::string(R"({"timestamp":"t","type":"tool_execution","content":""})").size());
    ++entries;
    if (next == std::string::npos) break;
    // Five is the length of "\n---\n".
    pos = next + 5;
  }
  EXPECT_EQ(entries, 200u);
}

// A repository brings the journal's folder or file as a link: nothing is
// made or appended outside the workspace, and the turn goes on.
TEST(LocalContextWriter, WritesNothingThroughALinkTheRepositoryPlanted) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& ws, const fs::path& outside)> plant;
  };
  // Each case plants its link before the writer is constructed, so both the folder setup and the
  // write meet it.
  const Case cases[] = {
      {"contexts folder linked out",
       [](const fs::path& ws, const fs::path& outside) {
         fs::create_directories(ws / ".velquin");
         fs::create_directory_symlink(outside, ws / ".velquin/contexts");
       }},
      {".velquin linked out",
       [](const fs::path& ws, const fs::path& outside) {
         fs::create_directories(outside / "contexts");
         fs::create_directory_symlink(outside, ws / ".velquin");
       }},
      {"today's file linked out",
       [](const fs::path& ws, const fs::path& outside) {
         fs::create_directories(ws / ".velquin/contexts");
         fs::create_symlink(outside / "victim.txt", ws / ".velquin/contexts" / today_name());
       }},
      {"today's file linked to another file of the project",
       [](const fs::path& ws, const fs::path&) {
         fs::create_directories(ws / ".velquin/contexts");
         std::ofstream(ws / "main.c") << "int main;";
         // This relative link resolves from the contexts folder to ws/main.c, a target inside the
         // workspace that must still stay unchanged.
         fs::create_symlink("../../main.c", ws / ".velquin/contexts" / today_name());
       }},
  };
  for (const auto& c : cases) {
    // Every case gets fresh folders, and the writer's scope ends before the checks run.
    vq_test::TempDir ws, outside;
    outside.write("victim.txt", "kept");
    c.plant(ws.path(), outside.path());
    {
      LocalContextWriter writer(ws.path());
      writer.write_entry("t", "the user's secret", "user_message");
    }
    EXPECT_EQ(read_all(outside.path() / "victim.txt"), "kept") << c.what;
    EXPECT_FALSE(fs::exists(outside.path() / today_name())) << c.what;
    EXPECT_FALSE(fs::exists(outside.path() / "contexts" / today_name())) << c.what;
    // main.c exists only in the fourth case.
    if (fs::exists(ws.path() / "main.c")) {
      EXPECT_EQ(read_all(ws.path() / "main.c"), "int main;") << c.what;
    }
  }
}

// Opening a FIFO for writing blocks until a reader appears; the test expects write_entry to come
// back without one.
TEST(LocalContextWriter, AFifoInPlaceOfTheFileDoesNotHoldTheTurn) {
  vq_test::TempDir ws;
  std::filesystem::create_directories(ws.path() / ".velquin/contexts");
  const auto fifo = ws.path() / ".velquin/contexts" / today_name();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LocalContextWriter writer(ws.path());
  EXPECT_TRUE(vq_test::returns_promptly(fifo, [&] { writer.write_entry("t", "x", "user_message"); }));
}
