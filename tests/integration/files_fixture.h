/*
 * Starts the built agent in service mode over TLS against a MockDeployment, with the upload and
 * download fallback folders inside a TempDir, and wraps the upload, listing and download routes
 * for the tests. SetUp only makes the two folders and primes the mock. Each test then calls
 * start(), optionally with its own folder lines, before any request. TearDown stops the agent with
 * SIGTERM and expects exit 0, but only if start() ran. Every request carries a freshly minted
 * RS256 bearer token for `user`, which by default names no account, so the agent falls back to the
 * configured folders. chunk() fills the browser's dz* form fields for one chunk, and send_file()
 * cuts content into consecutive chunks and sends them.
 */
#pragma once
// The agent in service mode over TLS for the file-transfer tests, with `upload_dir` and
// `download_dir` in a temporary folder, and helpers that speak the browser's upload protocol.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/mock_deployment.h"
#include "support/multipart_body.h"
#include "support/temp_dir.h"
#include "support/token_minter.h"

namespace files_test {


namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::HttpAnswer;
using testsupport::MultipartBody;

// Reproducible content: the same seed always gives the same bytes, each byte being the low byte of
// one mt19937 output.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Lists the file names directly inside `folder`, hidden ones included. They are sorted so tests
// can compare them with a fixed list.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class AgentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "upload");
    fs::create_directories(dir.path() / "download");
    mock.answer_service_start();
  }
  // Tests that never reached start() have no agent to stop. Otherwise the agent must exit 0 on
  // SIGTERM.
  void TearDown() override {
    if (!agent) return;
    agent->send_signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0);
  }

  // `folders` replaces the two fallback folder lines of the configuration.
  void start(const std::string& folders = "") {
    port = testsupport::free_port();
    // The agent checks bearer tokens against the test public key, which matches the private key
    // bearer() signs with. The configuration marks the agent as registered against the mock, so it
    // starts straight in service mode and trusts the mock's CA through SSL_CERT_FILE.
    dir.write("jwt.pem", testsupport::TestKeys::rsa().public_pem);
    dir.write("config.yaml",
              "port: " + std::to_string(port) + "\nssl: true\ndebug: true\nserver_public_key: " +
                  dir / "cert.pem" + "\nserver_private_key: " + dir / "key.pem" +
                  "\njwt_public_key: " + dir / "jwt.pem" +
                  (folders.empty() ? "\nupload_dir: " + upload() + "\ndownload_dir: " + download()
                                   : "\n" + folders) +
                  "\nregistered: true\napi_host: localhost\napi_port: " +
                  std::to_string(mock.port()) + "\nagent_jwt_token: agent-token\nserver_id: srv-1\n");
    agent = std::make_unique<testsupport::AgentProcess>(
        DEZU_AGENT_BINARY, std::vector<std::string>{"--cfg", dir / "config.yaml"},
        dir.path().string(), std::vector<std::string>{"SSL_CERT_FILE=" + mock.ca_file()});
    // A failed ASSERT here ends only start(); the calling test goes on.
    ASSERT_TRUE(agent->wait_for_port(port)) << agent->out();
  }

  std::string upload() const { return dir / "upload"; }
  std::string download() const { return dir / "download"; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string bearer() const {
    return "Authorization: Bearer " +
           testsupport::mint_rs256({{"system_username", user}},
                                   testsupport::TestKeys::rsa().private_pem);
  }

  HttpAnswer post_form(const MultipartBody& form) {
    return testsupport::http_call({"POST", url("/upload"), {bearer(), form.content_type()},
                                   form.text(), "", 30000});
  }
  // One chunk of the browser's protocol.
  HttpAnswer chunk(const std::string& name, const std::string& bytes, std::int64_t index,
                   std::int64_t offset, std::int64_t total, std::int64_t count) {
    MultipartBody form;
    // dzuuid and dzchunksize are the same for every chunk; only the index, offset, total size and
    // count vary.
    form.field("dzuuid", "3f1c")
        .field("dzchunkindex", std::to_string(index))
        .field("dztotalfilesize", std::to_string(total))
        .field("dzchunksize", "1000")
        .field("dztotalchunkcount", std::to_string(count))
        .field("dzchunkbyteoffset", std::to_string(offset))
        .file("file", name, bytes);
    return post_form(form);
  }
  // Sends `content` in chunks of `size` bytes; the answers in order.
  std::vector<HttpAnswer> send_file(const std::string& name, const std::string& content,
                                    std::size_t size) {
    // Takes the ceiling of the content size over the chunk size, with a minimum of one. For
    // example, 2500 bytes in chunks of 1000 give 3 chunks at offsets 0, 1000 and 2000, the last
    // one 500 bytes long. Empty content still sends one empty chunk.
    const std::size_t count = std::max<std::size_t>(1, (content.size() + size - 1) / size);
    std::vector<HttpAnswer> answers;
    for (std::size_t i = 0; i < count; ++i)
      answers.push_back(chunk(name, content.substr(i * size, size), static_cast<std::int64_t>(i),
                              static_cast<std::int64_t>(i * size),
                              static_cast<std::int64_t>(content.size()),
                              static_cast<std::int64_t>(count)));
    return answers;
  }
  HttpAnswer get(const std::string& path) { return testsupport::http_get(url(path), {bearer()}); }
  Json listing(const std::string& query) {
    HttpAnswer answer = get("/api/downloads?" + query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    // Parsed without exceptions, so a body that is not JSON gives a discarded value instead of
    // throwing, once the two checks above have recorded the failure.
    return Json::parse(answer.body, nullptr, false);
  }
  bool logged(const std::string& text) const {
    return agent->out().find(text) != std::string::npos;
  }

  testsupport::MockDeployment mock;
  testsupport::TempDir dir;
  int port = 0;
  std::string user = "dznohome";  // no such account: the fallback folders serve
  std::unique_ptr<testsupport::AgentProcess> agent;
};

}  // namespace files_test
