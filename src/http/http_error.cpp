/*
 * Maps HTTP status codes to reason phrases and to a default one-sentence explanation, and builds
 * HttpError from them. reason_phrase covers a fixed set of codes and gives "Unknown" for the rest.
 * default_description has its own, smaller set and falls back to the reason phrase. The HttpError
 * constructors format what() from status, phrase and description, and add_header collects extra
 * headers for the error handler to send.
 */
#include "http/http_error.h"

#include <fmt/format.h>

#include <utility>

namespace http {

// Returns views of string literals, so the result never dangles and may be kept.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    // Any code not listed, including valid ones such as 418, gives "Unknown", which then also
    // appears in what().
    default:
      return "Unknown";
  }
}

// Returns a new string on each call, since the fallback text is built at run time.
std::string default_description(int status) {
  switch (status) {
    case 400:
      return "The browser (or proxy) sent a request that this server could not understand.";
    case 401:
      return "The server could not verify that you are authorized to access the URL requested. "
             "You either supplied the wrong credentials (e.g. a bad password), or your browser "
             "doesn't understand how to supply the credentials required.";
    case 403:
      return "You don't have the permission to access the requested resource. It is either "
             "read-protected or not readable by the server.";
    case 404:
      return "The requested URL was not found on the server. If you entered the URL manually "
             "please check your spelling and try again.";
    case 405:
      return "The method is not allowed for the requested URL.";
    case 406:
      return "The resource identified by the request is only capable of generating response "
             "entities which have content characteristics not acceptable according to the "
             "accept headers sent in the request.";
    case 408:
      return "The server closed the network connection because the browser didn't finish "
             "the request within the specified time.";
    case 409:
      return "A conflict happened while processing the request. The resource might have been "
             "modified while the request was being processed.";
    case 410:
      return "The requested URL is no longer available on this server and there is no "
             "forwarding address. If you followed a link from a foreign page, please contact the "
             "author of this page.";
    case 411:
      return "A request with this method requires a valid Content-Length header.";
    case 412:
      return "The precondition on the request for the URL failed positive evaluation.";
    // read_form throws HttpError(413) without text, so its answer carries this sentence.
    case 413:
      return "The data value transmitted exceeds the capacity limit.";
    case 414:
      return "The length of the requested URL exceeds the capacity limit for this server. The "
             "request cannot be processed.";
    case 415:
      return "The server does not support the media type transmitted in the request.";
    case 416:
      return "The server cannot provide the requested range.";
    case 417:
      return "The server could not meet the requirements of the Expect header.";
    case 422:
      return "The request was well-formed but was unable to be followed due to semantic "
             "errors.";
    case 429:
      return "This user has exceeded an allotted request count. Try again later.";
    case 431:
      return "One or more header fields exceeds the maximum size.";
    case 500:
      return "The server encountered an internal error and was unable to complete your request. "
             "Either the server is overloaded or there is an error in the application.";
    case 501:
      return "The server does not support the action requested by the browser.";
    case 502:
      return "The proxy server received an invalid response from an upstream server.";
    case 503:
      return "The server is temporarily unable to service your request due to maintenance "
             "downtime or capacity problems. Please try again later.";
    case 504:
      return "The connection to an upstream server timed out.";
    case 505:
      return "The server does not support the HTTP protocol version used in the request.";
    case 507:
      return "The server has not enough storage space to complete the request.";
    default:
      // Codes with a phrase but no case here, such as 423, 428 or 200, get the phrase plus a
      // period ("Locked."); unlisted codes give "Unknown.".
      return std::string(reason_phrase(status)) + ".";
  }
}

// The base class is built before the members, so description is still intact when formatted into
// what() and only then moved into description_; HttpError(404, "No such page") gives what() "404
// Not Found: No such page".
HttpError::HttpError(int status, std::string description)
    : std::runtime_error(fmt::format("{} {}: {}", status, reason_phrase(status), description)),
      status_(status),
      description_(std::move(description)) {}

// Delegates so the text comes from default_description; HttpError(413) carries "The data value
// transmitted exceeds the capacity limit.".
HttpError::HttpError(int status) : HttpError(status, default_description(status)) {}

// Returns the error itself so calls chain, as in HttpError(405).add_header("Allow", "GET");
// headers keep their order and repeated names are not merged.
HttpError& HttpError::add_header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
  return *this;
}

}  // namespace http
