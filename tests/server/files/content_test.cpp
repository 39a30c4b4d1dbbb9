/*
 * Tests reading and saving file content through the /file-content and /file-raw endpoints, along
 * with the helpers behind them: MIME lookup by extension, strict base64 and Content-Disposition
 * building. The Content fixture reads through GET and parses the JSON answer, and saves through
 * POST with the project header and a JSON content type. The expected answers show that a read
 * decides between inline text, base64 and metadata only from the bytes, the name and the size. A
 * save replaces its target through a new file, keeps the old permissions and writes through links
 * inside the project. Refusals come back as plain text with a fixed status for each failure.
 */
#include <gtest/gtest.h>

#include "infra/json/json.h"
#include "server/api/files_support.h"
#include "server/files/files_fixture.h"
#include "infra/text/base64.h"
#include "server/services/files/content.h"

namespace {

namespace fs = std::filesystem;
namespace svc = vq_server::services::files;
using vq_infra::json::Json;

// Parses a body the test expects to be JSON; `value()` assumes that the parse succeeded.
Json parse(const std::string& body) { return vq_infra::json::parse(body).value(); }

class Content : public vq_test::FilesFixture {
 protected:
  // Reads a file and asserts a 200 answer; the path goes into the query unescaped, so callers pass
  // names with no characters that need percent-encoding.
  Json read_json(const std::string& path) {
    auto answer = call("GET", "/projects/p1/file-content?file_path=" + path);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return parse(answer.body);
  }
  // Passing headers replaces call's default list, so X-Project-Dir-Name has to be repeated here
  // next to the JSON content type.
  vq_test::FileAnswer save(const std::string& path, const std::string& json_body) {
    return call("POST", "/projects/p1/file-content?file_path=" + path, json_body,
                {{"X-Project-Dir-Name", "proj"}, {"Content-Type", "application/json"}});
  }
};

TEST(Mime, ByLastExtensionLowerCased) {
  // Only the part after the last dot counts, lowercased: archive.tar.gz gives gzip, while a
  // trailing dot, a name like .gitignore and a name without a dot all fall back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"File.TXT", "text/plain"},      {"file.Txt", "text/plain"},
      {"archive.tar.gz", "application/gzip"}, {"name.", "application/octet-stream"},
      {".gitignore", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
      {"a/b.tsx", "text/tsx"},         {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"lib.so", "application/x-sharedlib"}, {"data.bin", "application/octet-stream"},
  };
  for (auto [path, mime] : cases) EXPECT_EQ(svc::mime_type_for_path(path), mime) << path;
}

TEST(Base64, EncodesAndDecodesStrictly) {
  EXPECT_EQ(vq_infra::text::base64_encode("hello"), "aGVsbG8=");
  // The bytes 0xff 0x00 0x01 form one full 3-byte group, so the encoding needs no padding.
  EXPECT_EQ(vq_infra::text::base64_encode(std::string("\xff\x00\x01", 3)), "/wAB");
  EXPECT_EQ(vq_infra::text::base64_decode("aGVsbG8=").value(), "hello");
  EXPECT_EQ(vq_infra::text::base64_decode("").value(), "");
  // Decoding refuses missing padding, an inner space, unused bits set in the last symbol before
  // the padding (aGVsbG9= against aGVsbG8=), padding in the middle, too much padding and a
  // trailing newline.
  for (auto bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG9=", "aG=sbG8=", "a===", "aGVsbG8=\n"})
    EXPECT_FALSE(vq_infra::text::base64_decode(bad)) << bad;
}

TEST_F(Content, TextRuleDecidesBetweenTextBase64AndMetadataOnly) {
  const std::string png_small(10 * 1024, '\x89');
  const std::string png_big(2 * 1024 * 1024, '\x89');
  std::string latin1 = "caf\xe9 cr\xe8me\n";
  std::string one_control(150, 'a');
  one_control[10] = '\x01';
  std::string two_control = one_control;
  two_control[20] = '\x01';
  std::string with_nul(150, 'a');
  with_nul[5] = '\0';
  const std::string svg = "<svg>" + std::string(100 * 1024, ' ') + "</svg>";
  const std::string json_5mb = "[\"" + std::string(5'000'000, 'x') + "\"]";
  // The cases expect the following. An empty file is text whatever its name. A 5,000,004-byte
  // .json stays text. A 10 KiB PNG goes base64 but a 2 MiB one is metadata only. A 100 KiB SVG is
  // text but one over 1 MiB is not. Latin-1 bytes go base64 while small and metadata only past 1
  // MiB. One control byte in 150 keeps a file text, but two do not. A NUL makes a .bin binary but
  // leaves a .txt text.
  const struct {
    std::string name;
    std::string bytes;
    const char* expect;  // "text", "base64" or "none"
  } cases[] = {
      {"empty.png", "", "text"},
      {"data.json", json_5mb, "text"},
      {"big.png", png_big, "none"},
      {"small.png", png_small, "base64"},
      {"Makefile", "all:\n\techo hi\n", "text"},
      {".gitignore", "build/\n", "text"},
      {"pic.svg", svg, "text"},
      {"big.svg", "<svg>" + std::string(1024 * 1024, ' ') + "</svg>", "none"},
      {"latin1.txt", latin1, "base64"},
      {"latin1_big.txt", latin1 + std::string(1024 * 1024, 'a'), "none"},
      {"one.bin", one_control, "text"},
      {"two.bin", two_control, "base64"},
      {"nul.bin", with_nul, "base64"},
      {"nul.txt", with_nul, "text"},
  };
  for (const auto& c : cases) {
    write(c.name, c.bytes);
    auto record = read_json(c.name);
    // size is the file's byte count in every mode, even when content is left out.
    EXPECT_EQ(record["size"], c.bytes.size()) << c.name;
    EXPECT_EQ(record["fileName"], c.name);
    if (std::string(c.expect) == "text") {
      EXPECT_EQ(record["content"], c.bytes) << c.name;
      EXPECT_TRUE(record["isText"].get<bool>()) << c.name;
      EXPECT_FALSE(record.contains("encoding")) << c.name;
    } else if (std::string(c.expect) == "base64") {
      EXPECT_EQ(record["content"], vq_infra::text::base64_encode(c.bytes)) << c.name;
      EXPECT_EQ(record["encoding"], "base64") << c.name;
      EXPECT_FALSE(record["isText"].get<bool>()) << c.name;
    } else {
      EXPECT_FALSE(record.contains("content")) << c.name;
      EXPECT_FALSE(record.contains("encoding")) << c.name;
      EXPECT_FALSE(record["isText"].get<bool>()) << c.name;
    }
  }
}

TEST_F(Content, ReadGoldenAndRefusals) {
  const auto file = write("src/a.ts", "let a = 1;\n");
  // 250 million nanoseconds show up as the .25 fraction of mtime in the answer below.
  vq_test::set_mtime(file, 1740816930, 250'000'000);
  // %2F in the query decodes to '/', so filePath reads src/a.ts.
  auto answer = call("GET", "/projects/p1/file-content?file_path=src%2Fa.ts");
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // The body is compared byte for byte, so the key order and the number formatting are part of the
  // expectation.
  EXPECT_EQ(answer.body,
            "{\"success\":true,\"content\":\"let a = 1;\\n\",\"fileName\":\"a.ts\",\"filePath\":\"src/a.ts\","
            "\"size\":11,\"mimeType\":\"text/typescript\",\"isText\":true,\"mtime\":1740816930.25}");

  fs::create_directories(project() / "dir");
  // This file is one byte over kMaxTextReadBytes; the expected message shows 10485761 bytes
  // against a limit of 10 MiB.
  write(std::string("huge.txt"), std::string(svc::kMaxTextReadBytes + 1, 'a'));
  const struct {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"", 400, "Failed to deserialize query string: missing field `file_path`"},
      {"file_path=a&file_path=b", 400, "Failed to deserialize query string: duplicate field `file_path`"},
      {"file_path=../x", 400, "Path validation failed: Path contains '..' component which is not allowed"},
      {"file_path=missing.txt", 404, "File not found"},
      {"file_path=dir", 400, "Cannot read directory content"},
      {"file_path=huge.txt", 400, "File too large to read (10485761 bytes, max 10 MiB)"},
  };
  for (const auto& c : cases) {
    auto refused = call("GET", "/projects/p1/file-content?" + c.query);
    EXPECT_EQ(refused.status, c.status) << c.query;
    EXPECT_EQ(refused.body, c.body) << c.query;
    // Every refusal is plain text rather than JSON.
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Content, SaveTextAndBinary) {
  // The filePath inside the body is ignored: only the query's file_path decides where the save
  // lands, as the check on other.txt confirms.
  auto binary = save("bin/hello.dat", R"({"file_content":"aGVsbG8=","encoding":"base64","filePath":"other.txt"})");
  EXPECT_EQ(binary.body,
            "{\"success\":true,\"fileName\":\"hello.dat\",\"filePath\":\"bin/hello.dat\",\"size\":5,"
            "\"message\":\"File 'hello.dat' saved successfully\"}");
  EXPECT_EQ(read("bin/hello.dat"), "hello");
  EXPECT_FALSE(fs::exists(project() / "other.txt"));

  // Strict decoding rejects unpadded base64 before anything is written.
  auto unpadded = save("bin/nope.dat", R"({"file_content":"aGVsbG8","encoding":"base64"})");
  EXPECT_EQ(unpadded.status, 400u);
  EXPECT_TRUE(unpadded.body.starts_with("Invalid base64: ")) << unpadded.body;
  EXPECT_FALSE(fs::exists(project() / "bin/nope.dat"));

  // Only the exact lowercase "base64" turns decoding on; any other encoding value saves the string
  // as sent.
  for (auto encoding : {"BASE64", "binary"}) {
    auto text = save("t.txt", std::string(R"({"file_content":"aGVsbG8=","encoding":")") + encoding + "\"}");
    EXPECT_EQ(text.status, 200u);
    EXPECT_EQ(read("t.txt"), "aGVsbG8=") << encoding;
  }

  write("long.txt", std::string(1000, 'x'));
  fs::permissions(project() / "long.txt", fs::perms(0750));
  // A save replaces the file rather than rewriting it in place: a second
  // name of the old file keeps the old content whole.
  fs::create_hard_link(project() / "long.txt", base() / "long.old");
  // \r\n and the BOM are kept as sent; the BOM takes 3 bytes in UTF-8, so the size is 5 + 2 + 3 =
  // 10.
  auto shorter = save("long.txt", R"({"file_content":"short\r\n\ufeff"})");
  EXPECT_EQ(parse(shorter.body)["size"], 10);
  EXPECT_EQ(read("long.txt"), "short\r\n\xef\xbb\xbf");
  EXPECT_EQ(read("../long.old"), std::string(1000, 'x'));
  // Replaced through a new file, yet the old permissions stay.
  EXPECT_EQ(fs::status(project() / "long.txt").permissions(), fs::perms(0750));

  // A save creates the missing parent folders a/b.
  auto nested = save("a/b/c.txt", R"({"file_content":"x"})");
  EXPECT_EQ(parse(nested.body)["fileName"], "c.txt");
  EXPECT_EQ(read("a/b/c.txt"), "x");

  // Saving onto the folder a fails at the write and answers 500; the folder and its contents stay.
  auto into_folder = save("a", R"({"file_content":"x"})");
  EXPECT_EQ(into_folder.status, 500u);
  EXPECT_TRUE(into_folder.body.starts_with("Failed to write file: ")) << into_folder.body;
  EXPECT_TRUE(fs::is_directory(project() / "a/b"));
  // No temporary file is left behind by a failed save.
  EXPECT_EQ(std::distance(fs::directory_iterator(project()), fs::directory_iterator()), 4);  // bin, t.txt, long.txt, a
}

TEST_F(Content, SaveWritesThroughALinkInsideTheProject) {
  write("real.txt", "old");
  // The link target is relative to the link's own folder, so alias.txt points at the project's
  // real.txt; the save writes through to it and leaves alias.txt a link.
  fs::create_symlink("real.txt", project() / "alias.txt");
  EXPECT_EQ(save("alias.txt", R"({"file_content":"new"})").status, 200u);
  EXPECT_TRUE(fs::is_symlink(project() / "alias.txt"));
  EXPECT_EQ(read("real.txt"), "new");
}

TEST_F(Content, SaveBodyRefusals) {
  // Every case targets ../escape.txt, so the order of the checks decides which error wins. A
  // missing JSON content type (415) comes first, then a body that is not JSON (400), then a body
  // without file_content (422). Only a well-formed body reaches path validation.
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string prefix;
  } cases[] = {
      {{{"X-Project-Dir-Name", "proj"}}, R"({"file_content":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {{{"X-Project-Dir-Name", "proj"}, {"Content-Type", "application/json"}}, "{", 400,
       "Failed to parse the request body as JSON: "},
      {{{"X-Project-Dir-Name", "proj"}, {"Content-Type", "application/json"}}, R"({"encoding":"base64"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `file_content`"},
      {{{"X-Project-Dir-Name", "proj"}, {"Content-Type", "application/json"}}, R"({"file_content":"x"})", 400,
       "Path validation failed: "},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", "/projects/p1/file-content?file_path=..%2Fescape.txt", c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.prefix)) << answer.body;
  }
  EXPECT_FALSE(fs::exists(base() / "escape.txt"));
}

TEST_F(Content, RawDownloadStreamsTheBytesWithItsHeaders) {
  std::string pdf(300'000, '\0');
  // i * 7 cut to one byte runs through every byte value, NUL included, so any text or newline
  // conversion would change the body.
  for (std::size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 7);
  write("docs/report.pdf", pdf);
  auto answer = call("GET", "/projects/p1/file-raw?file_path=docs/report.pdf");
  ASSERT_EQ(answer.status, 200u);
  const auto& f = answer.headers;
  // Headers are checked by position, so their order is part of what is tested.
  ASSERT_GE(f.size(), 4u);
  EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"content-type", "application/pdf"}));
  EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"content-length", "300000"}));
  EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"content-disposition", "attachment; filename=\"report.pdf\""}));
  EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"cache-control", "no-cache"}));
  EXPECT_EQ(answer.body, pdf);

  fs::create_directories(project() / "dir");
  EXPECT_EQ(call("GET", "/projects/p1/file-raw?file_path=dir").body, "Cannot download directory");
  EXPECT_EQ(call("GET", "/projects/p1/file-raw?file_path=nope").status, 404u);
  // Without file_path the query cannot be deserialized, which gives 400.
  EXPECT_EQ(call("GET", "/projects/p1/file-raw").status, 400u);
}

TEST(Disposition, QuotesEscapesAndEncodesNames) {
  using vq_server::api::files::attachment_disposition;
  EXPECT_EQ(attachment_disposition("report.pdf"), "attachment; filename=\"report.pdf\"");
  // Quotes and backslashes are escaped with a backslash inside the quoted name. A non-ASCII name
  // gets an ASCII fallback with '_' for each non-ASCII character, plus a percent-encoded UTF-8
  // filename* form. A newline makes the name unusable and yields nullopt.
  EXPECT_EQ(attachment_disposition("say \"hi\"\\.txt"), "attachment; filename=\"say \\\"hi\\\"\\\\.txt\"");
  EXPECT_EQ(attachment_disposition("résumé 1.pdf"),
            "attachment; filename=\"r_sum_ 1.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf");
  EXPECT_EQ(attachment_disposition("bad\nname"), std::nullopt);
}

}  // namespace
