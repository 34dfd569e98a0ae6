#include "common/paths.h"

#include "common/trace.h"

namespace qel::paths {

std::optional<std::string> configDirectory(const Environment& env) {
  auto home = homeDirectory(env);
  if (!home) return std::nullopt;
  return join(join(*home, ".config"), "qel");
}

std::optional<std::string> configFile(const Environment& env, std::string_view variable, std::string_view name) {
  if (auto file = env.nonEmpty(variable)) {
    auto path = absolute(*file);
    if (path) trace::configuration(name, *path, variable);
    return path;
  }
  auto directory = configDirectory(env);
  if (!directory) {
    trace::configuration(name, "", "nowhere: no home directory");
    return std::nullopt;
  }
  auto path = absolute(join(*directory, name));
  if (path) trace::configuration(name, *path, "default");
  return path;
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The shortest path naming the same file by lexical processing alone: repeated
// separators collapse, "." elements go, ".." removes the element before it
// (and is dropped at the root), and an empty result becomes ".".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where backtracking with ".." must stop
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> absolute(std::string_view path) {
  if (isAbsolute(path)) return clean(path);
  auto working = workingDirectory();
  if (!working) return std::nullopt;
  return clean(join(*working, path));
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return clean(joined);
}

std::string dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return clean(path.substr(0, slash + 1));
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace qel::paths
