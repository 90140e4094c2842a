/*
 * Tests how Router matches paths, handles methods and validates patterns. The fixture registers a
 * table whose handlers answer with their tag followed by every captured parameter as |key=value. A
 * response body therefore shows both which route ran and what it captured. Requests are built with
 * only method and path set, and failures come back as HttpError, whose status and headers are
 * checked.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace http {
namespace {

// The table a download area uses: a literal folder route next to a parameter route below it.
class HttpRouter : public ::testing::Test {
 protected:
  HttpRouter() {
    // tag returns a handler factory; each handler captures its own copy of name.
    auto tag = [](std::string name) {
      return [name](Request& r) {
        std::string text = name;
        for (const auto& [key, value] : r.params) text += "|" + key + "=" + value;
        return Response::text(text);
      };
    };
    router_.add("/", {"GET"}, tag("root"));
    // A path that is only the folder must reach this literal route, while any longer path under it
    // reaches the parameter route below.
    router_.add("/Downloads/Downloads/", {"GET"}, tag("folder"));
    router_.add("/Downloads/Downloads/<path:relpath>", {"GET", "DELETE"}, tag("file"));
    router_.add("/upload", {"POST", "PUT"}, tag("upload"));
    // The same path is registered twice with different methods. dispatch picks by method, and the
    // Allow list joins both routes' methods.
    router_.add("/upload", {"GET"}, tag("upload-form"));
    router_.add("/cors", {"GET", "OPTIONS"}, tag("cors"));
  }

  Request request(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
  }

  Router router_;
};

TEST_F(HttpRouter, DispatchesByPathAndMethod) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // HEAD is served by a route that lists GET, even though HEAD itself is never registered.
  const Case cases[] = {
      {"GET", "/", "root"},
      {"GET", "/Downloads/Downloads/", "folder"},
      {"GET", "/Downloads/Downloads/a.txt", "file|relpath=a.txt"},
      {"GET", "/Downloads/Downloads/sub/dir/b c.txt", "file|relpath=sub/dir/b c.txt"},
      {"DELETE", "/Downloads/Downloads/x", "file|relpath=x"},
      {"HEAD", "/Downloads/Downloads/x", "file|relpath=x"},
      {"PUT", "/upload", "upload"},
      {"GET", "/upload", "upload-form"},
      {"OPTIONS", "/cors", "cors"},  // a route listing OPTIONS handles it itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request r = request(c.method, c.path);
    EXPECT_EQ(router_.dispatch(r).body, c.body);
  }
}

TEST_F(HttpRouter, UnknownPathsAre404) {
  // Exact literal matching, and a parameter needs a non-empty rest.
  for (const char* path : {"/nope", "/Downloads/Downloads", "/Downloads/Download", "//", "/upload/",
                           "/Downloads/DownloadsX/a"}) {
    // Neither a missing trailing slash nor an extra one is tolerated, as /Downloads/Downloads and
    // /upload/ show.
    SCOPED_TRACE(path);
    Request r = request("GET", path);
    try {
      router_.dispatch(r);
      ADD_FAILURE() << "dispatched";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 404);
    }
  }
}

TEST_F(HttpRouter, OtherMethodIs405WithAllow) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // Allow lists the registered methods in the order they were added, across every route on the
  // path, then HEAD and OPTIONS.
  const Case cases[] = {
      {"POST", "/", "GET, HEAD, OPTIONS"},
      {"POST", "/Downloads/Downloads/a", "GET, DELETE, HEAD, OPTIONS"},
      {"DELETE", "/upload", "POST, PUT, GET, HEAD, OPTIONS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request r = request(c.method, c.path);
    try {
      router_.dispatch(r);
      ADD_FAILURE() << "dispatched";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 405);
      ASSERT_EQ(e.headers().size(), 1u);
      EXPECT_EQ(e.headers()[0].name, "Allow");
      EXPECT_EQ(e.headers()[0].value, c.allow);
    }
  }
}

TEST_F(HttpRouter, OptionsIsAnsweredForRoutesThatDoNotListIt) {
  Request r = request("OPTIONS", "/upload");
  Response response = router_.dispatch(r);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  // The automatic OPTIONS answer carries only the Allow header and has an empty body.
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].value, "POST, PUT, GET, HEAD, OPTIONS");
}

TEST(HttpRouterPatterns, MalformedPatternsAreRejected) {
  Router router;
  auto handler = [](Request&) { return Response::text(""); };
  // An empty parameter name, a converter other than path, anything after a path parameter, and an
  // unclosed bracket are each refused when the route is added.
  for (const char* pattern : {"/a/<path:>", "/a/<int:x>", "/a/<path:x>/b", "/a/<path:x"}) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(router.add(pattern, {"GET"}, handler), std::invalid_argument);
  }
}

}  // namespace
}  // namespace http
