#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "mox/term/pty.hpp"
#include "mox/term/reader.hpp"
#include "output_collector.hpp"

namespace mox::term::reader {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CprMatcher, CountsCompleteQueriesAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::uint64_t> counts;  // per chunk
  };
  const std::vector<Case> cases = {
      {"one query", {"\x1b[6n"}, {1}},
      {"ESC ESC [ 6 n", {"\x1b\x1b[6n"}, {1}},
      {"ESC [ ESC [ 6 n", {"\x1b[\x1b[6n"}, {1}},
      {"ESC [ 6 6 n is none", {"\x1b[66n"}, {0}},
      {"two in one read", {"\x1b[6n\x1b[6n"}, {2}},
      {"split across reads counts in the second", {"abc\x1b[", "6n def"}, {0, 1}},
      {"split after ESC", {"\x1b", "[6n"}, {0, 1}},
      {"a broken split is none", {"\x1b[6", "x\x1b[6n"}, {0, 1}},
      {"other escapes", {"\x1b[5n\x1b[6m\x1b[1;1R"}, {0}},
  };
  for (const auto& c : cases) {
    CprMatcher matcher;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(count_cpr_queries(matcher, bytes(c.chunks[i])), c.counts[i])
          << c.name << ", chunk " << i;
  }
}

// A pipe stands in for the pty, so what the reader writes back can be read exactly.
struct Pipe {
  platform::UniqueFd read_end;
  platform::UniqueFd write_end;
};

Pipe make_pipe(bool nonblocking_write) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  if (nonblocking_write) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  return Pipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

std::string read_some(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST(ReaderThread, AnswersASplitQueryOnceBeforeTheChunkReachesTheSink) {
  Pipe output = make_pipe(false);
  Pipe answers = make_pipe(true);
  auto writer = std::make_shared<pty::PtyWriter>(std::move(answers.write_end));
  testing::OutputCollector out;
  std::vector<std::string> answers_seen_at_sink;
  const int answers_fd = answers.read_end.get();
  ::fcntl(answers_fd, F_SETFL, O_NONBLOCK);
  auto sink = out.sink();
  auto handle =
      start_reader_thread(std::move(output.read_end), writer,
                          [&, sink = std::move(sink)](std::span<const std::uint8_t> chunk) mutable {
                            answers_seen_at_sink.push_back(read_some(answers_fd, 64));
                            sink(chunk);
                          });
  ASSERT_EQ(::write(output.write_end.get(), "abc\x1b[", 5), 5);
  ASSERT_TRUE(out.wait_for_size(5));
  ASSERT_EQ(::write(output.write_end.get(), "6n def", 6), 6);
  ASSERT_TRUE(out.wait_for_size(11));
  output.write_end.reset();
  ASSERT_TRUE(handle.wait_finished(10s));
  EXPECT_EQ(out.text(), "abc\x1b[6n def");
  EXPECT_EQ(answers_seen_at_sink, (std::vector<std::string>{"", "\x1b[1;1R"}));
  EXPECT_EQ(handle.cpr_count(), 1u);
  EXPECT_EQ(handle.bytes_read(), 11u);
}

TEST(PtyWriter, AnswersOwedDuringABlockedInputWriteFollowIt) {
  Pipe pipe = make_pipe(true);
  auto writer = std::make_shared<pty::PtyWriter>(std::move(pipe.write_end));
  // More than the pipe holds, so the input write waits for the reading side.
  const std::string input(256 * 1024, 'i');
  auto input_done =
      std::async(std::launch::async, [&] { return writer->write_all(bytes(input)).has_value(); });
  ASSERT_EQ(input_done.wait_for(100ms), std::future_status::timeout);
  writer->answer_queries(2);  // must not wait, and must not cut into the input
  EXPECT_TRUE(writer->answers_owed());
  std::string seen = read_some(pipe.read_end.get(), input.size());
  ASSERT_TRUE(input_done.get());
  // What the input writer could not pass on without waiting, the reader's next
  // attempt does.
  EXPECT_FALSE(writer->retry_answers());
  seen += read_some(pipe.read_end.get(), 12);
  EXPECT_EQ(seen, input + "\x1b[1;1R\x1b[1;1R");
}

// The child echoes a paste full of queries; the answers go back into its input.
// Answering must never wait on the input writer, which waits on the child, which
// waits on us to read its output.
TEST(ReaderThread, LargePasteWithQueriesIntoCatCompletes) {
  auto spawned = pty::spawn_in_pty("sh", {"-c", "stty raw -echo; printf READY; exec cat"},
                                   pty::size(24, 80), std::nullopt, {});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().to_string();
  auto session = *spawned;
  testing::OutputCollector out;
  auto handle = start_reader(*session, out.sink());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(out.wait_for_text("READY"));

  std::string paste;
  std::uint64_t queries = 0;
  while (paste.size() < (1u << 20)) {
    paste += "some pasted text of a line\x1b[6n";
    ++queries;
    if (queries % 4 == 0) paste += '\n';
  }
  auto pasted =
      std::async(std::launch::async, [&] { return session->write(bytes(paste)).has_value(); });
  const bool completed = pasted.wait_for(30s) == std::future_status::ready;
  if (!completed) session->kill();  // frees the stuck write, so the test can end
  ASSERT_TRUE(completed) << "the paste did not complete";
  EXPECT_TRUE(pasted.get());

  const std::string answer = "\x1b[1;1R";
  const std::size_t expected = 5 + paste.size() + queries * answer.size();
  EXPECT_TRUE(out.wait_for_size(expected, 30s)) << out.text().size() << " of " << expected;
  session->kill();
  (void)session->wait();  // killed: its code says only that
  ASSERT_TRUE(handle->wait_finished(10s));
  EXPECT_EQ(handle->cpr_count(), queries);

  // Every answer arrived whole and none is missing: without them the echo is the paste.
  std::string echoed = out.text().substr(5);
  std::uint64_t answers = 0;
  for (auto at = echoed.find(answer); at != std::string::npos; at = echoed.find(answer, at)) {
    echoed.erase(at, answer.size());
    ++answers;
  }
  EXPECT_EQ(answers, queries);
  EXPECT_TRUE(echoed == paste) << "echo differs from the paste";
}

}  // namespace
}  // namespace mox::term::reader
