#include "mox/store/project.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"
#include "mox/store/gitrun.hpp"

namespace mox::store::project {
namespace {

constexpr std::chrono::seconds kQuestionTimeout{10};
constexpr std::string_view kUnnamed = "unnamed-project";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The final name of a path: "." parts and trailing slashes do not count, and
// a path that ends at its root or in ".." has none.
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

// git's trimmed answer when it ran and succeeded.
std::optional<std::string> ask_git(const std::string& dir, std::vector<std::string> question) {
  std::vector<std::string> args{"-C", dir};
  args.insert(args.end(), question.begin(), question.end());
  auto out = gitrun::run_git(args, std::nullopt, std::nullopt, kQuestionTimeout);
  if (!out || !out->success()) return std::nullopt;
  return out->stdout_text();
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> slug_of_last_component(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  return non_empty(slug(*name));
}

}  // namespace

std::string slug(std::string_view text) {
  std::string s = platform::text::to_lower_ascii(platform::text::trim(text));
  if (auto scheme = s.find("://"); scheme != std::string::npos) s.erase(0, scheme + 3);
  if (auto at = s.find('@'); at != std::string::npos) s.erase(0, at + 1);
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  std::string out;
  bool after_dash = true;  // so that no dash ever leads
  // Byte by byte is enough: every byte of a non-ASCII character is "other".
  for (char c : s) {
    if (is_ascii_alnum(c)) {
      out += c;
      after_dash = false;
    } else if (!after_dash) {
      out += '-';
      after_dash = true;
    }
  }
  if (out.ends_with('-')) out.pop_back();
  return out;
}

std::string project_name(const std::filesystem::path& dir) {
  const std::string d = platform::text::from_utf8_lossy(dir.native());
  if (auto url = ask_git(d, {"remote", "get-url", "origin"}))
    if (auto name = non_empty(slug(*url))) return *name;
  if (auto top = ask_git(d, {"rev-parse", "--show-toplevel"}))
    if (auto name = slug_of_last_component(*top)) return *name;
  if (auto name = slug_of_last_component(d)) return *name;
  return std::string(kUnnamed);
}

}  // namespace mox::store::project
