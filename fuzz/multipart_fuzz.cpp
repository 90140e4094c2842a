// Feeds arbitrary bytes to the streaming multipart parser, split into pieces whose size the
// first byte chooses, with the boundary "XyZ". A MultipartError is the only acceptable failure;
// anything else escaping, a crash, or a broken invariant below aborts. Whatever the split, the
// parts seen must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

// Records the parts and checks that the callbacks come in their order.
class Checker final : public http::PartSink {
 public:
  void on_part(const http::PartHeader& header) override {
    if (open_) std::abort();
    open_ = true;
    seen_ += "[" + header.name + "|" + header.filename.value_or("-") + "]";
  }
  void on_data(const char* data, std::size_t size) override {
    if (!open_ || size == 0) std::abort();
    seen_.append(data, size);
  }
  void on_part_end() override {
    if (!open_) std::abort();
    open_ = false;
    seen_ += "<end>";
  }
  const std::string& seen() const { return seen_; }

 private:
  bool open_ = false;
  std::string seen_;
};

// What the parser made of `body` in pieces of `piece` bytes; "error" when it refused it.
std::string run(std::string_view body, std::size_t piece) {
  Checker checker;
  try {
    http::MultipartParser parser("XyZ", checker, {.max_header_bytes = 512, .max_parts = 64});
    for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(body.substr(at, piece));
    parser.finish();
  } catch (const http::MultipartError&) {
    return "error";
  }
  return checker.seen();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = run(body, body.size() + 1);
  if (run(body, piece) != whole) std::abort();
  http::header_parameters(body);
  return 0;
}
