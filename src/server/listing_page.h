#pragma once
// The HTML listing of a folder, rendered from the template listing.html (compiled into the
// program) with the values `directory` and `listing`.
//
// The template's placeholders: {{ name }} is the value as HTML-escaped text; {{ name|json }} is
// the value as JSON that may stand inside a <script> element ('<', '>' and '&' escaped).
// Names come from users, so nothing is ever inserted unescaped.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace server {

extern const std::string_view kListingTemplate;

// Renders `text` with `values`. An unknown name renders as nothing.
std::string render_template(std::string_view text,
                            const std::map<std::string, nlohmann::ordered_json>& values);

std::string render_listing_page(const std::string& directory,
                                const nlohmann::ordered_json& listing);

}  // namespace server
