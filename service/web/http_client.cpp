/*
 * Each call makes one blocking libcurl transfer on a handle of its own, so no connection is reused
 * between calls. While the transfer runs, the two callbacks fill the response's body and headers.
 * A transport failure sets the error text and leaves status at 0, but whatever was received before
 * it stays in the response.
 */
#include "service/web/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace velqor::web {

namespace {

size_t OnBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  // Any count other than the one passed in makes libcurl abort the transfer.
  return sz * n;
}

// The status line "HTTP/1.1 200 OK" and the blank closing line have no colon and are dropped;
// "Content-Type: text/plain\r\n" is stored as content-type with the value text/plain.
size_t OnHeader(char* p, size_t sz, size_t n, void* ud) {
  std::string line(p, sz * n);
  auto* h = static_cast<std::multimap<std::string, std::string>*>(ud);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    h->emplace(k, v);
  }
  return sz * n;
}

}  // namespace

ClientResponse Fetch(const std::string& method, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, long timeout_ms) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ClientResponse out;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // libcurl does not copy this buffer, so body must live until the transfer ends. The explicit
    // size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_off_t sent = 0, first = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first);
    // With 2000 us at sending and 52000 us at the first byte this gives 50000; a first byte timed
    // before the sending gives 0.
    out.answered_after = std::chrono::microseconds(first > sent ? first - sent : 0);
  }
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return out;
}

}  // namespace velqor::web
