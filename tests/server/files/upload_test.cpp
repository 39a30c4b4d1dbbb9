/*
 * Tests the multipart upload endpoint with form bodies built by hand. form() writes each Part with
 * the fixed boundary, file() makes a part named "files", and text() makes a plain field; the
 * Upload fixture posts them with the project header and the matching Content-Type. The tests fix
 * the single-file and batch answer bodies, how file_paths pairs with files (as one plain path or a
 * JSON array), overwrite handling, the size limit, and the failures that reject the whole request.
 */
#include <gtest/gtest.h>

#include "infra/json/json.h"
#include "server/files/files_fixture.h"

namespace {

namespace fs = std::filesystem;
using vq_infra::json::Json;

constexpr const char* kBoundary = "XyZbOuNdArY";

// file_name and content_type are written only when set, so one struct covers both file parts and
// plain fields.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// Each part opens with --boundary, its headers end with a blank line, and its data ends with CRLF;
// the closing delimiter adds a trailing "--".
std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // A part with no filename is reported as uploaded_file, as the batch test shows.
    if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Passing std::nullopt as the name leaves out filename; the default f.bin serves tests that only
// care about contents.
Part file(std::string data, std::optional<std::string> name = "f.bin") { return {"files", std::move(data), name, {}}; }
Part text(std::string name, std::string value) { return {std::move(name), std::move(value), {}, {}}; }

class Upload : public vq_test::FilesFixture {
 protected:
  vq_test::FileAnswer upload(const std::vector<Part>& parts) {
    return call("POST", "/projects/p1/file-upload", form(parts),
                {{"X-Project-Dir-Name", "proj"},
                 {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
};

TEST_F(Upload, SingleFileAnswersItsRecord) {
  // The extra field "other" is ignored. With one file, file_paths is a single plain path, and the
  // answer is that file's own record rather than a batch.
  auto answer = upload({file("hello", "hello.txt"), text("file_paths", "docs/a.txt"), text("other", "ignored")});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            R"({"success":true,"fileName":"hello.txt","filePath":"docs/a.txt","size":5,)"
            R"("message":"File 'hello.txt' uploaded successfully","overwritten":false})");
  EXPECT_EQ(read("docs/a.txt"), "hello");

  auto again = upload({file("x", "hello.txt"), text("file_paths", "docs/a.txt")});
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, "File already exists. Set overwrite=true to replace it.");
  // A second name for the same data, placed outside the project in base(), lets the read below
  // tell replacement apart from an in-place rewrite.
  std::filesystem::create_hard_link(project() / "docs/a.txt", base() / "a.old");
  // The camel-case field filePaths is accepted as well as file_paths.
  auto replaced = upload({file("bye"), text("filePaths", "docs/a.txt"), text("overwrite", "true")});
  EXPECT_EQ(vq_infra::json::parse(replaced.body).value()["overwritten"], true);
  EXPECT_EQ(read("docs/a.txt"), "bye");
  EXPECT_EQ(read("../a.old"), "hello");  // replaced, not rewritten in place
  // Only the exact lower-case text "true" turns overwrite on; "True" and "1" leave it off, so the
  // existing file blocks the upload.
  for (auto flag : {"True", "1"}) {
    auto refused = upload({file("no"), text("file_paths", "docs/a.txt"), text("overwrite", flag)});
    EXPECT_EQ(refused.status, 400u) << flag;
  }
  EXPECT_EQ(read("docs/a.txt"), "bye");
}

TEST_F(Upload, BatchReportsEveryFile) {
  write("taken.txt", "old");
  // The three files pair with the array entries in order; the second has no filename.
  auto answer = upload({file("one", "1.txt"), file("two", std::nullopt), file("three", "3.txt"),
                        text("file_paths", R"(["a.txt","b/c.txt","taken.txt"])")});
  EXPECT_EQ(answer.status, 200u);
  // One failed file does not fail the batch: the status stays 200 with success true, and only the
  // files that succeeded add to totalSize (3 + 3 = 6).
  EXPECT_EQ(answer.body,
            R"({"success":true,"total":3,"succeeded":2,"failed":1,"totalSize":6,)"
            R"("message":"Uploaded 2/3 files successfully","results":[)"
            R"({"success":true,"fileName":"1.txt","filePath":"a.txt","size":3,"message":"File '1.txt' uploaded successfully","overwritten":false},)"
            R"({"success":true,"fileName":"uploaded_file","filePath":"b/c.txt","size":3,"message":"File 'uploaded_file' uploaded successfully","overwritten":false},)"
            R"({"success":false,"fileName":"3.txt","filePath":"taken.txt","error":"File already exists. Set overwrite=true to replace it."}]})");
  EXPECT_EQ(read("b/c.txt"), "two");
  // taken.txt keeps its old contents because overwrite was not set.
  EXPECT_EQ(read("taken.txt"), "old");
}

TEST_F(Upload, SizeLimitPathsAndRequestLevelFailures) {
  // 1 MiB is 1,048,576 bytes, so both limit fields describe the same size.
  state().max_upload_mib = 1;
  state().max_upload_bytes = 1'048'576;
  // 1,048,577 bytes is one over the limit and fails, while exactly 1,048,576 passes, so the limit
  // includes its bound.
  auto sized = upload({file(std::string(1'048'577, 'x'), "big"), file(std::string(1'048'576, 'y'), "fits"),
                       file("z", std::nullopt), text("file_paths", R"(["big.bin","fits.bin","../z.bin"])")});
  const Json record = vq_infra::json::parse(sized.body).value();
  EXPECT_EQ(record["results"][0]["error"], "File too large (max 1 MiB)");
  EXPECT_EQ(record["results"][1]["size"], 1'048'576);
  // The part without a filename whose path is refused is reported as unknown, not uploaded_file.
  EXPECT_EQ(record["results"][2]["fileName"], "unknown");
  EXPECT_EQ(record["results"][2]["error"], "Path validation failed: Path contains '..' component which is not allowed");
  // The oversized file is never written.
  EXPECT_FALSE(fs::exists(project() / "big.bin"));

  const struct {
    std::vector<Part> parts;
    std::string body;
  } cases[] = {
      {{file("a"), file("b")}, "File count (2) does not match path count (1)"},
      {{file("a")}, "File already exists. Set overwrite=true to replace it."},
      {{file("a"), text("file_paths", "[not json")}, "Invalid file_paths JSON"},
      {{file("a"), text("file_paths", "[1]")}, "Invalid file_paths JSON"},
  };
  // Each of these fails the whole request with 400 and a bare text body rather than per-file
  // records. Without file_paths the request counts as one path, so two files do not match it and a
  // single file meets a path that already exists.
  for (const auto& c : cases) {
    auto answer = upload(c.parts);
    EXPECT_EQ(answer.status, 400u) << c.body;
    EXPECT_EQ(answer.body, c.body);
  }
  // A blank before "[" makes the text one path, brackets and all.
  auto literal = upload({file("a"), text("file_paths", R"( ["x"])")});
  EXPECT_EQ(vq_infra::json::parse(literal.body).value()["filePath"], R"( ["x"])");

  auto none = upload({text("file_paths", "[]")});
  // An empty batch answers with success false and zero counts rather than an error.
  EXPECT_EQ(none.body,
            R"({"success":false,"total":0,"succeeded":0,"failed":0,"totalSize":0,)"
            R"("message":"Uploaded 0/0 files successfully","results":[]})");
}

TEST_F(Upload, RefusesWhatIsNotAMultipartForm) {
  // A missing or empty boundary parameter fails the same way as a content type that is not
  // multipart.
  for (auto type : {"application/json", "multipart/form-data", "multipart/form-data; boundary="}) {
    auto answer = call("POST", "/projects/p1/file-upload", "{}", {{"Content-Type", type}});
    EXPECT_EQ(answer.status, 400u) << type;
    EXPECT_EQ(answer.body, "Invalid `boundary` for `multipart/form-data` request");
  }
  // The body stops inside a part header, so reading the first field fails.
  auto cut = call("POST", "/projects/p1/file-upload", std::string("--") + kBoundary + "\r\nContent-Disp",
                  {{"X-Project-Dir-Name", "proj"}, {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  EXPECT_EQ(cut.status, 400u);
  EXPECT_TRUE(cut.body.starts_with("Failed to read multipart field: ")) << cut.body;
}

TEST_F(Upload, TextPartsAreDecodedInTheirCharset) {
  // The field is declared ISO-8859-1, and its byte 0xE9 is decoded into the UTF-8 name café.txt.
  auto answer = upload({file("x"), {"file_paths", "caf\xe9.txt", {}, "text/plain; charset=ISO-8859-1"}});
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(read("café.txt"), "x");
}

}  // namespace
