/*
 * Tests the SNTP exchange, the reply parser, the cached clock offset and the time steps, mostly
 * over a real UDP socket on loopback. A responder thread answers with the local clock shifted by a
 * chosen number of seconds, so the result tells which reply was used and the request count tells
 * whether the network was asked. The fixture gives the process-wide cache a steady clock that the
 * test moves by hand, so that 15 minutes pass without waiting. Because the cache outlives a test,
 * the fixture resets it before its cases and hands back the real clock afterwards.
 */
#include "ntp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "mox/testkit/scoped.hpp"
#include "pairing_host.hpp"

namespace mox::net::ntp {
namespace {

using namespace std::chrono_literals;

// An SNTP server on 127.0.0.1 that answers every request with its own clock
// shifted by `offset`, and counts the requests.
class LocalResponder {
 public:
  struct Options {
    std::int64_t offset = 0;
    bool decoys = false;                 // send false replies before the true one
    std::chrono::milliseconds delay{0};  // before each reply
  };

  // The socket is bound and its port read back before the thread starts, since serve() uses fd_
  // without a lock and server() must give the real port at once.
  explicit LocalResponder(Options options) : options_(options) {
    fd_ = open_socket();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the join, or serve() would never leave its loop. The socket is
  // closed last, when no poll or send can still be using it.
  ~LocalResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  // The port stays 0, so the kernel picks a free one on each call. That also gives the stranger in
  // serve() an address different from the responder's.
  static int open_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
  }

  // Builds the reply from zeros and fills in what matters here: the request's transmit timestamp,
  // bytes 40 to 47, goes back as the originate timestamp at 24, and the shifted time goes into the
  // transmit seconds at 40. The fraction stays zero.
  static std::array<std::uint8_t, 48> reply_to(const std::uint8_t* request, std::int64_t offset) {
    std::array<std::uint8_t, 48> reply{};
    reply[0] = 0x24;  // version 4, mode 4 (server)
    std::copy(request + 40, request + 48, reply.begin() + 24);
    // NTP counts seconds from 1900, which is 2208988800 before the Unix epoch. The sum is made in
    // signed 64 bits so that a negative offset such as -3 works.
    const auto secs = static_cast<std::uint32_t>(static_cast<std::int64_t>(local_unix_secs()) +
                                                 offset + 2208988800LL);
    // Most significant byte first: i = 0 shifts by 24 and i = 3 by 0, so 0x83AA7E81 is sent as 83
    // AA 7E 81.
    for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
    return reply;
  }

  void serve() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to stop_ even when no request comes, which bounds how
      // long the destructor waits.
      if (::poll(&wait, 1, 20) <= 0) continue;
      std::uint8_t request[48];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &len) !=
          48) {
        continue;
      }
      // Counted before any reply leaves, so a client that already has its answer also finds its
      // request in the count.
      ++requests_;
      auto send = [&](int fd, const std::array<std::uint8_t, 48>& reply) {
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      if (options_.decoys) {
        // A stranger on another port with a well-formed echo, then the server
        // itself with a reply to some other request.
        const int stranger = open_socket();
        // The echo is right and only the sender's address is wrong. A client that took this reply
        // would see an offset of 100.
        send(stranger, reply_to(request, 100));
        ::close(stranger);
        std::uint8_t other[48] = {};
        // Here the address is right but the echo is eight zero bytes. A client that took it would
        // see 200.
        send(fd_, reply_to(other, 200));
      }
      std::this_thread::sleep_for(options_.delay);
      send(fd_, reply_to(request, options_.offset));
    }
  }

  Options options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The offset is whole seconds of the responder's clock against ours, read a
// moment apart: start early in a second so that both readings fall into it.
void start_early_in_a_second() {
  // Leaves at least about half a second before the next tick. At 0.7 s into a second it sleeps 0.3
  // s and looks again, since a sleep may end at any later moment.
  for (;;) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto into = since - std::chrono::duration_cast<std::chrono::seconds>(since);
    if (into < 500ms) return;
    std::this_thread::sleep_for(1s - into);
  }
}

// Each case sets the server it wants, on a clock of its own.
class CeremonyClock : public ::testing::Test {
 protected:
  // The closure reads now_ through the fixture at each call, so adding to now_ is enough to age
  // the cache. Cases that loop call this again to start each pass from a reset cache.
  void SetUp() override {
    process_cache().reset([this] { return now_; });
  }
  // The closure set above points into this fixture, so it must be replaced before the fixture is
  // destroyed.
  void TearDown() override {
    process_cache().reset([] { return std::chrono::steady_clock::now(); });
  }
  void use_server(const std::string& server) { setting_ = server; }

  std::chrono::steady_clock::time_point now_{};
  ServerSetting setting_ = "off";
};

// A handler installed without SA_RESTART, so that a call it interrupts fails
// with EINTR unless the caller repeats it.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    // Zeroed flags mean no SA_RESTART. The handler does nothing, but it must be there: the default
    // action of SIGUSR1 ends the process.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &saved_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }
  // A copy would put the saved action back a second time, at whatever moment it was destroyed.
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

TEST(CeremonyClockParts, AnExchangeWaitsOnThroughSignals) {
  InterruptingSignal signal;
  // With a reply after 300 ms and a signal about every 20 ms, the wait is interrupted many times,
  // yet must still end well inside the 1500 ms allowed.
  LocalResponder server({.offset = 0, .decoys = false, .delay = 300ms});
  std::promise<pthread_t> asker_thread;
  std::atomic<bool> done{false};
  auto asked = std::async(std::launch::async, [&] {
    asker_thread.set_value(::pthread_self());
    auto secs = sntp_exchange(server.server(), 1500ms);
    done = true;
    return secs;
  });
  // std::async does not tell which thread it uses, so the task passes out its own handle before it
  // starts the exchange.
  const pthread_t asker = asker_thread.get_future().get();
  while (!done) {
    ::pthread_kill(asker, SIGUSR1);
    std::this_thread::sleep_for(20ms);
  }
  const auto secs = asked.get();
  ASSERT_TRUE(secs);
  // Both values are whole seconds read at different moments, so they may differ without any error.
  EXPECT_NEAR(static_cast<double>(*secs), static_cast<double>(local_unix_secs()), 2.0);
}

TEST(CeremonyClockParts, ReplyParsing) {
  std::vector<std::uint8_t> reply(44, 0);
  EXPECT_EQ(parse_reply(reply), std::nullopt);  // transmit seconds 0: before 1970
  reply[40] = 0x83;
  reply[41] = 0xAA;
  reply[42] = 0x7E;
  reply[43] = 0x81;  // 2208988801
  EXPECT_EQ(parse_reply(reply), 1u);
  EXPECT_EQ(parse_reply(std::span(reply).first(43)), std::nullopt);
  // The added bytes are the fraction of a second. Even at their largest they must not round the
  // result up from 1.
  reply.resize(48, 0xFF);
  EXPECT_EQ(parse_reply(reply), 1u);
}

TEST(CeremonyClockParts, Steps) {
  // Steps last 30 seconds and the second field is the time into the step: 59 = 1 * 30 + 29, 60 = 2
  // * 30 + 0.
  EXPECT_EQ(meet::totp_step(59), (meet::TotpStep{1, 29}));
  EXPECT_EQ(meet::totp_step(60), (meet::TotpStep{2, 0}));
  EXPECT_EQ(meet::totp_step(0), (meet::TotpStep{0, 0}));
}

TEST(CeremonyClockParts, TheServerSettingIsTheVariableWhenItIsText) {
  const struct {
    std::optional<std::string> variable;
    ServerSetting setting;
  } cases[] = {{"off", "off"},
               {"", ""},
               {"127.0.0.1:9", "127.0.0.1:9"},
               {std::nullopt, std::nullopt},
               {"\xff:123", std::nullopt}};
  // The byte 0xff never occurs in UTF-8, so the last value is not text and gives the same result
  // as an unset variable.
  for (const auto& c : cases) {
    testkit::ScopedEnv server("MOX_NTP_SERVER", c.variable);
    EXPECT_EQ(pairhost::ntp_server_from_env(), c.setting) << c.variable.value_or("(unset)");
  }
}

TEST_F(CeremonyClock, OffSendsNothingAndIsTheSystemClock) {
  LocalResponder responder({.offset = 5});
  ::testing::internal::CaptureStderr();
  const auto before = local_unix_secs();
  const auto now = ceremony_now(setting_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The second may turn between two readings, so the result is held between one taken before and
  // one taken after.
  EXPECT_GE(now, before);
  EXPECT_LE(now, local_unix_secs());
  EXPECT_EQ(cached_offset(setting_), 0);
  EXPECT_EQ(responder.requests(), 0);
}

TEST_F(CeremonyClock, AnOffsetIsAppliedAndNoticedOnce) {
  for (std::int64_t offset : {5, -3}) {
    SetUp();
    LocalResponder responder({.offset = offset});
    use_server(responder.server());
    ::testing::internal::CaptureStderr();
    start_early_in_a_second();
    const auto local = local_unix_secs();
    const auto now = ceremony_now(setting_);
    // This second reading has to come from the cache, which is why one notice and one request are
    // expected below.
    const auto again = ceremony_now(setting_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock "
                          "skewed; OS clock untouched)\n",
                          offset));
    EXPECT_EQ(cached_offset(setting_), offset);
    // Compared as signed numbers, because the offset may be -3.
    EXPECT_GE(static_cast<std::int64_t>(now), static_cast<std::int64_t>(local) + offset);
    EXPECT_LE(static_cast<std::int64_t>(again),
              static_cast<std::int64_t>(local_unix_secs()) + offset);
    EXPECT_EQ(responder.requests(), 1);
  }
}

TEST_F(CeremonyClock, NoOffsetNoNotice) {
  LocalResponder responder({.offset = 0});
  use_server(responder.server());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cached_offset(setting_), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(responder.requests(), 1);
}

TEST_F(CeremonyClock, OnlyTheReplyThatEchoesOurRequestCounts) {
  LocalResponder responder({.offset = 5, .decoys = true});
  start_early_in_a_second();
  // A failed exchange counts as 0 here, and the difference from the present time can then never be
  // 5.
  EXPECT_EQ(sntp_exchange(responder.server(), 1500ms).value_or(0) - local_unix_secs(), 5u);
}

TEST_F(CeremonyClock, OneQueryPer900Seconds) {
  LocalResponder responder({.offset = 5});
  use_server(responder.server());
  ::testing::internal::CaptureStderr();
  start_early_in_a_second();
  EXPECT_EQ(cached_offset(setting_), 5);
  // 600 seconds are within the 900 for which an answer holds. The next step makes it exactly 900,
  // which is already too old.
  now_ += 10min;
  EXPECT_EQ(cached_offset(setting_), 5);
  EXPECT_EQ(responder.requests(), 1);
  now_ += 5min;  // 15 minutes after the query began
  start_early_in_a_second();
  EXPECT_EQ(cached_offset(setting_), 5);
  EXPECT_EQ(responder.requests(), 2);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(CeremonyClock, NoAnswerIsOffsetZeroAndHoldsToo) {
  // A port where nothing listens, then a text that is no host and port.
  for (std::string server : {std::string("127.0.0.1:9"), std::string()}) {
    SetUp();
    use_server(server);
    const auto started = std::chrono::steady_clock::now();
    // A query without a usable answer is no error to the caller: the ceremony clock then runs on
    // the system time.
    EXPECT_EQ(cached_offset(setting_), 0) << server;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

TEST_F(CeremonyClock, ConcurrentReadersShareOneQuery) {
  LocalResponder responder({.offset = -3});
  use_server(responder.server());
  ::testing::internal::CaptureStderr();
  start_early_in_a_second();
  std::vector<std::thread> readers;
  std::atomic<int> agreed{0};
  for (int i = 0; i < 4; ++i) {
    // The readers start together on an empty cache, so one must do the query while the others wait
    // for its result instead of sending their own.
    readers.emplace_back([&] {
      if (cached_offset(setting_) == -3) ++agreed;
    });
  }
  for (auto& reader : readers) reader.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(agreed, 4);
  EXPECT_EQ(responder.requests(), 1);
}

}  // namespace
}  // namespace mox::net::ntp
