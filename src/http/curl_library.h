#pragma once
// libcurl, loaded when the first request to the deployment is made rather than at program
// start. libcurl brings some thirty shared libraries (Kerberos, LDAP, SSH, ...) that cost
// about 4 MiB of resident memory and a good part of the start-up time; a host that is not yet
// registered never needs them.

#include <curl/curl.h>

namespace http {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loads and initialises libcurl once (thread-safe). Throws ClientError (kOther) when the
// library is missing or cannot be initialised.
const CurlLibrary& curl_library();

}  // namespace http
