/*
 * Renders an HTML page from a template by replacing each {{ name }} or {{ name|json }} placeholder
 * with a value from a map. render_template scans the text left to right. It copies the text up to
 * each placeholder, looks up the trimmed name and appends the value, escaped either as HTML text
 * or as JSON that is safe inside a script element. render_listing_page feeds it the compiled-in
 * listing template with the `directory` and `listing` values.
 */
#include "server/listing_page.h"

#include "util/value_text.h"

namespace server {
namespace {

// Replaces the five characters that can end a tag or a quoted attribute. Every other byte,
// including the bytes of multi-byte UTF-8, is copied unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// JSON text that cannot end a <script> element or open a comment in it: the three characters
// only ever occur inside JSON strings, where \u escapes mean the same.
std::string script_json(const nlohmann::ordered_json& value) {
  const std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string render_template(std::string_view text,
                            const std::map<std::string, nlohmann::ordered_json>& values) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t open = text.find("{{");
    // A {{ with no later }} is not a placeholder, so the rest of the text from that {{ on is
    // copied literally. For example, "a {{ b" comes back unchanged.
    const std::size_t close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, open));
    // Only spaces are trimmed. "{{ directory }}" and "{{directory}}" name the same value, but a
    // tab stays part of the name, so the lookup misses and nothing is inserted.
    std::string_view name = trim(text.substr(open + 2, close - open - 2));
    bool json = false;
    if (name.ends_with("|json")) {
      json = true;
      name = trim(name.substr(0, name.size() - 5));
    }
    const auto it = values.find(std::string(name));
    if (it != values.end())
      out += json ? script_json(it->second) : html_escape(util::value_text(it->second));
    // Scanning resumes after the }}. Inserted values go to `out`, never back into `text`, so a
    // value that itself contains {{ is not expanded.
    text.remove_prefix(close + 2);
  }
}

std::string render_listing_page(const std::string& directory,
                                const nlohmann::ordered_json& listing) {
  return render_template(kListingTemplate, {{"directory", directory}, {"listing", listing}});
}

}  // namespace server
