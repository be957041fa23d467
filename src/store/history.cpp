/*
 * Appends lines to log files, opening the file anew for each one. append_digest builds a JSON
 * object and passes its compact text to append_line, which creates the folder, opens the file and
 * writes. The first step to fail ends the call with its error.
 */
#include "mox/store/history.hpp"

#include <fcntl.h>

#include <string>

#include "mox/platform/fd_io.hpp"
#include "mox/platform/folders.hpp"
#include "mox/platform/unique_fd.hpp"
#include "mox/record/json.hpp"

namespace mox::store::history {

using platform::IoError;
using platform::IoResult;

IoResult<std::size_t> append_line(const std::filesystem::path& dir, std::string_view file,
                                  std::string_view line) {
  if (auto made = platform::folders::create_private(dir); !made)
    return std::unexpected(std::move(made.error()));

  // Opened in append mode for every line, so the lines of several writers land
  // at the end of the file one after the other.
  const std::filesystem::path path = dir / file;
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::last_os_error());

  // Text and line feed share one buffer; written separately, another writer's line could land
  // between them.
  std::string data(line);
  if (!data.ends_with('\n')) data += '\n';
  if (auto written = platform::fd_io::write_all(fd.get(), platform::fd_io::bytes_of(data));
      !written)
    return std::unexpected(std::move(written.error()));
  // Counts an added line feed: "abc" and "abc\n" both give 4.
  return data.size();
}

IoResult<std::size_t> append_digest(const std::filesystem::path& dir, std::string_view context_kind,
                                    std::string_view body, std::string_view ts) {
  record::json::Value entry = record::json::Value::object();
  record::json::append_new_key(entry, "context_kind", std::string(context_kind));
  record::json::append_new_key(entry, "body", std::string(body));
  record::json::append_new_key(entry, "ts", std::string(ts));
  // JSON escapes line feeds inside strings, so a body of several lines still takes one line.
  return append_line(dir, kDigestFile, record::json::dump_compact(entry));
}

}  // namespace mox::store::history
