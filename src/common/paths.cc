/*
 * Locates this program's configuration files from the environment and does lexical path work on
 * top of the platform's root and separator rules. configFile records where each file came from
 * through trace.
 */
#include "common/paths.h"

#include "common/path_rules.h"
#include "common/trace.h"

namespace qel::paths {

using detail::isSeparator;
using detail::separator;

std::optional<std::string> configDirectory(const Environment& env) {
  auto home = homeDirectory(env);
  if (!home) return std::nullopt;
  return join(join(*home, ".config"), "qel");
}

std::optional<std::string> configFile(const Environment& env, std::string_view variable, std::string_view name) {
  // A set variable wins over the default location; a relative value is resolved against the
  // working directory.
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

// The shortest path naming the same file by lexical processing alone: repeated
// separators collapse, "." elements go, ".." removes the element before it
// (and is dropped at the root), and an empty result becomes ".".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const detail::Root root = detail::root(path);
  const bool rooted = root.anchored;
  const size_t n = path.size();
  std::string out = root.text;
  out.reserve(n);
  size_t r = root.length;
  // Nothing at or before dotdot may be removed by "..": it marks the end of the root or of leading
  // ".." elements already kept.
  size_t dotdot = out.size();  // where backtracking with ".." must stop
  const size_t start = out.size();
  auto endsElement = [&](size_t i) { return i == n || isSeparator(path[i]); };
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && endsElement(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && endsElement(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != separator()) --w;
        out.resize(w);
      } else if (!rooted) {
        if (out.size() > start) out.push_back(separator());
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A separator goes only between elements, since the root text already ends in one or is
      // empty.
      if (out.size() > start) out.push_back(separator());
      for (; r < n && !isSeparator(path[r]); ++r) out.push_back(path[r]);
    }
  }
  // Only a relative path that cancels out, such as "a/..", leaves nothing.
  if (out.empty()) return ".";
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string joined(a);
  joined.push_back(separator());
  joined.append(b);
  return clean(joined);
}

namespace {

// Where the last separator after the root stands, or npos.
size_t lastSeparator(std::string_view path, size_t rootLength) {
  for (size_t i = path.size(); i > rootLength; --i) {
    if (isSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string dir(std::string_view path) {
  const detail::Root root = detail::root(path);
  const size_t slash = lastSeparator(path, root.length);
  // No separator after the root: "x" gives "." and "/" gives "/".
  if (slash == std::string_view::npos) return root.length > 0 ? clean(path.substr(0, root.length)) : ".";
  return clean(path.substr(0, slash + 1));
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  const detail::Root root = detail::root(path);
  while (path.size() > root.length && isSeparator(path.back())) path.remove_suffix(1);
  // Only the root is left once trailing separators go, so "///" gives the separator.
  if (path.size() == root.length) return root.anchored ? std::string(1, separator()) : ".";
  const size_t slash = lastSeparator(path, root.length);
  path.remove_prefix(slash != std::string_view::npos ? slash + 1 : root.length);
  return std::string(path);
}

}  // namespace qel::paths
