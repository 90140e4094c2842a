/*
 * Tests the listing page's template rendering.
 */
#include "server/listing_page.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerListingPage, ValuesAreEscapedForWhereTheyStand) {
  const std::string page = server::render_template(
      "<h1>{{ directory }}</h1><script type=\"application/json\">{{listing|json}}</script>{{ none }}",
      {{"directory", "<b>&\"x'"}, {"listing", {{{"name", "</script><script>alert(1)</script>&"}}}}});
  EXPECT_EQ(page,
            "<h1>&lt;b&gt;&amp;&quot;x&#39;</h1><script type=\"application/json\">"
            "[{\"name\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u0026\"}]"
            "</script>");

  const std::string listing = server::render_listing_page("./", nlohmann::ordered_json::array());
  EXPECT_NE(listing.find("<title>Downloads: ./</title>"), std::string::npos);
  EXPECT_EQ(listing.find("{{"), std::string::npos);
}

}  // namespace
