#include "world.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace qel::sandbox {

namespace {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random source");
  return out;
}

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out += rest == 2 ? "=" : "==";
  }
  return out;
}

std::string percentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

json Call::body() const { return json::parse(request.body, nullptr, false); }

std::string Call::param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

bool Call::is(const char* method, std::initializer_list<const char*> path) const {
  if (request.method != method || segments.size() != path.size()) return false;
  std::size_t i = 0;
  for (const char* piece : path) {
    if (std::string_view(piece) != "*" && segments[i] != piece) return false;
    if (std::string_view(piece) == "*" && segments[i].empty()) return false;
    ++i;
  }
  return true;
}

void World::note(const std::string& line) {
  changed = true;
  if (options.log) {
    std::printf("sandbox: %s\n", line.c_str());
    std::fflush(stdout);
  }
}

std::string World::newId(const std::string& prefix) { return prefix + randomHex(8); }

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomToken() { return base64Url(randomBytes(32)); }

std::string randomHex(std::size_t bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : randomBytes(bytes)) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string uuid4() {
  std::string h = randomHex(16);
  h[12] = '4';
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string base64(std::string_view data) {
  return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64Url(std::string_view data) {
  return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

Reply jsonReply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply errorReply(int status, const std::string& code, const std::string& message) {
  return jsonReply(status, json{{"error", {{"code", code}, {"message", message}}}});
}

json* findBy(json& array, const char* key, const std::string& value) {
  if (!array.is_array()) return nullptr;
  for (auto& element : array)
    if (element.is_object() && element.contains(key) && element[key] == value) return &element;
  return nullptr;
}

const json* findBy(const json& array, const char* key, const std::string& value) {
  return findBy(const_cast<json&>(array), key, value);
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    pieces.push_back(percentDecode(path.substr(start, end - start), false));
    start = end + 1;
  }
  return pieces;
}

std::map<std::string, std::string> splitQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    out.emplace(percentDecode(pair.substr(0, eq), true),
                eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1), true));
    start = end + 1;
  }
  return out;
}

}  // namespace qel::sandbox
