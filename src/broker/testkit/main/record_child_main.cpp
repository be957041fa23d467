// Writes a piece of the record stream of mox/testkit/records.hpp:
//   record_child FROM COUNT [BYTES_PER_SECOND]
// the bytes [FROM, FROM + COUNT) to standard output, at full speed or at
// about the rate given, then exits 0.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

#include "mox/platform/fd_io.hpp"
#include "mox/testkit/records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using mox::testkit::records::kRecordBytes;

constexpr std::size_t kBlockRecords = 4096;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: record_child FROM COUNT [BYTES_PER_SECOND]\n");
    return 64;
  }
  std::uint64_t at = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t end = at + std::strtoull(argv[2], nullptr, 10);
  const double rate = argc == 4 ? std::strtod(argv[3], nullptr) : 0;
  const auto start = Clock::now();
  const std::uint64_t first = at;
  while (at < end) {
    // Small pieces at a rate, so the stream comes steadily rather than in bursts.
    const std::size_t most = rate > 0 ? 4096 : kBlockRecords * kRecordBytes;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, most));
    const std::string block = mox::testkit::records::bytes(at, n);
    if (!mox::platform::fd_io::write_all(STDOUT_FILENO, std::as_bytes(std::span(block)))) return 3;
    at += n;
    if (rate > 0)
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(at - first) / rate)));
  }
  return 0;
}
