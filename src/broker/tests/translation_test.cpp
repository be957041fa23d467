/*
 * Checks the way from a translation binary's output to the bytes typed into a session: key names,
 * command lines, the line splitter, the command queue, input held back during a job, and the child
 * process with its input pipe. Parsing rules are run as tables of cases. The queues are mostly
 * driven from one thread with zero timeouts, so a receive tells at once what is waiting. The
 * process tests start real `sleep` and `cat` children and bound the elapsed time, so their margins
 * are part of what is checked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "mox/platform/env.hpp"
#include "mox/platform/process.hpp"
#include "mox/record/json.hpp"
#include "mox/testkit/scoped.hpp"
#include "mox/testkit/wait.hpp"
#include "translation_keys.hpp"
#include "translation_line_reader.hpp"
#include "translation_lines.hpp"
#include "translation_process.hpp"
#include "translator.hpp"

namespace mox::broker::translation {
namespace {

using namespace std::chrono_literals;

// A literal passed here ends at its first NUL, so the cases that type a zero byte spell out
// KeyBytes{0x00} instead.
KeyBytes bytes(std::string_view text) { return KeyBytes(text.begin(), text.end()); }

TEST(KeyNames, TableOfNamesAndWhatTheyType) {
  struct Case {
    std::string_view name;
    std::optional<KeyBytes> typed;
  };
  // The refused names each miss all three readings: "ctrl+shift+a" leaves "shift+a" after the
  // prefix, which is neither one character nor "space", and blanks trim to no character at all. "
  // é " is accepted although it is two bytes, because characters are counted and not bytes.
  const std::vector<Case> cases{
      {"enter", bytes("\r")},
      {"  Enter \t", bytes("\r")},
      {"return", bytes("\r")},
      {"CR", bytes("\r")},
      {"newline", bytes("\n")},
      {"lf", bytes("\n")},
      {"tab", bytes("\t")},
      {"esc", bytes("\x1b")},
      {"Escape", bytes("\x1b")},
      {"backspace", bytes("\x7f")},
      {"bs", bytes("\x7f")},
      {"space", bytes(" ")},
      {"up", bytes("\x1b[A")},
      {"down", bytes("\x1b[B")},
      {"right", bytes("\x1b[C")},
      {"left", bytes("\x1b[D")},
      {"home", bytes("\x1b[H")},
      {"end", bytes("\x1b[F")},
      {"pageup", bytes("\x1b[5~")},
      {"PgUp", bytes("\x1b[5~")},
      {"pagedown", bytes("\x1b[6~")},
      {"PgDn", bytes("\x1b[6~")},
      {"delete", bytes("\x1b[3~")},
      {"del", bytes("\x1b[3~")},
      {"insert", bytes("\x1b[2~")},
      {"ins", bytes("\x1b[2~")},
      // Control keys.
      {"CTRL+C", bytes("\x03")},
      {"c-c", bytes("\x03")},
      {"ctrl+space", KeyBytes{0x00}},
      {"ctrl+@", KeyBytes{0x00}},
      {"ctrl+[", bytes("\x1b")},
      {"ctrl+?", bytes("\x7f")},
      {"c-z", bytes("\x1a")},
      {"ctrl+\\", bytes("\x1c")},
      {"ctrl+_", bytes("\x1f")},
      // One character, in the case it was written.
      {"A", bytes("A")},
      {"a", bytes("a")},
      {" é ", bytes("\xc3\xa9")},
      {"c", bytes("c")},
      {"+", bytes("+")},
      // Nothing.
      {"ab", std::nullopt},
      {"ctrl+1", std::nullopt},
      {"ctrl+shift+a", std::nullopt},
      {"ctrl+", std::nullopt},
      {"c-", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"f1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key_name(c.name), c.typed) << '"' << c.name << '"';
}

TEST(KeyNames, ControlBytesOfTheRestAfterThePrefix) {
  EXPECT_EQ(ctrl_key_byte("a"), 0x01);
  EXPECT_EQ(ctrl_key_byte("z"), 0x1A);
  EXPECT_EQ(ctrl_key_byte("space"), 0x00);
  EXPECT_EQ(ctrl_key_byte("]"), 0x1D);
  EXPECT_EQ(ctrl_key_byte("^"), 0x1E);
  // Near misses: "{" comes right after 'z' in ASCII, "é" is one character but two bytes, and
  // "spac" is not the one word that is known.
  for (std::string_view none : {"", "1", "{", "aa", "é", "spac"})
    EXPECT_EQ(ctrl_key_byte(none), std::nullopt) << none;
}

std::string reader_message(std::string_view text) {
  // The parser's own message, so that expectations do not pin its wording. The text must fail to
  // parse, since error() is read without asking first.
  return record::json::parse(text).error().message;
}

// A command as text, to compare whole commands in one expectation.
std::string shown(const KeyCmd& command) {
  // What matches none of the three tests is shown as "Commit", so a new kind of command needs its
  // own line here.
  if (auto* key = std::get_if<Key>(&command)) return "Key " + key->key;
  if (auto* text = std::get_if<Text>(&command)) return "Text " + text->text;
  if (auto* delay = std::get_if<Delay>(&command)) return "Delay " + std::to_string(delay->delay_ms);
  return "Commit";
}

TEST(KeyCommands, FirstFittingFormWinsAndARepeatedKeySpoilsItsForm) {
  struct Case {
    std::string_view line;
    std::string command;
  };
  // Key is tried before text and text before commit. With "key" given twice the key form no longer
  // fits and the text is used, while a repeated "x" spoils nothing because no form reads it. A
  // commit counts whatever its boolean says.
  const std::vector<Case> cases{
      {R"({"key":"enter"})", "Key enter"},
      {R"({"text":"hi","key":"tab"})", "Key tab"},
      {R"({"key":"a","key":"b","text":"t"})", "Text t"},
      {R"({"key":5,"text":"t"})", "Text t"},
      {R"({"text":"t","commit":true})", "Text t"},
      {R"({"delay_ms":250,"x":1,"x":2})", "Delay 250"},
      {R"({"delay_ms":-1,"commit":false})", "Commit"},
      {R"({"commit":false})", "Commit"},
  };
  for (const auto& c : cases) {
    auto command = read_key_cmd(c.line);
    ASSERT_TRUE(command) << c.line << ": " << command.error();
    EXPECT_EQ(shown(*command), c.command) << c.line;
  }
  // These are all valid JSON, so they get the one fixed message: 5.0 is not taken as a whole
  // number, and an array does not stand in for an object.
  for (std::string_view none :
       {R"({"delay_ms":-1})", R"({"delay_ms":5.0})", R"({"text":"a","text":"b"})",
        R"({"commit":"yes"})", R"({})", R"(["key","a"])", R"("text")", "null"})
    EXPECT_EQ(read_key_cmd(none), std::unexpected(std::string(kNoKeyCmdForm))) << none;
  // Text that is not JSON gets the parser's message instead, so the two failures can be told apart
  // in the diagnostics.
  EXPECT_EQ(read_key_cmd("not json"), std::unexpected(reader_message("not json")));
}

TEST(ToBinaryLines, CompactWithTheTypeFirst) {
  EXPECT_EQ(encode_line(InitLine{"agent-1", "box"}),
            R"({"type":"init","endpoint_id":"agent-1","node":"box"})");
  EXPECT_EQ(encode_line(InitLine{}), R"({"type":"init","endpoint_id":"","node":""})");
  // The expected text is a raw string, so its \n is a backslash and an n. A line break inside an
  // envelope has to leave escaped, or it would end the line early for the binary; é goes out as it
  // is.
  EXPECT_EQ(encode_line(EventLine{"say \"hi\"\n\tnow é"}),
            R"({"type":"event","envelope":"say \"hi\"\n\tnow é"})");
  EXPECT_EQ(encode_line(InputLine{}), R"({"type":"input"})");
}

TEST(CommitDeadline, StrictNumberOfMillisecondsElseFiveSeconds) {
  struct Case {
    std::optional<std::string_view> text;
    std::chrono::milliseconds deadline;
  };
  // A leading plus is accepted, but blanks, a minus, a fraction or an empty value fall back to the
  // default. The largest 64-bit number still parses; it is more than the signed count of
  // milliseconds can hold, so it is cut to the maximum.
  const std::vector<Case> cases{
      {std::nullopt, 5000ms},
      {"200", 200ms},
      {"+200", 200ms},
      {"0", 0ms},
      {"", 5000ms},
      {" 200", 5000ms},
      {"200 ", 5000ms},
      {"-1", 5000ms},
      {"2.5", 5000ms},
      {"abc", 5000ms},
      {"18446744073709551616", 5000ms},  // beyond 64 bits
      {"18446744073709551615", std::chrono::milliseconds::max()},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env("MOX_INJECT_COMMIT_DEADLINE_MS",
                           c.text ? std::optional<std::string>(*c.text) : std::nullopt);
    EXPECT_EQ(broker::inject_commit_deadline(), c.deadline) << c.text.value_or("(unset)");
  }
  // A far deadline is held at the clock's end instead of wrapping into the past.
  EXPECT_EQ(deadline_after(std::chrono::milliseconds::max()), Clock::time_point::max());
}

broker::InputChunk chunk_of(std::string_view text) { return {text.begin(), text.end()}; }

// The bytes of what a take gave, in order; none when it gave nothing.
std::optional<std::string> text_of(const std::optional<std::vector<broker::HeldChunk>>& taken) {
  if (!taken) return std::nullopt;
  std::string text;
  for (const auto& chunk : *taken) text.append(chunk.bytes().begin(), chunk.bytes().end());
  return text;
}

TEST(TranslatorLinkTest, HoldsOnlyDuringAJobAndReleasesInOrder) {
  broker::InjectHandle inject(std::make_shared<broker::InputQueue>(8, 64), std::nullopt);
  // The result of hold is dereferenced unasked. That holds here because the five chunks come to 8
  // bytes in all, within the 8 places and 64 bytes of the queue.
  auto held = [&](std::string_view text) { return std::move(*inject.hold(chunk_of(text))); };
  broker::TranslatorLink link;
  // True means that no job runs and the link has kept nothing; false means that it took the chunk
  // and will give it out with a later take.
  EXPECT_TRUE(link.buffer_input(held("ab")));
  EXPECT_EQ(link.take_pending(), std::nullopt);
  link.begin_job();
  EXPECT_FALSE(link.buffer_input(held("ab")));
  EXPECT_FALSE(link.buffer_input(held("c")));
  EXPECT_EQ(text_of(link.take_pending()), "abc");
  // Still in the job until a take finds nothing.
  EXPECT_FALSE(link.buffer_input(held("c")));
  EXPECT_EQ(text_of(link.take_pending()), "c");
  // The empty take is what ends the job. Input that arrives while an earlier batch is being
  // released therefore waits for the next take and cannot overtake that batch.
  EXPECT_EQ(link.take_pending(), std::nullopt);
  EXPECT_TRUE(link.buffer_input(held("c")));
}

// Held input counts in the queue's bounds, places and bytes, from its hold
// on, as if it were queued already; so once queued it always fits. What is
// sent straight in goes ahead of it, as a job's keys go ahead of the input
// held while the job ran, so the room set aside is not counted against it.
TEST(HeldInput, TakesItsRoomFromItsHoldOnAndWhatIsSentGoesAheadOfIt) {
  // Two places and 10 bytes. The first hold takes 6 bytes, so 5 more would make 11 and are
  // refused, while 4 more make exactly 10 and fit.
  auto queue = std::make_shared<broker::InputQueue>(2, 10);
  broker::InjectHandle inject(queue, std::nullopt);
  auto six = inject.hold(chunk_of("666666"));
  ASSERT_TRUE(six);
  EXPECT_FALSE(inject.hold(chunk_of("55555")));
  auto four = inject.hold(chunk_of("4444"));
  ASSERT_TRUE(four);
  // An empty chunk needs no bytes but still a place, and both are taken.
  EXPECT_FALSE(inject.hold({}));
  // Held input dropped unqueued gives its room back.
  four.reset();
  // The held chunk is a temporary here and gives its room back at the end of the statement, so
  // only the six bytes stay held.
  EXPECT_TRUE(inject.hold(chunk_of("4444")));

  // Sent input is measured against queued input alone: 5 bytes fit although 6 are held, 6 more
  // would make 11, and 4 more make 9 and fill the second place.
  EXPECT_TRUE(inject.enqueue(chunk_of("55555")));
  EXPECT_FALSE(inject.enqueue(chunk_of("666666")));
  EXPECT_TRUE(inject.enqueue(chunk_of("4444")));
  EXPECT_FALSE(inject.enqueue({}));
  EXPECT_FALSE(inject.hold({}));
  // Released, held input goes in behind what was sent, past the bounds.
  inject.queue_held(std::move(*six));
  // Three chunks and 15 bytes now stand in a queue of two places and 10 bytes, with the held one
  // last.
  EXPECT_EQ(queue->recv(), chunk_of("55555"));
  EXPECT_EQ(queue->recv(), chunk_of("4444"));
  EXPECT_EQ(queue->recv(), chunk_of("666666"));
  // Taken by the writer, the chunks leave their places, but their bytes only
  // once written.
  EXPECT_FALSE(inject.hold(chunk_of("1")));
  // Of the 15 bytes 9 are now written, which leaves 6 counted: 5 more would pass the bound of 10,
  // and 4 more just meet it.
  queue->done(5);
  queue->done(4);
  EXPECT_FALSE(inject.hold(chunk_of("55555")));
  EXPECT_TRUE(inject.hold(chunk_of("4444")));
}

// The output reader, fed through a pipe of our own.
std::vector<KeyCmd> read_output(std::string_view text) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The whole text is written before anything reads, so it must fit into the pipe's buffer or this
  // call would block for good.
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto keys = std::make_shared<KeyQueue>(1u << 20);
  // The job must begin before the reader runs, as the queue drops commands offered outside one.
  keys->begin_job();
  OutputFigures figures;
  // Runs on this thread and comes back at the end of the output, which the closed write end
  // provides, or at a line it will not go past. It owns the read end from here on.
  stdout_reader_loop(platform::UniqueFd(fds[0]), keys, 1u << 20, figures);
  std::vector<KeyCmd> out;
  while (auto command = keys->recv_for(0ms)) out.push_back(std::move(*command));
  EXPECT_TRUE(keys->ended());
  return out;
}

TEST(KeyQueueTest, TakesCommandsOnlyWhileAJobRuns) {
  KeyQueue keys(1u << 20);
  // True although the command is dropped: the answer only tells the reader whether to go on
  // reading.
  EXPECT_TRUE(keys.offer(Text{"between jobs"}));
  keys.begin_job();
  EXPECT_EQ(keys.recv_for(0ms).has_value(), false);
  EXPECT_TRUE(keys.offer(Text{"first"}));
  EXPECT_TRUE(keys.offer(Text{"after the commit"}));
  auto first = keys.recv_for(0ms);
  ASSERT_TRUE(first && std::holds_alternative<Text>(*first));
  EXPECT_EQ(std::get<Text>(*first).text, "first");
  // Drops "after the commit", which was still waiting, so the next job cannot type what was left
  // over from this one.
  keys.end_job();
  EXPECT_TRUE(keys.offer(Commit{}));
  keys.begin_job();
  EXPECT_EQ(keys.recv_for(0ms).has_value(), false);
  // Once the worker has gone, the reader hears of it.
  keys.close();
  EXPECT_FALSE(keys.offer(Commit{}));
  EXPECT_TRUE(keys.ended());
}

// While a Delay holds the worker up, what waits has a bound: the binary past
// it is refused, nothing of it is kept, and the pause ends.
TEST(KeyQueueTest, RefusesABinaryPastItsBoundAndEndsThePause) {
  KeyQueue keys(1000);
  // Between jobs there is nothing to fault, so the refusal is turned down and the queue stays open
  // for the job that follows.
  EXPECT_FALSE(keys.refuse_in_job("between jobs"));
  keys.begin_job();
  std::promise<bool> paused;
  // It does not matter whether the pause starts before or after the refusal: the wait looks at its
  // condition first, so either way it returns false.
  std::thread pausing([&] { paused.set_value(keys.pause_for(10min)); });
  // One command alone is taken whatever its size.
  EXPECT_TRUE(keys.offer(Text{std::string(2000, 'x')}));
  // The waiting text alone is past the bound, so there is no room left for even the smallest
  // command.
  EXPECT_FALSE(keys.offer(Key{"a"}));
  EXPECT_EQ(keys.refusal(), "more than 1000 bytes of key commands waiting");
  auto pause = paused.get_future();
  // Checked with a limit of its own, because a pause that missed the refusal would last ten
  // minutes.
  EXPECT_EQ(pause.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pause.get());
  pausing.join();
  EXPECT_TRUE(keys.ended());
  // The text of 2000 bytes had been accepted, but the refusal throws it away too.
  EXPECT_FALSE(keys.recv_for(0ms));
  EXPECT_FALSE(keys.offer(Commit{}));
}

TEST(KeyQueueTest, ARefusalForALineDuringAJobEndsIt) {
  KeyQueue keys(1000);
  keys.begin_job();
  EXPECT_TRUE(keys.offer(Text{"typed before"}));
  EXPECT_TRUE(keys.refuse_in_job("a line longer than 9 bytes"));
  EXPECT_EQ(keys.refusal(), "a line longer than 9 bytes");
  // "typed before" was accepted ahead of the refusal and is still not given out: a refused binary
  // types nothing more.
  EXPECT_FALSE(keys.recv_for(0ms));
  EXPECT_TRUE(keys.ended());
  // A pause after it does not wait.
  EXPECT_FALSE(keys.pause_for(10min));
}

// The lines of a stream fed in pieces of `piece` bytes, and what came past the bound.
std::vector<std::string> split(std::string_view stream, std::size_t piece, std::size_t max_line,
                               LineReader* used = nullptr) {
  LineReader own(max_line);
  // A caller that wants the reader's counters afterwards passes its own reader, and then
  // `max_line` is not used.
  LineReader& reader = used ? *used : own;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(stream.substr(at, piece));
    // A piece is drained before the next is fed, since feed replaces what was left. The texts are
    // copied because they last only until the following call.
    while (auto item = reader.next()) {
      if (const auto* line = std::get_if<LineReader::Line>(&*item))
        out.emplace_back(line->text);
      else
        out.push_back("too long: " + std::string(std::get<LineReader::TooLong>(*item).start));
    }
  }
  if (auto last = reader.last_line()) out.push_back("last: " + std::string(*last));
  return out;
}

TEST(LineReaderTest, SplitsAtLineEndsInAnyPiecesAndSkipsWhatPassesTheBound) {
  // With a bound of 8, "abcdefgh" just fits and one more byte is too long. The report stops at the
  // ninth byte, so the twelve-byte line shows the same start. Only a CR right before an LF is
  // removed, which is why the last line keeps its own.
  const std::string stream = "ab\r\n\nabcdefgh\nabcdefghi\nnext\r\nabcdefghijkl\nend\r";
  const std::vector<std::string> lines{
      "ab", "", "abcdefgh", "too long: abcdefghi", "next", "too long: abcdefghi", "last: end\r"};
  // From single bytes up to the whole stream of 47 bytes in one piece, so that line ends, CRs and
  // the bound fall on different sides of a cut.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 8u, 100u})
    EXPECT_EQ(split(stream, piece, 8), lines) << piece;
  // A line past the bound that has not ended yet is not the last line.
  EXPECT_EQ(split("abcdefghijk", 4, 8), std::vector<std::string>{"too long: abcdefghi"});
}

TEST(LineReaderTest, LooksAtEachByteOnceAndKeepsNoMoreThanItsBound) {
  constexpr std::size_t kBound = 1u << 20;
  LineReader reader(kBound);
  std::string stream(kBound, 'k');
  stream += '\n';
  stream += std::string(3 * kBound, 'x');
  stream += "\nafter\n";
  const auto lines = split(stream, 8192, kBound, &reader);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kBound);
  EXPECT_EQ(lines[1], "too long: " + std::string(LineReader::kShown, 'x'));
  EXPECT_EQ(lines[2], "after");
  // Scanning a kept part again for each new piece would make this count larger than the stream.
  EXPECT_EQ(reader.looked_at(), stream.size());
  // The figure is the buffer's capacity and not its fill, so growth by doubling past the bound
  // would show up here.
  EXPECT_LE(reader.most_kept(), kBound);
}

TEST(OutputReader, SkipsBlankAndBadLinesAndStopsAtInvalidUtf8) {
  ::testing::internal::CaptureStderr();
  // The last line has no line end and must still be read, as a binary may exit without writing
  // one.
  auto commands =
      read_output("  \r\n{\"text\":\"a\"}\r\nnot json\n{\"nothing\":1}\n{\"commit\":false}");
  // Collected before the first ASSERT, which returns on failure and would leave the capture
  // running.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(shown(commands[0]), "Text a");
  EXPECT_EQ(shown(commands[1]), "Commit");
  EXPECT_NE(
      diagnostics.find("TRANSLATION_BIN_BAD_LINE: " + reader_message("not json") + ": not json\n"),
      std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find(std::string("TRANSLATION_BIN_BAD_LINE: ") +
                             std::string(kNoKeyCmdForm) + ": {\"nothing\":1}\n"),
            std::string::npos)
      << diagnostics;

  // The byte 0xff occurs nowhere in UTF-8. The reader stops there instead of skipping the line, so
  // the good line after it is not read either.
  EXPECT_TRUE(read_output("{\"text\":\"\xff\"}\n{\"text\":\"after\"}\n").empty());
}

// A child with its input piped to us, as the broker starts a binary.
TranslatorProcess start(std::string program, std::vector<std::string> args) {
  platform::process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.env = platform::env::snapshot();
  command.stdin_mode = platform::process::Stdio::Pipe;
  auto spawned = platform::process::spawn(command);
  EXPECT_TRUE(spawned) << spawned.error().message;
  return TranslatorProcess(std::move(spawned->child), std::move(spawned->stdin_pipe));
}

TEST(TranslatorProcessTest, AStalledInputFailsWithinItsBoundAndStaysFailed) {
  // `sleep` does not read its input, so the pipe fills up and then stays full.
  auto process = start("sleep", {"30"});
  const auto started = Clock::now();
  IoResult<> sent;
  int lines = 0;
  while ((sent = process.send_line(InputLine{}, 50ms))) ASSERT_LT(++lines, 100000);
  // A line is 17 bytes with its LF, so a Linux pipe of the usual 64 KiB takes about 3855 of them.
  EXPECT_GT(lines, 1000);  // the pipe took its fill first
  EXPECT_EQ(sent.error().kind, platform::IoErrorKind::TimedOut);
  EXPECT_LT(Clock::now() - started, 2s);

  const auto again = Clock::now();
  // The failure is remembered: with 5 s allowed, the call still has to return well before that,
  // without waiting for room again.
  EXPECT_FALSE(process.send_line(InputLine{}, 5s));
  EXPECT_LT(Clock::now() - again, 1s);
}

// A notice the binary has no room for is dropped whole, without a wait, and
// the input stays open: what goes after it arrives whole.
TEST(TranslatorProcessTest, ANoticeWithoutRoomIsDroppedWholeAndTheInputStaysOpen) {
  // The pipe is made here so that the test keeps the reading end and can see what arrived. The
  // child is not given it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd binary_side(fds[0]);
  platform::process::Command command;
  command.program = "sleep";
  command.args = {"30"};
  command.env = platform::env::snapshot();
  auto spawned = platform::process::spawn(command);
  ASSERT_TRUE(spawned) << spawned.error().message;
  TranslatorProcess process(std::move(spawned->child), platform::UniqueFd(fds[1]));
  const std::string notice = encode_line(InputLine{}) + "\n";
  std::size_t sent = 0;
  IoResult<> noticed;
  const auto started = Clock::now();
  while ((noticed = process.send_notice(InputLine{}))) ASSERT_LT(++sent, 100000u);
  EXPECT_GT(sent, 1000u);
  EXPECT_LT(Clock::now() - started, 2s);
  // None of these may leave even a few bytes behind, or the comparison with whole notices below
  // would fail.
  for (int dropped = 0; dropped < 100; ++dropped) EXPECT_FALSE(process.send_notice(InputLine{}));
  EXPECT_LT(Clock::now() - started, 2s) << "a notice waited for room";

  std::string read;
  std::array<char, 4096> buffer;
  // Reads as much as was accepted and then stops, because the write end is still open and one more
  // read on the empty pipe would block.
  while (read.size() < sent * notice.size()) {
    const ssize_t n = ::read(binary_side.get(), buffer.data(), buffer.size());
    ASSERT_GT(n, 0);
    read.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::string whole;
  for (std::size_t i = 0; i < sent; ++i) whole += notice;
  EXPECT_EQ(read, whole);
  ASSERT_TRUE(process.send_line(EventLine{"after"}, 1s));
  const ssize_t n = ::read(binary_side.get(), buffer.data(), buffer.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
            encode_line(EventLine{"after"}) + "\n");
  process.shutdown();
}

TEST(TranslatorProcessTest, ANoticeBehindAStalledLineGivesUpInTime) {
  auto process = start("sleep", {"30"});
  std::promise<pid_t> stalled_thread;
  std::thread stalled([&] {
    stalled_thread.set_value(::gettid());
    // 200000 bytes are more than the pipe takes, so the call writes a part, waits for room and
    // fails after 700 ms.
    EXPECT_FALSE(process.send_line(EventLine{std::string(200000, 'x')}, 700ms));
  });
  // The stalled line holds the input while it waits for room in the full pipe.
  EXPECT_TRUE(testkit::blocks_in(stalled_thread.get_future().get(), SYS_ppoll));
  const auto started = Clock::now();
  EXPECT_FALSE(process.send_line(InputLine{}, kNoticeWriteBound));
  // The limit lies below the 700 ms of the stalled line, to tell giving up in time from merely
  // waiting until that line is done.
  EXPECT_LT(Clock::now() - started, 600ms);
  stalled.join();
}

TEST(TranslatorProcessTest, ShutdownReapsAnExitingBinaryAtOnceAndKillsAStubbornOne) {
  auto exits_at_eof = start("cat", {});
  auto started = Clock::now();
  exits_at_eof.shutdown();
  // `cat` exits once its input closes. The limit is under the 500 ms that a stubborn child is
  // given, so it shows that the grace time was not waited out.
  EXPECT_LT(Clock::now() - started, 450ms);
  // Closed input: lines are dropped without an error.
  EXPECT_TRUE(exits_at_eof.send_line(InputLine{}, 10ms));

  auto stubborn = start("sleep", {"30"});
  started = Clock::now();
  stubborn.shutdown();
  const auto took = Clock::now() - started;
  // Closing its input does not end `sleep`, so shutdown has to wait its grace time before it
  // kills; the lower limit proves that wait.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2s);
  // Shutting down again, with the child already reaped, has to be harmless.
  stubborn.shutdown();
}

}  // namespace
}  // namespace mox::broker::translation
