/*
 * Works on path text alone, so symbolic links are not followed. pathClean does the main work:
 * pathJoin, pathDir and pathIsUnder build or cut a string and pass it through. uniqueFileName
 * makes names from a prefix and a random tail, and the two name checks accept just that shape,
 * sharing its alphabet and length.
 */
#include "core/paths.h"

#include <cstddef>
#include <random>
#include <vector>

namespace ingress {
namespace {

constexpr std::string_view kUniqueAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kUniqueTailSize = 20;

// True when `name` is `prefix` followed by twenty characters uniqueFileName could have chosen.
bool hasUniqueTail(std::string_view name, std::string_view prefix) {
  // Checking the size and prefix first keeps the substr within the name.
  return name.size() == prefix.size() + kUniqueTailSize && name.starts_with(prefix) &&
         name.substr(prefix.size()).find_first_not_of(kUniqueAlphabet) == std::string_view::npos;
}

}  // namespace

std::string pathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  // Leading ".." elements of a relative path cannot be resolved and are kept.
  std::size_t fixed = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements after the kept leading ".." can be popped: "../../a/../b" pops a and gives
      // "../../b". In a rooted path `fixed` stays 0, and a ".." with nothing to pop is dropped.
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++fixed;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached by a relative path that cancels out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return pathClean(name);
  if (name.empty()) return pathClean(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return pathClean(joined);
}

std::string pathDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut text, so "/x" gives "/" and not an empty string.
  return pathClean(path.substr(0, slash + 1));
}

bool pathIsUnder(std::string_view path, std::string_view dir) {
  const std::string p = pathClean(path);
  const std::string d = pathClean(dir);
  // The root already ends in the slash that the check below looks for after `d`.
  if (d == "/") return p.size() > 1 && p.front() == '/';
  // The slash check keeps "/livex/a" from counting as below "/live"; the size check before it
  // keeps the index in range.
  return p.size() > d.size() + 1 && p.starts_with(d) && p[d.size()] == '/';
}

std::string uniqueFileName(std::string_view prefix) {
  // One generator per thread, seeded at its first use, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out(prefix);
  for (std::size_t i = 0; i < kUniqueTailSize; ++i) {
    out.push_back(kUniqueAlphabet[random() % kUniqueAlphabet.size()]);
  }
  return out;
}

bool isTemporaryFileName(std::string_view name) {
  return hasUniqueTail(name, kTemporaryFilePrefix);
}

bool isPrivateDirectoryName(std::string_view name, std::string_view prefix) {
  return hasUniqueTail(name, prefix);
}

}  // namespace ingress
