#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "mox/store/info.hpp"
#include "mox/store/peer_addresses.hpp"
#include "mox/testkit/temp_home.hpp"
#include "mox/testkit/wait.hpp"

// Several processes write one record of the home store at once: a reader
// never sees a part of one, the record never goes missing, and updates taken
// under the perch's lock are never lost.
namespace mox::store {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Children that each run `work(index)`, forked at once.
class Forked {
 public:
  Forked(int count, const std::function<bool(int)>& work) {
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(work(i) ? 0 : 1);
      EXPECT_GT(child, 0);
      if (child > 0) running_.push_back(child);
    }
  }
  ~Forked() {
    for (const pid_t child : running_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // Reaps the children that have ended, without waiting; true once all have.
  bool finished() {
    std::erase_if(running_, [&](pid_t child) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) != child) return false;
      succeeded_ = succeeded_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return true;
    });
    return running_.empty();
  }
  // Whether every child that has ended exited with status 0.
  bool succeeded() const { return succeeded_; }

 private:
  std::vector<pid_t> running_;
  bool succeeded_ = true;
};

TEST(StoreFault, WritersOfOneRecordInSeveralProcessesLeaveOneWholeRecord) {
  testkit::TempHome home;
  constexpr int kWriters = 2;
  std::vector<peer_addresses::PeerAddrStore> stores(kWriters);
  std::vector<std::string> texts;
  for (int w = 0; w < kWriters; ++w) {
    // Records of different lengths, so that any mix of two shows.
    // Every id is new to its store, so each update takes.
    for (int entry = 0; entry < 50 + 200 * w; ++entry)
      (void)stores[w].update("peer-" + std::to_string(entry),
                             record::json::Value{{"node_id", std::string(64, "ab"[w])}});
    texts.push_back(peer_addresses::render(stores[w]));
  }
  ASSERT_TRUE(stores[0].save(home));

  Forked writers(kWriters, [&](int w) {
    for (int round = 0; round < 150; ++round)
      if (!stores[w].save(home)) return false;
    return true;
  });
  std::size_t reads = 0;
  while (!writers.finished()) {
    const std::string seen = slurp(home.peer_addresses_path());
    ASSERT_TRUE(std::find(texts.begin(), texts.end(), seen) != texts.end())
        << seen.size() << " bytes after " << reads << " reads";
    ++reads;
  }
  EXPECT_TRUE(writers.succeeded());
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), slurp(home.peer_addresses_path())) !=
              texts.end());
  const auto names = std::distance(fs::directory_iterator(home.identity_dir()), {});
  EXPECT_EQ(names, 1) << "a temporary was left behind";
}

TEST(StoreFault, PerchUpdatesFromSeveralProcessesAreNeitherTornNorLost) {
  testkit::TempHome home;
  const fs::path perch = home.perch_dir("agent");
  fs::create_directories(perch);
  auto created = info::InfoJson::create("agent", "now", 1, "s", "online");
  created.last_active_ms = 0;
  ASSERT_TRUE(info::write_info(perch, created));

  constexpr int kWriters = 4;
  constexpr int kUpdates = 50;
  Forked writers(kWriters, [&](int w) {
    for (int i = 0; i < kUpdates; ++i) {
      // Each update takes the count a moment ago and adds one: only a
      // read-modify-write held under the lock loses nothing.
      auto counted = info::update_info(perch, [](info::InfoJson& record) {
        record.last_active_ms = record.last_active_ms.value_or(0) + 1;
      });
      auto flagged = info::set_viewer_count(perch, static_cast<std::uint32_t>(w + 1));
      if (!counted || !flagged) return false;
    }
    return true;
  });
  while (!writers.finished()) {
    const std::string seen = slurp(home.perch_info_path("agent"));
    ASSERT_TRUE(info::from_text(seen)) << seen;
  }
  EXPECT_TRUE(writers.succeeded());
  auto last = info::read_info(perch);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->last_active_ms, std::uint64_t{kWriters * kUpdates});
  EXPECT_EQ(last->id, "agent");
}

}  // namespace
}  // namespace mox::store
