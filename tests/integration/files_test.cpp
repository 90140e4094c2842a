// File transfer against the built agent over real TLS with real files: chunked uploads, the
// listing routes and downloads, in the configured fallback folders (callers without a home) and,
// as root, in a real user's Downloads folder with that user's rights.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>

#include "integration/files_fixture.h"
#include "support/test_user.h"

namespace {

using namespace files_test;

// 2500 bytes sent in three chunks must reassemble byte for byte, and every chunk is answered the
// same way. Because dznohome has no account, the agent cannot act as that user and writes into the
// configured fallback folder as itself.
TEST_F(AgentFiles, ThreeChunksAreAssembledByteExact) {
  start();
  const std::string content = random_bytes(2500, 1);
  for (const HttpAnswer& answer : send_file("report.pdf", content, 1000)) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "uploaded Chunk");
    EXPECT_EQ(answer.headers.at("content-type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(testsupport::read_file(upload() + "/report.pdf"), content);
  EXPECT_EQ(names_in(upload()), std::vector<std::string>{"report.pdf"});  // the temporary file is gone
  // The fallback folder is the service's: written with its rights.
  struct stat st {};
  // Owned by the effective user running the test, who also runs the agent.
  ASSERT_EQ(::stat((upload() + "/report.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  EXPECT_TRUE(logged("INFO - Upload request from user (dznohome) for file(s) (report.pdf)"));
  EXPECT_TRUE(logged("WARNING - Failed to impersonate user (dznohome) attempting to process upload "
                     "with service permissions."));
  EXPECT_TRUE(logged("DEBUG - User (dznohome) upload directory is empty/None, fallback to default: " +
                     upload()));
  EXPECT_TRUE(logged("DEBUG - Chunk 2 of 3 for file report.pdf complete"));
  EXPECT_TRUE(logged("INFO - File (report.pdf) has been uploaded successfully to (" + upload() +
                     "/report.pdf) for user (dznohome)"));

  // A second upload under the same name is refused at its first chunk and writes nothing.
  HttpAnswer again = chunk("report.pdf", "other", 0, 0, 5, 1);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "File already exists");
  EXPECT_EQ(testsupport::read_file(upload() + "/report.pdf"), content);
}

// Chunk 1 is sent twice, so 4000 bytes arrive for a declared 3000. At the last chunk the size
// check fails and the temporary file is deleted, while a file of the final name placed meanwhile
// is left untouched.
TEST_F(AgentFiles, ARepeatedChunkEndsInSizeMismatchAndNothingInTheFolderIsLost) {
  start();
  const std::string content = random_bytes(3000, 2);
  EXPECT_EQ(chunk("a.bin", content.substr(0, 1000), 0, 0, 3000, 3).status, 200);
  EXPECT_EQ(chunk("a.bin", content.substr(1000, 1000), 1, 1000, 3000, 3).status, 200);
  EXPECT_EQ(chunk("a.bin", content.substr(1000, 1000), 1, 1000, 3000, 3).status, 200);  // again
  // A file of that name turns up while the chunks arrive: it must survive the failed upload.
  dir.write("upload/a.bin", "theirs");
  HttpAnswer last = chunk("a.bin", content.substr(2000), 2, 2000, 3000, 3);
  EXPECT_EQ(last.status, 500);
  EXPECT_EQ(last.body, "Size mismatch");
  // The hidden temporary file, named "." + name + ".uploading", is removed after the mismatch.
  EXPECT_FALSE(fs::exists(upload() + "/.a.bin.uploading"));
  EXPECT_EQ(testsupport::read_file(upload() + "/a.bin"), "theirs");
  EXPECT_TRUE(logged("ERROR - File a.bin was completed, but has a size mismatch. Was 4000 but "
                     "expected 3000 (computed=3000)"));
  EXPECT_TRUE(logged("INFO - Incomplete file a.bin has been deleted"));

  // A complete upload whose destination appeared meanwhile is not renamed over it.
  EXPECT_EQ(chunk("b.bin", "12", 0, 0, 4, 2).status, 200);
  dir.write("upload/b.bin", "theirs");
  // The last chunk completes b.bin's 4 bytes, but the final rename does not replace an existing
  // destination. The chunk is answered 500, and the log names both the temporary and the final
  // path.
  HttpAnswer finish = chunk("b.bin", "34", 1, 2, 4, 2);
  EXPECT_EQ(finish.status, 500);
  EXPECT_EQ(finish.body, "Failed to finalize upload");
  EXPECT_EQ(testsupport::read_file(upload() + "/b.bin"), "theirs");
  EXPECT_TRUE(logged("ERROR - Failed to finalize upload for (b.bin). temp=" + upload() +
                     "/.b.bin.uploading final=" + upload() + "/b.bin. Error: "));
}

// Two of three chunks of a 3000-byte file arrive, then a 1500-byte file of the same name is sent
// from chunk 0 in two chunks of 1000 and 500 bytes. Chunk 0 deletes the unfinished file, so the
// stored file holds exactly the fresh bytes.
TEST_F(AgentFiles, ChunkZeroRestartsABrokenUpload) {
  start();
  const std::string stale = random_bytes(2000, 3);
  EXPECT_EQ(chunk("c.bin", stale.substr(0, 1000), 0, 0, 3000, 3).status, 200);
  EXPECT_EQ(chunk("c.bin", stale.substr(1000), 1, 1000, 3000, 3).status, 200);
  // The browser gave up; the same name is uploaded afresh.
  const std::string fresh = random_bytes(1500, 4);
  for (const HttpAnswer& answer : send_file("c.bin", fresh, 1000)) EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(testsupport::read_file(upload() + "/c.bin"), fresh);
  EXPECT_TRUE(logged("INFO - Incomplete file c.bin has been deleted"));
}

// Each case pairs a sent name with what is stored for it. Slashes, backslashes, ':', '|', '?', '*'
// and control characters are dropped and trailing spaces trimmed, while leading spaces and
// non-ASCII letters are kept. A name that ends up empty, "." or ".." is refused.
TEST_F(AgentFiles, UploadedNamesAreMadeSafe) {
  start();
  // Taken before any upload, so the end of the test can show that names like "../../x.txt" wrote
  // nothing into the parent folder.
  const std::vector<std::string> before_parent = names_in(dir.path());
  struct Case {
    std::string sent;
    std::string stored;  // empty: refused as "File already exists"
  } cases[] = {
      {"../../x.txt", "....x.txt"},
      {"/etc/cron.d/job", "etccron.djob"},
      {"a\\b:c|d?.txt", "abcd.txt"},
      {"tab\tbell\x07nul.txt", "tabbellnul.txt"},
      {"Résumé final ünï .txt  ", "Résumé final ünï .txt"},
      {"  lead.txt", "  lead.txt"},
      {"数据_v2-١٢.csv", "数据_v2-١٢.csv"},
      {"...", "..."},
      {".", ""},
      {"..", ""},
      {"***", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    // Each name is sent as one complete 4-byte chunk.
    HttpAnswer answer = chunk(c.sent, "data", 0, 0, 4, 1);
    if (c.stored.empty()) {
      EXPECT_EQ(answer.status, 400) << c.sent;
      EXPECT_EQ(answer.body, "File already exists") << c.sent;
    } else {
      EXPECT_EQ(answer.body, "uploaded Chunk") << c.sent;
      EXPECT_EQ(testsupport::read_file(upload() + "/" + c.stored), "data") << c.sent;
    }
  }
  // Nothing landed beside the folder.
  EXPECT_EQ(names_in(dir.path()), before_parent);
  // The 13 names minus the 5 refused ones (".", "..", "***", "" and "   ") leave 8 files.
  EXPECT_EQ(names_in(upload()).size(), 8u);
}

// Each form lacks or spoils one field the upload route needs, and each refusal has its own status
// and text.
TEST_F(AgentFiles, EveryRefusalAnswersItsOwnText) {
  start();
  // Gives valid index, total, count and offset fields but no file part; the first two cases add a
  // part under the wrong name or of the wrong kind.
  auto base = [] {
    MultipartBody form;
    form.field("dzchunkindex", "0").field("dztotalfilesize", "4").field("dztotalchunkcount", "1")
        .field("dzchunkbyteoffset", "0");
    return form;
  };
  struct Case {
    const char* what;
    MultipartBody form;
    long status;
    std::string body;  // the whole answer, or a part of the JSON error text
  };
  MultipartBody no_file = base();
  no_file.file("other", "x.txt", "data");
  MultipartBody text_file = base();
  text_file.field("file", "not a file part");
  MultipartBody bad_index = MultipartBody().field("dzchunkindex", "one").file("file", "x.txt", "d");
  MultipartBody no_index = MultipartBody().field("dzchunkbyteoffset", "0").file("file", "x.txt", "d");
  MultipartBody negative_index = MultipartBody().field("dzchunkindex", "-1").file("file", "x.txt", "d");
  MultipartBody bad_offset = MultipartBody()
                                 .field("dzchunkindex", "0")
                                 .field("dztotalfilesize", "4")
                                 .field("dzchunkbyteoffset", "0x10")
                                 .file("file", "x.txt", "data");
  MultipartBody no_total = MultipartBody().field("dzchunkindex", "0").file("file", "x.txt", "data");
  MultipartBody bad_total = MultipartBody()
                                .field("dzchunkindex", "0")
                                .field("dztotalfilesize", "four")
                                .file("file", "x.txt", "data");
  MultipartBody no_count = MultipartBody()
                               .field("dzchunkindex", "0")
                               .field("dztotalfilesize", "4")
                               .field("dzchunkbyteoffset", "0")
                               .file("file", "y.txt", "data");
  Case cases[] = {
      {"no file part", no_file, 400, "No file part in the request"},
      {"file as a text field", text_file, 400, "No file part in the request"},
      {"bad chunk index", bad_index, 400, "Invalid chunk index"},
      {"missing chunk index", no_index, 400, "Invalid chunk index"},
      {"negative chunk index", negative_index, 400, "Invalid chunk index"},
      {"bad byte offset", bad_offset, 400, "Invalid chunk byte offset"},
      {"missing total size", no_total, 400, "The form has no field 'dztotalfilesize'."},
      {"total size not a number", bad_total, 500, "dztotalfilesize: 'four' is not an integer"},
      {"missing chunk count", no_count, 400, "The form has no field 'dztotalchunkcount'."},
  };
  for (Case& c : cases) {
    HttpAnswer answer = post_form(c.form);
    EXPECT_EQ(answer.status, c.status) << c.what;
    // Errors answered as JSON are matched by a substring of their "error" text; plain answers must
    // match whole.
    if (answer.headers["content-type"] == "application/json") {
      EXPECT_NE(Json::parse(answer.body)["error"].get<std::string>().find(c.body), std::string::npos)
          << c.what << ": " << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.body) << c.what;
    }
  }
  EXPECT_TRUE(logged("ERROR - Upload failed for user (dznohome): missing 'file' in request.files. "
                     "Keys: ['other']"));
  EXPECT_TRUE(logged("ERROR - Upload failed for user (dznohome), file (x.txt): invalid "
                     "'dzchunkindex' -> one. Error: "));
  EXPECT_TRUE(logged("ERROR - Upload failed for user (dznohome), file (x.txt): invalid "
                     "'dzchunkbyteoffset' -> 0x10. Error: "));
  // Only the chunk with no count was written (a failure after the write keeps the chunk).
  EXPECT_EQ(names_in(upload()), std::vector<std::string>{".y.txt.uploading"});

  // A write that fails: the temporary file's name is taken by a folder.
  fs::create_directories(upload() + "/.w.txt.uploading");
  // Chunk index 1 of 2, at offset 4 of an 8-byte file. The 4-byte write fails because the
  // temporary path is a folder, which the log shows as file_exists=True next to the chunk's
  // numbers.
  HttpAnswer failed = chunk("w.txt", "data", 1, 4, 8, 2);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Couldn't write the file to disk");
  EXPECT_TRUE(logged("ERROR - Could not write to file: user=dznohome filename=w.txt save_path=" +
                     upload() + "/.w.txt.uploading upload_dir=" + upload() +
                     " chunk_index=1 total_chunks=2 byte_offset=4 chunk_size=4 total_size=8 "
                     "dir_exists=True file_exists=True dir_writable=True error="));
}

// Bodies the multipart parser must refuse with 400 and a readable message: a content type without
// a boundary, a body cut 10 bytes short, text with no delimiter, a part header with a
// 100000-character name, and a part with no field name.
TEST_F(AgentFiles, MalformedBodiesAnswer400WithAClearText) {
  start();
  const MultipartBody form = MultipartBody().field("dzchunkindex", "0").file("file", "m.txt", "data");
  const std::string good = form.text();
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    std::string error;
  } cases[] = {
      {"no boundary", "multipart/form-data", good, "The multipart form has no boundary."},
      {"truncated", MultipartBody::kContentType, good.substr(0, good.size() - 10),
       "ended before its closing boundary"},
      {"no delimiter at all", MultipartBody::kContentType, "just some text",
       "ended before its closing boundary"},
      {"huge part headers", MultipartBody::kContentType,
       "--" + std::string(MultipartBody::kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
           std::string(100000, 'a') + "\"\r\n\r\nx\r\n--" + MultipartBody::kBoundary + "--\r\n",
       "The header of a multipart part is too large."},
      {"part without a name", MultipartBody::kContentType,
       "--" + std::string(MultipartBody::kBoundary) + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" +
           MultipartBody::kBoundary + "--\r\n",
       "A multipart part has no field name."},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = testsupport::http_call(
        {"POST", url("/upload"), {bearer(), "Content-Type: " + c.content_type}, c.body, "", 10000});
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_NE(answer.body.find(c.error), std::string::npos) << c.what << ": " << answer.body;
  }
  // A request declared larger than a chunk may be is refused before its body is read.
  HttpAnswer huge = testsupport::http_call({"POST", url("/upload"),
                                            {bearer(), form.content_type(), "Content-Length: 300000000"},
                                            good, "", 10000});
  // Refused with 413 on the declared Content-Length of 300000000 alone, although the body actually
  // sent is the small valid form; no file is written.
  EXPECT_EQ(huge.status, 413);
  EXPECT_TRUE(names_in(upload()).empty());
  // The agent is still there.
  EXPECT_EQ(testsupport::http_get(url("/__ping")).body, "ok");
}

// An upload_dir that does not exist: the chunk is answered 500, and the log carries the agent's
// checks of that path.
TEST_F(AgentFiles, NoUsableFolderAtAll) {
  start("upload_dir: " + dir / "missing" + "\ndownload_dir: " + download());
  HttpAnswer answer = chunk("x.txt", "data", 0, 0, 4, 1);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Invalid upload directory path");
  EXPECT_TRUE(logged("ERROR - Invalid upload directory (" + dir / "missing" +
                     "). py_isdir=False win_exists=False win_is_dir=False win_err=None attrs=None"));
}

TEST_F(AgentFiles, NoConfiguredFolder) {
  // Quoted empty text in YAML configures the upload folder as empty, which the log reports as
  // "(empty)".
  start("upload_dir: ''\ndownload_dir: " + download());
  HttpAnswer answer = chunk("x.txt", "data", 0, 0, 4, 1);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Invalid upload directory path");
  EXPECT_TRUE(logged("ERROR - Invalid upload directory (empty)"));
}

// A small file system of its own, so that free space is known to the byte.
class AgentFilesRootSpace : public AgentFiles {
 protected:
  // The base SetUp runs first so the folders and the mock are ready, then a 1 MiB tmpfs is mounted
  // on small/. `mounted` lets TearDown unmount only what was mounted, after the base TearDown has
  // stopped the agent.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    AgentFiles::SetUp();
    small = dir / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted = true;
  }
  void TearDown() override {
    AgentFiles::TearDown();
    if (mounted) ::umount2(small.c_str(), MNT_DETACH);
  }
  std::string small;
  bool mounted = false;
};

TEST_F(AgentFilesRootSpace, ExactlyEnoughSpaceIsAcceptedOneByteMoreIsNot) {
  start("upload_dir: " + small + "\ndownload_dir: " + download());
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(small.c_str(), &vfs), 0);
  // Bytes available to unprivileged writers: the fragment size times the available blocks, as
  // statvfs reports them.
  const auto free = static_cast<std::int64_t>(vfs.f_frsize * vfs.f_bavail);
  // A total one byte above the free space is refused at chunk 0 before anything is written. A
  // count of 2 keeps this one-byte chunk from being the last one.
  HttpAnswer over = chunk("big.bin", "x", 0, 0, free + 1, 2);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "No Space available");
  EXPECT_TRUE(names_in(small).empty());
  // A total of exactly the free space passes the check, and the first byte is written.
  HttpAnswer exact = chunk("big.bin", "x", 0, 0, free, 2);
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, "uploaded Chunk");
}

// Checks the listing fields for a file, a folder and a dangling link, and which names are hidden:
// ".profile" shows only with show_hidden=1, and "$RECYCLE.BIN" never shows.
TEST_F(AgentFiles, ListsWithEveryFieldHidingWhatIsHidden) {
  start();
  const std::string d = download();
  dir.write("download/a.txt", "hello");
  ::chmod((d + "/a.txt").c_str(), 04644);  // set-user-ID never shows in perms
  fs::create_directories(d + "/sub/deeper");
  ::chmod((d + "/sub").c_str(), 02755);
  dir.write("download/sub/inner.txt", "inner");
  dir.write("download/.profile", "hidden");
  fs::create_directories(d + "/$RECYCLE.BIN");
  fs::create_symlink(d + "/nowhere", d + "/dangling");

  // An empty path lists the top of the download folder.
  Json top = listing("path=");
  ASSERT_TRUE(top.contains("files"));
  std::map<std::string, Json> by_name;
  for (const Json& entry : top["files"]) by_name[entry["name"]] = entry;
  // Three names, because ".profile" and "$RECYCLE.BIN" are hidden by default.
  EXPECT_EQ(by_name.size(), 3u) << top.dump();
  ASSERT_TRUE(by_name.count("a.txt") && by_name.count("sub") && by_name.count("dangling"));

  struct stat st {};
  ::stat((d + "/a.txt").c_str(), &st);
  const Json& file = by_name["a.txt"];
  EXPECT_EQ(file["type"], "file");
  EXPECT_EQ(file["filename"], "a.txt");
  EXPECT_EQ(file["is_dir"], false);
  EXPECT_EQ(file["size"], 5);
  // perms holds the octal permission bits without the special bits, so mode 04644 lists as "644"
  // and 02755 as "755".
  EXPECT_EQ(file["perms"], "644");
  EXPECT_EQ(file["owner"], st.st_uid);
  EXPECT_EQ(file["group"], st.st_gid);
  // Timestamps are seconds with a fraction, and date_created is compared with the status-change
  // time st_ctim.
  EXPECT_NEAR(file["date_modified"].get<double>(),
              static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9, 1e-6);
  EXPECT_NEAR(file["date_created"].get<double>(),
              static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9, 1e-6);
  EXPECT_EQ(by_name["sub"]["type"], "dir");
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  EXPECT_EQ(by_name["sub"]["perms"], "755");
  // A status that cannot be read: size 0 and nulls.
  const Json& broken = by_name["dangling"];
  EXPECT_EQ(broken["size"], 0);
  for (const char* key : {"date_created", "date_modified", "group", "owner", "perms"})
    EXPECT_TRUE(broken[key].is_null()) << key;

  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    const Json files = listing(query)["files"];
    for (const Json& entry : files) out.push_back(entry["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("path=&show_hidden=1"),
            (std::vector<std::string>{".profile", "a.txt", "dangling", "sub"}));
  // Only "1" turns hidden names on; "true", "yes", "2" and an empty value all leave three names.
  for (const char* not_one : {"true", "yes", "2", ""})
    EXPECT_EQ(names(std::string("path=&show_hidden=") + not_one).size(), 3u) << not_one;
  EXPECT_EQ(names("path=sub"), (std::vector<std::string>{"deeper", "inner.txt"}));
  // The listed path is logged relative to the folder, with a leading "./".
  EXPECT_TRUE(logged("INFO - User (dznohome) requested a directory listing of (./sub)."));

  // No path parameter: a failure of the request.
  EXPECT_EQ(get("/api/downloads").status, 500);
  // A file is no listing.
  EXPECT_EQ(get("/api/downloads?path=a.txt").status, 500);
  // OPTIONS with a token answers "ok"; without one the token check refuses it.
  HttpAnswer options = testsupport::http_call({"OPTIONS", url("/api/downloads"), {bearer()}, std::nullopt, "", 10000});
  EXPECT_EQ(options.body, "ok");
  EXPECT_EQ(testsupport::http_call({"OPTIONS", url("/upload"), {}, std::nullopt, "", 10000}).status, 401);
}

// Downloads under /Downloads/Downloads/ are read from the download folder. A 300000-byte PDF comes
// back unchanged, typed by its extension and marked inline under its own name.
TEST_F(AgentFiles, DownloadsAreSentInlineUnderTheirName) {
  start();
  const std::string content = random_bytes(300000, 5);
  dir.write("download/sub/report.pdf", content);
  HttpAnswer answer = get("/Downloads/Downloads/sub/report.pdf");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, content);
  EXPECT_EQ(answer.headers["content-type"], "application/pdf");
  EXPECT_EQ(answer.headers["content-disposition"], "inline; filename=\"report.pdf\"");
  EXPECT_TRUE(logged("INFO - User (dznohome) downloaded file (sub/report.pdf) from directory (" +
                     download() + ")."));

  // Percent-encoded names reach the file too.
  dir.write("download/my notes.txt", "n");
  // "%20" is decoded to a space before the name is looked up.
  EXPECT_EQ(get("/Downloads/Downloads/my%20notes.txt").body, "n");

  HttpAnswer missing = get("/Downloads/Downloads/sub/gone.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["content-type"], "application/json");
  // A missing file answers 404 with a JSON body whose error text contains "404 Not Found", and the
  // full path is logged.
  EXPECT_NE(Json::parse(missing.body)["error"].get<std::string>().find("404 Not Found"), std::string::npos);
  EXPECT_TRUE(logged("ERROR - Requested file not found for user (dznohome): " + download() +
                     "/sub/gone.txt"));

  // A FIFO would hold the thread for ever; only regular files are sent.
  ASSERT_EQ(::mkfifo((download() + "/pipe").c_str(), 0644), 0);
  EXPECT_EQ(get("/Downloads/Downloads/pipe").status, 404);

  // The page of a folder.
  HttpAnswer page = get("/Downloads/Downloads/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  // The folder page embeds its entries as JSON, so the decoded name appears in it.
  EXPECT_NE(page.body.find("\"name\":\"my notes.txt\""), std::string::npos) << page.body;
}

// Every path that would leave the download folder answers 404 without the outside content. This
// covers ".." steps, plain or percent-encoded, absolute paths, an encoded NUL, and links inside
// the folder that point to a file, a folder or "/" outside it.
TEST_F(AgentFiles, NoPathLeadsOutOfTheFolder) {
  start();
  dir.write("secret.txt", "outside");
  dir.write("download/inside.txt", "inside");
  fs::create_symlink(dir / "secret.txt", download() + "/link_out");
  fs::create_symlink(dir.path(), download() + "/dir_out");
  fs::create_symlink("/", download() + "/root");
  const char* paths[] = {
      "../secret.txt",
      "sub/../../secret.txt",
      "%2e%2e/secret.txt",
      "..%2fsecret.txt",
      "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "/etc/passwd",
      "//etc/passwd",
      "inside.txt%00.png",
      "link_out",
      "dir_out/secret.txt",
      "dir_out",
      "root/etc/passwd",
      "..",
  };
  for (const char* path : paths) {
    HttpAnswer answer = get(std::string("/Downloads/Downloads/") + path);
    EXPECT_EQ(answer.status, 404) << path << ": " << answer.body.substr(0, 200);
    EXPECT_EQ(answer.body.find("outside"), std::string::npos) << path;
  }
  // The listing route refuses the same kinds of paths with 404.
  for (const char* path : {"..", "../", "dir_out", "..%2F..%2Fetc"}) {
    EXPECT_EQ(get(std::string("/api/downloads?path=") + path).status, 404) << path;
  }
  // Both a ".." path and a link that points out are logged as traversal, with the path as it was
  // sent.
  EXPECT_TRUE(logged("ERROR - A traversal path was used: ../secret.txt"));
  EXPECT_TRUE(logged("ERROR - A traversal path was used: link_out"));
  // The folder itself still serves.
  EXPECT_EQ(get("/Downloads/Downloads/inside.txt").body, "inside");
}

// A real account: its uploads are its own, and links it plants reach no further than it could.
class AgentFilesRoot : public AgentFiles {
 protected:
  // Skipped unless the test runs as root. The account's name becomes `user`, so bearer() mints
  // tokens for it and uploads go to its ~/Downloads. vault has mode 0700 under a 0755 TempDir, so
  // only root can read secret.txt.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    AgentFiles::SetUp();
    account = std::make_unique<testsupport::TestUser>();
    user = account->name();
    downloads = account->home() + "/Downloads";
    // A folder only root may enter, with a file in it.
    vault = dir / "vault";
    fs::create_directories(vault);
    ::chmod(vault.c_str(), 0700);
    dir.write("vault/secret.txt", "root only");
    ::chmod(dir.path().c_str(), 0755);  // the vault's parent may be crossed; the vault not
  }
  // Replaces Downloads with a link, as the user could.
  void plant_downloads_link(const std::string& target) {
    // The link is handed to the account with lchown, so it is the user's own link and not one that
    // root made.
    fs::remove_all(downloads);
    fs::create_symlink(target, downloads);
    ASSERT_EQ(::lchown(downloads.c_str(), account->info().uid, account->info().gid), 0);
  }

  std::unique_ptr<testsupport::TestUser> account;
  std::string downloads, vault;
};

// With a real account the agent acts as that user. Chunks land in ~/Downloads owned by the user's
// uid and gid, the log shows the impersonation, and the fallback upload folder stays empty.
TEST_F(AgentFilesRoot, UploadsBelongToTheUserAndStayInTheirDownloads) {
  start();
  const std::string content = random_bytes(2500, 6);
  for (const HttpAnswer& answer : send_file("mine.bin", content, 1000))
    EXPECT_EQ(answer.status, 200) << answer.body;
  struct stat st {};
  ASSERT_EQ(::stat((downloads + "/mine.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account->info().uid);
  EXPECT_EQ(st.st_gid, account->info().gid);
  EXPECT_EQ(testsupport::read_file(downloads + "/mine.bin"), content);
  EXPECT_TRUE(logged("Impersonated=True effective_user=" + user + " resolved_upload_dir='" +
                     downloads + "'"));
  EXPECT_FALSE(logged("Failed to impersonate user"));

  Json files = listing("path=")["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["owner"], account->info().uid);
  EXPECT_EQ(get("/Downloads/Downloads/mine.bin").body, content);
  EXPECT_TRUE(names_in(upload()).empty());
}

// Downloads is replaced by a link, first to the root-only vault and then to "/". Acting as the
// user, the agent can write nothing there and read nothing from it: the upload is answered 500 and
// the read 404.
TEST_F(AgentFilesRoot, ALinkedDownloadsFolderGivesNoRootWriteAndNoRootRead) {
  for (const std::string& target : {vault, std::string("/")}) {
    SCOPED_TRACE(target);
    // Each round starts its own agent, with a new port and a rewritten configuration.
    start();
    plant_downloads_link(target);
    HttpAnswer upload_answer = chunk("planted.txt", "data", 0, 0, 4, 1);
    EXPECT_EQ(upload_answer.status, 500);
    EXPECT_EQ(upload_answer.body, "Couldn't write the file to disk");
    EXPECT_FALSE(fs::exists(target + "/planted.txt"));
    EXPECT_FALSE(fs::exists(target + "/.planted.txt.uploading"));

    const std::string secret = target == "/" ? "etc/shadow" : "secret.txt";
    HttpAnswer read = get("/Downloads/Downloads/" + secret);
    EXPECT_EQ(read.status, 404);
    EXPECT_EQ(read.body.find("root only"), std::string::npos);
    EXPECT_EQ(read.body.find("root:"), std::string::npos);
    EXPECT_TRUE(logged("ERROR - Permission denied opening file for user (" + user + "): "));
    if (target == vault) {
      EXPECT_TRUE(listing("path=")["files"].empty());
    }

    // Stopped and reset here so the next round starts afresh, and so TearDown, which returns when
    // there is no agent, does not stop it a second time.
    agent->send_signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0);
    agent.reset();
  }
}

// Removing the home leaves no Downloads to resolve, so the chunk goes to the fallback folder. The
// file is owned by uid 0 because the agent runs as root here.
TEST_F(AgentFilesRoot, AFallbackFolderIsUsedWithTheServiceRights) {
  start();
  // No home to resolve Downloads in: the service's fallback folder, written as the service.
  fs::remove_all(account->home());
  EXPECT_EQ(chunk("svc.txt", "data", 0, 0, 4, 1).status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((upload() + "/svc.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
