#pragma once

// A GET of a URL as a browser or curl sends it (libcurl's defaults: dot
// segments removed from the path), or with its path sent as written, for
// tests and drills that fetch presigned URLs from a real S3 engine.
// Header-only: the caller links libcurl.

#include <curl/curl.h>

#include <string>

namespace qel::testing {

struct Fetched {
  long status = 0;
  std::string body;
  std::string error;
};

// How the path of a URL goes on the wire. Browsers (by the WHATWG URL rules)
// and curl 8 remove "." and ".." segments even when written "%2E" or
// "%2E%2E"; curl 7 removes only literal ones. kAsWritten sends the path
// byte for byte, as a client that leaves URLs alone does.
enum class PathOnTheWire { kNormalised, kAsWritten };

// A GET with libcurl's defaults, as a client of a presigned URL would send
// it, or with the path as written. Only loopback: 127.0.0.1, or a name under
// "localhost", which curl answers itself without asking DNS.
inline Fetched CurlGet(const std::string& url, PathOnTheWire path = PathOnTheWire::kNormalised) {
  Fetched out;
  CURLU* parsed = curl_url();
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    curl_url_cleanup(parsed);
    out.error = "not a URL: " + url;
    return out;
  }
  const std::string host_name = host;
  curl_free(host);
  curl_url_cleanup(parsed);
  const bool loopback =
      host_name == "127.0.0.1" || host_name == "localhost" ||
      (host_name.size() > 10 && host_name.compare(host_name.size() - 10, 10, ".localhost") == 0);
  if (!loopback) {
    out.error = "not a loopback URL: " + url;
    return out;
  }
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (path == PathOnTheWire::kAsWritten) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* sink) {
        static_cast<std::string*>(sink)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) out.error = curl_easy_strerror(result);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace qel::testing
