/*
 * Carries out schtasks-style commands on a folder in which each task is a file holding its command
 * line. run_schtasks parses the words after the action, requires a plain /tn name, then passes
 * control to create, run or remove by the action word. The file is the only state between calls,
 * so a task must be created before it can be run or deleted. Failures come back as exit code 1
 * with text on stderr, successes as code 0 with text on stdout.
 */
#include "task_folder.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <system_error>

#include "mox/platform/folders.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/store/atomic.hpp"

namespace mox::launcher::task_folder {

namespace {

constexpr std::string_view kNoSuchTask = "ERROR: The system cannot find the file specified.";

ToolRun failed(std::string text) { return ToolRun{1, "", text + "\n"}; }
ToolRun succeeded(std::string text) { return ToolRun{0, text + "\n", ""}; }

// The options after the action: "/f" stands alone, every other one takes the next word.
std::optional<std::map<std::string, std::string>> options_of(const std::vector<std::string>& args) {
  // Options may come in any order, and a repeated one keeps its last value. A stray word, or an
  // option other than /f at the very end, makes the whole call invalid.
  std::map<std::string, std::string> options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "/f") {
      options[args[i]];
    } else if (args[i].starts_with('/') && i + 1 < args.size()) {
      // The next word is taken even if it starts with a slash: "/tn /f" names the task "/f", which
      // is_plain_name then turns down.
      options[args[i]] = args[i + 1];
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// A task name is one file name in the folder, never a way out of it.
bool is_plain_name(std::string_view name) {
  // A name with a leading slash would make folder / name drop the folder altogether, and a NUL
  // would cut the path short in a system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

ToolRun create(const fs::path& folder, const std::string& name,
               const std::map<std::string, std::string>& options) {
  const auto line = options.find("/tr");
  if (line == options.end())
    return failed("ERROR: Invalid syntax. Mandatory option '/tr' is missing.");
  const fs::path file = folder / name;
  // With /f an existing task is replaced. Options such as /sc and /st are parsed but have no
  // effect here.
  if (!options.contains("/f") && platform::text_file::exists(file))
    return failed("ERROR: Cannot create a file when that file already exists.");
  // The folder is made only after the checks above, so a refused create leaves nothing behind.
  if (auto made = platform::folders::create_private(folder); !made)
    return failed("ERROR: " + made.error().message);
  if (auto written = store::atomic::write_atomic(file, line->second); !written)
    return failed("ERROR: " + written.error().message);
  return succeeded(
      fmt::format("SUCCESS: The scheduled task \"{}\" has successfully been created.", name));
}

ToolRun run(const fs::path& folder, const std::string& name, const StartLine& start) {
  const auto line = platform::text_file::read(folder / name);
  if (!line) return failed(std::string(kNoSuchTask));
  if (auto started = start(*line); !started) return failed("ERROR: " + started.error().message);
  return succeeded(fmt::format("SUCCESS: Attempted to run the scheduled task \"{}\".", name));
}

ToolRun remove(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  // fs::remove returns false both for a missing file and on an error, so the two share one answer.
  if (!fs::remove(folder / name, ec)) return failed(std::string(kNoSuchTask));
  return succeeded(
      fmt::format("SUCCESS: The scheduled task \"{}\" was successfully deleted.", name));
}

}  // namespace

ToolRun run_schtasks(const fs::path& folder, const std::vector<std::string>& args,
                     const StartLine& start) {
  const auto options = args.empty() ? std::nullopt : options_of(args);
  // This return also covers empty args, so args[0] below has a word to read.
  if (!options) return failed("ERROR: Invalid syntax.");
  const auto name = options->find("/tn");
  if (name == options->end())
    return failed("ERROR: Invalid syntax. Mandatory option '/tn' is missing.");
  if (!is_plain_name(name->second))
    return failed("ERROR: The filename, directory name, or volume label syntax is incorrect.");
  if (args[0] == "/create") return create(folder, name->second, *options);
  if (args[0] == "/run") return run(folder, name->second, start);
  if (args[0] == "/delete") return remove(folder, name->second);
  return failed(fmt::format("ERROR: Invalid argument/option - '{}'.", args[0]));
}

}  // namespace mox::launcher::task_folder
