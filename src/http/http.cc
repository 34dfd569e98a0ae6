#include "http/http.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/trace.h"
#include "http/curl_api.h"
#include "http/time_scale.h"
#include "http/url.h"

namespace qel::http {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parseLength(std::string_view v) {
  v = trim(v);
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Loopback peers are never reached through a proxy, whatever the environment
// names (a proxy could not reach the caller's own loopback anyway).
bool isLoopback(const std::string& u) {
  auto parsed = url::parse(u);
  if (!parsed) return false;
  const std::string h = parsed->hostname();
  return equalFold(h, "localhost") || h == "::1" || h.starts_with("127.");
}

using detail::curl;

struct Easy {
  CURL* h = curl().ok ? curl().easyInit() : nullptr;
  curl_slist* headers = nullptr;
  ~Easy() {
    if (h) curl().easyCleanup(h);
    if (headers) curl().slistFreeAll(headers);
  }
};

// State shared with the libcurl callbacks of one exchange.
struct Exchange {
  const std::function<bool(const ResponseHead&)>* onHead = nullptr;
  const std::function<bool(std::string_view)>* onBody = nullptr;
  ResponseHead head;
  bool headDone = false;
  bool stoppedAtHead = false;  // onHead answered false
  bool redirect = false;
  bool aborted = false;  // onBody answered false (or threw)
  // For the trace: body bytes received, and why an exchange failed.
  std::uint64_t received = 0;
  CURLcode code = CURLE_OK;
  const char* cause = nullptr;  // a failure before libcurl ran
  char curlError[CURL_ERROR_SIZE] = {};
};

// Ends the head: decides on redirects and hands the head to the caller.
// Returns false to stop the transfer.
bool finishHead(Exchange& ex) {
  ex.headDone = true;
  bool chunked = false;
  for (const auto& [name, value] : ex.head.headers) {
    if (equalFold(name, "Transfer-Encoding") && !trim(value).empty() && !equalFold(trim(value), "identity"))
      chunked = true;
  }
  if (!chunked) {
    for (const auto& [name, value] : ex.head.headers) {
      if (equalFold(name, "Content-Length")) {
        ex.head.contentLength = parseLength(value);
        break;
      }
    }
  }
  if (isRedirect(ex.head.status) && !ex.head.header("Location").empty()) {
    ex.redirect = true;
    return false;
  }
  bool goOn = true;
  if (ex.onHead && *ex.onHead) {
    try {
      goOn = (*ex.onHead)(ex.head);
    } catch (...) {
      ex.aborted = true;
      return false;
    }
  }
  if (!goOn) ex.stoppedAtHead = true;
  return goOn;
}

size_t headerCallback(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * n;
  if (ex.headDone) return total;  // trailers
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new status line: the final answer after any interim 1xx ones.
    ex.head = ResponseHead{};
    const size_t sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    ex.head.status = status;
    return total;
  }
  if (trim(line).empty()) {
    if (ex.head.status >= 100 && ex.head.status < 200) return total;  // interim answer
    return finishHead(ex) ? total : 0;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex.head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return total;
}

bool headerSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

size_t writeCallback(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * n;
  if (!ex.headDone && !finishHead(ex)) return 0;
  ex.received += total;
  if (total == 0 || !ex.onBody || !*ex.onBody) return total;
  try {
    if ((*ex.onBody)(std::string_view(data, total))) return total;
  } catch (...) {
  }
  ex.aborted = true;
  return 0;
}

// Runs one exchange on a fresh handle (and so a fresh connection).
std::optional<Failure> perform(const Options& options, const Request& request, Exchange& ex) {
  // A line break in a header would end it and start another one of the
  // value's choosing, and libcurl cuts a line at a NUL: whatever a caller
  // passes (tokens from files, identifiers from answers), such a request is
  // never sent.
  for (const auto& [name, value] : request.headers) {
    if (!headerSafe(name) || !headerSafe(value)) {
      ex.cause = "a header holds a line break or NUL; nothing sent";
      return Failure::Transport;
    }
  }
  Easy easy;
  if (!easy.h) {
    ex.cause = curl().missing ? "libcurl could not be loaded" : "libcurl could not start an exchange";
    return Failure::Transport;
  }
  CURL* h = easy.h;

  bool hasAccept = false, hasContentType = false, hasExpect = false;
  for (const auto& [name, value] : request.headers) {
    hasAccept |= equalFold(name, "Accept");
    hasContentType |= equalFold(name, "Content-Type");
    hasExpect |= equalFold(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl().slistAppend(easy.headers, line.c_str());
    if (!next) {
      ex.cause = "out of memory";
      return Failure::Transport;
    }
    easy.headers = next;
  }
  // "Name:" removes a header libcurl would otherwise add on its own.
  for (const char* line : {hasAccept ? nullptr : "Accept:", hasContentType ? nullptr : "Content-Type:",
                           hasExpect ? nullptr : "Expect:"}) {
    if (!line) continue;
    curl_slist* next = curl().slistAppend(easy.headers, line);
    if (!next) return Failure::Transport;
    easy.headers = next;
  }

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl().easySetopt(h, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(effectiveLimit(options.timeout).count()));
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") set(CURLOPT_NOBODY, 1L);
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method != "GET" && request.method != "HEAD") {
    // Other methods state an empty body, as many servers expect a length for
    // them (and could otherwise wait for a body until the connection ends).
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
  set(CURLOPT_HTTPHEADER, easy.headers);
  if (options.noProxy || isLoopback(request.url)) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  set(CURLOPT_HEADERFUNCTION, &headerCallback);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &writeCallback);
  set(CURLOPT_WRITEDATA, &ex);
  if (trace::on()) set(CURLOPT_ERRORBUFFER, ex.curlError);
  if (!ok) {
    ex.cause = "libcurl refused an option";
    return Failure::Transport;
  }

  const CURLcode rc = curl().easyPerform(h);
  ex.code = rc;
  if (ex.redirect) return Failure::Redirect;
  if (ex.aborted) return Failure::Aborted;
  if (ex.stoppedAtHead) return std::nullopt;
  // An answer whose head never ended (a cut connection) is no answer; once
  // it has, a failure is one of reading the body.
  if (!ex.headDone) return Failure::Transport;
  if (rc != CURLE_OK) return Failure::BodyUnreadable;
  return std::nullopt;
}

// The address as the trace shows it: scheme, host and path as sent, and of
// the query only the parameter names. Query values may be search texts or
// signed download parameters; only the binding identifier, a safe ID, is shown.
std::string traceTarget(std::string_view u) {
  const std::size_t schemeEnd = u.find("://");
  if (schemeEnd == std::string_view::npos) return "(unparsable address)";
  const std::size_t hostStart = schemeEnd + 3;
  const std::size_t pathStart = u.find_first_of("/?#", hostStart);
  std::string_view authority = u.substr(hostStart, pathStart - hostStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(u.substr(0, hostStart));
  out += authority;
  if (pathStart == std::string_view::npos) return out;
  std::string_view rest = u.substr(pathStart);
  const std::size_t queryStart = rest.find_first_of("?#");
  out += rest.substr(0, queryStart);
  if (queryStart == std::string_view::npos || rest[queryStart] != '?') return out;
  std::string_view query = rest.substr(queryStart + 1);
  query = query.substr(0, query.find('#'));
  out += '?';
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    if (!first) out += '&';
    first = false;
    out += name;
    if (eq != std::string_view::npos) {
      const std::string_view value = pair.substr(eq + 1);
      const bool safeID = !value.empty() && value.size() <= 128 &&
                          std::all_of(value.begin(), value.end(), [](char c) {
                            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                   c == '_' || c == '-';
                          });
      out += name == "bindingId" && safeID ? "=" + std::string(value) : "=[redacted]";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The origin a refused redirect pointed to: only scheme and host, as the
// path and query of a Location may carry a one-time code.
std::string redirectOrigin(std::string_view location, std::string_view requestUrl) {
  std::string base(location.find("://") != std::string_view::npos ? location : requestUrl);
  // A scheme-relative target ("//host/path") keeps the request's scheme.
  if (location.starts_with("//")) {
    base = std::string(requestUrl.substr(0, requestUrl.find(':') + 1)) + std::string(location);
  }
  std::string target = traceTarget(base);
  const std::size_t hostStart = target.find("://");
  if (hostStart == std::string::npos) return target;
  const std::size_t pathStart = target.find_first_of("/?#", hostStart + 3);
  return target.substr(0, pathStart);
}

// A media type without its parameters.
std::string mediaType(std::string_view value) {
  return std::string(trim(value.substr(0, value.find(';'))));
}

std::string describeBody(std::uint64_t bytes, std::string_view type) {
  std::string out = std::to_string(bytes) + " bytes";
  if (bytes > 0 && !type.empty()) out += " (" + mediaType(type) + ")";
  return out;
}

// One line per exchange. Neither header values nor bodies are written: only
// method, address, status, sizes, media types and times.
void traceExchange(const Request& request, const Exchange& ex, std::optional<Failure> failure,
                   std::chrono::steady_clock::duration elapsed, std::optional<std::size_t> limit = std::nullopt) {
  std::string requestType;
  for (const auto& [name, value] : request.headers) {
    if (equalFold(name, "Content-Type")) requestType = value;
  }
  std::string line = "http " + request.method + " " + traceTarget(request.url) + ": ";
  if (ex.headDone || ex.head.status != 0) line += std::to_string(ex.head.status) + ", ";
  line += "sent " + describeBody(request.body ? request.body->size() : 0, requestType);
  if (ex.headDone) line += ", received " + describeBody(ex.received, ex.head.header("Content-Type"));
  line += ", " + trace::millis(elapsed);
  auto curlFailure = [&] {
    std::string text = "libcurl error " + std::to_string(static_cast<int>(ex.code));
    if (ex.curlError[0] != '\0') text += ": " + std::string(ex.curlError);
    return text;
  };
  if (!failure) {
    if (ex.stoppedAtHead) line += "; body not read";
  } else if (*failure == Failure::Redirect) {
    line += "; redirect to " + redirectOrigin(ex.head.header("Location"), request.url) + " refused";
  } else if (*failure == Failure::OverLimit) {
    line += "; body over its bound";
    if (limit) line += " of " + std::to_string(*limit) + " bytes";
  } else if (*failure == Failure::Aborted) {
    line += "; stopped by its reader";
  } else if (ex.cause != nullptr) {
    line += "; failed: " + std::string(ex.cause);
  } else if (*failure == Failure::BodyUnreadable) {
    line += "; body unreadable: " + curlFailure();
  } else if (!ex.headDone && ex.code == CURLE_OK) {
    line += "; failed: the answer's head was cut off";
  } else {
    line += "; failed: " + curlFailure();
  }
  trace::write(line);
}

}  // namespace

std::string ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return "";
}

bool libraryMissing() { return detail::curlTried() && curl().missing; }

Client::Client(Options options) : options_(options) {}

std::pair<std::optional<Outcome>, Failure> Client::exchange(const Request& request, const Handler& handler) const {
  Exchange ex;
  ex.onHead = &handler.onHead;
  ex.onBody = &handler.onBody;
  const auto start = trace::on() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const auto failure = perform(options_, request, ex);
  if (trace::on()) traceExchange(request, ex, failure, std::chrono::steady_clock::now() - start);
  if (failure) return {std::nullopt, *failure};
  Outcome out;
  out.head = std::move(ex.head);
  out.bodyRead = !ex.stoppedAtHead;
  return {std::move(out), Failure::Transport};
}

std::expected<Response, FetchFailure> Client::fetch(const Request& request, std::size_t limit,
                                                    const std::function<bool(const ResponseHead&)>& readBody) const {
  Response response;
  bool over = false;
  const std::function<bool(const ResponseHead&)> onHead = [&](const ResponseHead& head) {
    response.bodyRead = !readBody || readBody(head);
    // A declared length sizes the buffer once instead of doubling it.
    if (response.bodyRead && head.contentLength) {
      response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*head.contentLength, limit)));
    }
    return response.bodyRead;
  };
  const std::function<bool(std::string_view)> onBody = [&](std::string_view chunk) {
    if (chunk.size() > limit - response.body.size()) {
      over = true;
      return false;  // a byte past the bound has arrived: stop reading
    }
    response.body.append(chunk);
    return true;
  };
  Exchange ex;
  ex.onHead = &onHead;
  ex.onBody = &onBody;
  const auto start = trace::on() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  auto failure = perform(options_, request, ex);
  if (failure && over) failure = Failure::OverLimit;
  if (trace::on()) traceExchange(request, ex, failure, std::chrono::steady_clock::now() - start, limit);
  if (failure) {
    FetchFailure out{*failure, ex.headDone ? ex.head.status : 0};
    return std::unexpected(out);
  }
  response.head = std::move(ex.head);
  return response;
}

}  // namespace qel::http
