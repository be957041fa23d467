/*
 * Builds the PowerShell script that creates a process through WMI, encodes it, and reads the new
 * pid back from what the run printed. The script prints the return value and the process id as two
 * numbers, and parse_result accepts a pid only after the exit code and the return value have both
 * shown success. stand_in_script makes a shell line that prints an answer of the same form, so one
 * parser serves both.
 */
#include "wmi.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "launch_line.hpp"
#include "mox/platform/base64.hpp"
#include "mox/platform/debug_quote.hpp"
#include "mox/platform/text.hpp"
#include "mox/platform/utf8.hpp"

namespace mox::launcher::wmi {

namespace {

using platform::IoErrorKind;

// Writes the low byte first by shifting, so the result is little-endian whatever the byte order of
// the host.
void append_unit(std::string& out, std::uint16_t unit) {
  out += static_cast<char>(unit & 0xff);
  out += static_cast<char>(unit >> 8);
}

std::string utf16le(std::string_view text) {
  std::string bytes;
  // The loop has no step of its own because next_code_point moves `pos` past the character it
  // read.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = platform::text::next_code_point(text, pos);
    if (c >= 0x10000) {
      // Code points above 0xFFFF take two units. U+1F600 leaves 0xF600, whose upper bits 0x3D give
      // D83D and whose lower ten bits 0x200 give DE00.
      const char32_t v = c - 0x10000;
      append_unit(bytes, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      append_unit(bytes, static_cast<std::uint16_t>(0xDC00 + (v & 0x3ff)));
    } else {
      append_unit(bytes, static_cast<std::uint16_t>(c));
    }
  }
  return bytes;
}

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  // Holds the offset of the current word, or npos between words.
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    // Kept from before the character is read, so that a word ends in front of a blank even when
    // the blank is several bytes long.
    const std::size_t at = pos;
    const bool blank =
        platform::text::is_unicode_whitespace(platform::text::next_code_point(text, pos));
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
  // The last word has no blank after it when the text ends right there.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::uint32_t> parse_u32(std::string_view word) {
  const auto value = platform::text::parse_u64(word);
  // The range is checked before the cast, which would otherwise turn 4294967296 into 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string exit_code_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

std::string wmi_script(std::string_view command_line) {
  // Doubled braces come out of fmt as single ones. The command line lands inside a single-quoted
  // PowerShell string, where double quotes and dollar signs stand for themselves.
  return fmt::format(
      "$ProgressPreference='SilentlyContinue'; "
      "$si = New-CimInstance -ClassName Win32_ProcessStartup -ClientOnly -Property "
      "@{{CreateFlags=[uint32]8; ShowWindow=[uint16]0}}; "
      "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
      "@{{CommandLine='{}'; ProcessStartupInformation=$si}}; "
      "Write-Output \"$($r.ReturnValue) $($r.ProcessId)\"",
      command_line);
}

std::string encode_command(std::string_view script) {
  // PowerShell's -EncodedCommand expects base64 over UTF-16LE, and in that form the script needs
  // no quoting on the command line.
  return platform::base64::encode(utf16le(script));
}

std::string stand_in_script(std::string_view sh_line) {
  // Not an asynchronous list: this shell would start that with SIGINT and
  // SIGQUIT ignored, for good. The started shell prints its own pid, which the
  // exec of the line keeps, and lets go of the captured output.
  const std::string started =
      "echo \"0 $$\"; exec </dev/null >/dev/null 2>&1; " + std::string(sh_line);
  // Quoting makes the whole text one argument of `-c`, so `$$` is expanded by the new shell and
  // not by the one that runs this line. `setsid -f` forks and gives that shell a session of its
  // own.
  return "setsid -f /bin/sh -c " + launch_line::sh_quote(started);
}

IoResult<std::uint32_t> parse_result(const ToolRun& run) {
  // An empty code also differs from 0, so a run that ended without an exit code is reported as a
  // failure, with "None" in the text.
  if (run.code != 0) {
    const std::string err = platform::text::from_utf8_lossy(run.err);
    return platform::io_fail(IoErrorKind::Other,
                             fmt::format("WMI launch: powershell exited {}: {}",
                                         exit_code_text(run.code), platform::text::trim(err)));
  }
  // Must outlive `words`, whose elements are views into it.
  const std::string out = platform::text::from_utf8_lossy(run.out);
  const auto words = words_of(out);
  const auto return_value = words.empty() ? std::nullopt : parse_u32(words[0]);
  if (!return_value)
    return platform::io_fail(IoErrorKind::Other, fmt::format("WMI launch: unparseable result {}",
                                                             platform::debug_quote(out)));
  // A missing or unreadable second word becomes 0, which counts as no pid. It is not reported
  // until the return value has been judged, so "2 0" gives the error for ReturnValue=2; words
  // after the second are ignored.
  const std::uint32_t pid = words.size() > 1 ? parse_u32(words[1]).value_or(0) : 0;
  if (*return_value != 0)
    return platform::io_fail(
        IoErrorKind::Other,
        fmt::format("WMI launch: Win32_Process.Create ReturnValue={}", *return_value));
  if (pid == 0)
    return platform::io_fail(IoErrorKind::Other,
                             "WMI launch: ReturnValue=0 but no ProcessId parsed");
  return pid;
}

}  // namespace mox::launcher::wmi
