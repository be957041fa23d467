// The reader of the WMI tool's answer, which the launched tool prints: a run
// that failed never gives a process id; an answer gives the same result with
// the blank lines and spaces a shell adds around it; a process id given is
// non-zero, written in the answer, and read again from the plain answer
// "0 PID". The first byte is the run's exit code; the rest is its output.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "wmi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox;
  using launcher::ToolRun;
  namespace wmi = launcher::wmi;
  if (size < 1) return 0;
  const std::string out(fuzz::as_text(data + 1, size - 1));
  const std::optional<int> code =
      data[0] == 0xff ? std::nullopt : std::optional<int>(data[0] % 4 == 0 ? 0 : data[0]);

  const auto result = wmi::parse_result(ToolRun{code, out, out});
  if (!result) {
    fuzz::check(result.error().to_string().find("WMI launch: ") != std::string::npos,
                "a failure says it is the WMI launch");
  }
  if (code != 0) return fuzz::check(!result, "a failed run gives no process id"), 0;

  const auto padded = wmi::parse_result(ToolRun{0, "\r\n  " + out + " \r\n", ""});
  fuzz::check(padded.has_value() == result.has_value(), "blanks around the answer change nothing");
  if (!result) return 0;
  fuzz::check(*padded == *result, "blanks around the answer keep the process id");
  fuzz::check(*result != 0, "a process id is not zero");
  fuzz::check(out.find(std::to_string(*result)) != std::string::npos, "the answer holds the id");
  const auto plain = wmi::parse_result(ToolRun{0, "0 " + std::to_string(*result), ""});
  fuzz::check(plain.has_value() && *plain == *result, "the plain answer reads the same id");
  return 0;
}
