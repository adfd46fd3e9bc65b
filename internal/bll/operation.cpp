/*
 * Builds, signs and sends one HTTP request at a time to the operation service, and turns each
 * outcome into a body or an error with the caller's codes. New checks the settings once, refusing
 * a bad key or certificate file but storing a missing key or unusable address as an error. Ready
 * reports those stored errors, and Send asks it before doing anything else. After New the members
 * are only read, and each Send makes its own curl handle, so concurrent calls share nothing that
 * changes.
 */
#include "internal/bll/operation.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>

#include "errors/format.h"

namespace velqor::bll {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Reserves for the worst case, three characters for each byte. Bytes are read unsigned so that the
// shift gives an index from 0 to 15: '/' is 0x2F, giving 2 and 15, hence "%2F"; 0xE4 gives "%E4".
std::string Escape(std::string_view s, bool plus_for_blank) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// curl may call this several times for one response, so it appends. Returning any other count than
// the one received would make curl fail the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Ends the transfer once the service stops.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// An address curl can send to: http or https (a bare "host:port" reads as http) with a host.
bool UsableAddress(const std::string& address) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view sc(scheme);
      ok = (sc == "http" || sc == "https") && host[0] != '\0';
    }
    // Either pointer may still be null here if its lookup failed or was skipped; curl_free accepts
    // null.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

std::string PathSegment(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

Result<std::shared_ptr<OperationClient>> OperationClient::New(OperationSettings settings) {
  std::shared_ptr<OperationClient> c(new OperationClient());
  c->address_ = settings.address.empty() ? std::string(kDefaultOperationAddress) : settings.address;
  while (!c->address_.empty() && c->address_.back() == '/') c->address_.pop_back();
  // Kept rather than returned, so a client still comes into being and each request reports the bad
  // address through Ready.
  if (!UsableAddress(c->address_)) c->address_error_ = errors::Errorf(kOperationBadAddress, c->address_);
  c->limit_ = settings.limit;
  c->stop_ = std::move(settings.stop);
  if (!settings.ca_file.empty()) {
    // Opened only to find an unreadable file early; curl gets the path and reads the file itself.
    std::ifstream ca(settings.ca_file);
    if (!ca) return errors::Errorf(kOperationCAUnreadable, settings.ca_file);
    c->ca_file_ = settings.ca_file;
  }
  if (settings.private_key.empty()) {
    c->key_error_ = errors::New(std::string(kOperationNoKey));
    return c;
  }
  auto key = service::rsa::PrivateKey::Parse(settings.private_key);
  if (!key.ok()) return errors::Errorf(kOperationKeyInvalid, key.error().Text());
  if (key->Bits() < kMinOperationKeyBits) {
    return errors::Errorf(kOperationKeyShort, key->Bits(), kMinOperationKeyBits);
  }
  c->key_ = std::move(key).value();
  return c;
}

Error OperationClient::Transport(const Error& cause, const OperationCodes& codes) const {
  return codes.transport ? errors::Wrap400Response(cause, codes.transport) : cause;
}

Error OperationClient::Ready(const OperationCodes& codes) const {
  // The key is checked first, so with both key and address unusable the caller sees the signing
  // code.
  if (!key_) return errors::Wrap400Response(key_error_, codes.signing);
  if (address_error_) return Transport(address_error_, codes);
  return {};
}

// The caller's context is not consulted: only the own limit and the stop end a request.
Result<std::string> OperationClient::Send(const Context& /*caller*/, const Request& req,
                                          const OperationCodes& codes) const {
  VELQOR_RETURN_IF_ERROR(Ready(codes));
  auto sig = key_->Sign(kPlainText);
  if (!sig.ok()) return errors::Wrap400Response(sig.error(), codes.signing);
  if (Error e = stop_.Err()) return Transport(e, codes);

  std::vector<std::pair<std::string, std::string>> query = req.query;
  query.emplace_back("plainText", std::string(kPlainText));
  query.emplace_back("signature", *sig);
  // Sorted by name, with repeated names left in the caller's order. A query of name="a b" becomes
  // "?name=a+b&plainText=plainText&signature=...".
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string url = address_ + "/api/backend/" + req.path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep;
    url += QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }

  CURL* curl = curl_easy_init();
  if (!curl) return Transport(errors::New("curl: cannot make a client"), codes);
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Keeps curl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Without this curl never calls Progress, and a stop could not end a running transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop_);
  if (req.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  if (req.body) {
    // The body goes as it is: no content type (curl would name a form) and no "Expect".
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
    // The explicit size keeps curl from measuring the body with strlen, which would cut it at a
    // zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body->size()));
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // curl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop_.Err()) return Transport(stop_.Err(), codes);
    // curl's buffer names hosts and ports, never the address's query.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Transport(errors::New(req.method + " /api/backend/" + req.path + ": " + text), codes);
  }
  // Redirects are not followed, so a 3xx status counts as a refusal too.
  if (status >= 200 && status <= 204) return body;
  ErrorResult refusal;
  if (Error e = json::Unmarshal(body, refusal))
    return errors::Wrap400Response(e, codes.bad_error_body);
  // The service's text goes in as an argument, so a percent sign in it is not read as a format.
  // Its own code is dropped in favour of the operation's.
  return errors::New400Response(codes.refused, "%s", refusal.Error.Message);
}

}  // namespace velqor::bll
