/*
 * Drives listeners and clients on Unix sockets in a throwaway folder: who may use the folder, who
 * holds a name, how accepting stops and how bytes travel. A bind makes the private folder, takes a
 * lock file beside the socket and removes both files when the listener goes, so many tests turn on
 * when a listener's scope ends. Checks of a folder and real binds are compared with each other,
 * since both must give the same verdict. Tests that need a killed server or a peer of another user
 * fork a child, and some are skipped without root.
 */
#include "mox/platform/local_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mox/platform/child.hpp"
#include "mox/platform/env.hpp"

namespace mox::platform::local_socket {
namespace fs = std::filesystem;
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// Takes a whole stream or the reading half of a split one, as both have read_exact. It blocks
// until `size` bytes have come or the read fails.
std::string read_text(const auto& from, std::size_t size) {
  std::string text(size, '\0');
  auto done = from.read_exact(std::as_writable_bytes(std::span(text)));
  EXPECT_TRUE(done.has_value()) << done.error().message;
  return text;
}

// lstat looks at a link itself and not at its target; the mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(LocalSocketDir, DefaultsToTheRuntimeFolderElseAPerUserTmpFolder) {
  // The environment belongs to the whole process, so the value is put back at the end; if there
  // was none, the unset below already leaves it as it was.
  const auto saved = env::get("XDG_RUNTIME_DIR");
  const fs::path fallback = "/tmp/mox-" + std::to_string(::geteuid());
  env::set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(default_dir(), fs::path("/run/user/7/mox"));
  // An empty value counts as no value: the fallback is used, not a path built from an empty
  // string.
  env::set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(default_dir(), fallback);
  env::unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_dir(), fallback);
  if (saved) env::set("XDG_RUNTIME_DIR", *saved);
}

TEST(LocalSocketDir, AnotherUsersIsInItsRuntimeFolderOnlyWhenThatIsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to make folders of other users";
  std::string pattern = (fs::temp_directory_path() / "mox-runs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path runs = pattern;
  for (const uid_t uid : {7, 8}) fs::create_directory(runs / std::to_string(uid));
  ASSERT_EQ(::chown((runs / "7").c_str(), 7, 7), 0);
  // Folder 8 is given to user 9, so its name fits user 8 but its owner does not.
  ASSERT_EQ(::chown((runs / "8").c_str(), 9, 9), 0);
  fs::create_directory_symlink(runs / "7", runs / "10");
  // lchown gives user 10 the link alone. A plain chown would follow it and give away folder 7,
  // which must stay with user 7 for the first check.
  ASSERT_EQ(::lchown((runs / "10").c_str(), 10, 10), 0);

  EXPECT_EQ(user_runtime_dir(7, runs), runs / "7");
  EXPECT_EQ(user_runtime_dir(8, runs), std::nullopt);   // another's
  EXPECT_EQ(user_runtime_dir(10, runs), std::nullopt);  // a link
  EXPECT_EQ(user_runtime_dir(11, runs), std::nullopt);  // none
  fs::remove_all(runs);

  // This uid fits an unsigned 32-bit number but would turn negative as an int, so the path also
  // shows that it is printed unsigned.
  const SocketDir without = user_dir(4000000000u);
  EXPECT_EQ(without.path, fs::path("/tmp/mox-4000000000"));
  EXPECT_EQ(without.owner, 4000000000u);
}

// Gives each test a fresh root_. dir_ is only named, not made, so that a bind or
// ensure_private_dir has to create it.
class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mox-sock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "run";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path dir_;
};

TEST_F(LocalSocketTest, BindCreatesAPrivateFolderAndDropRemovesTheSocketAndItsLock) {
  {
    auto listener = Listener::bind("broker.sock", dir_);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(listener->path(), dir_ / "broker.sock");
    EXPECT_TRUE(fs::is_socket(dir_ / "broker.sock"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "broker.sock.lock"));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  auto refused = connect("broker.sock", dir_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::NotFound);
  // Nothing of the first listener is in the way of a new one; this one goes again at the end of
  // the statement.
  EXPECT_TRUE(Listener::bind("broker.sock", dir_).has_value());
}

// The folder keeps others out; the socket file does so too, whatever the umask.
TEST_F(LocalSocketTest, TheSocketFileIsOnlyOurs) {
  for (const mode_t umask : {mode_t{0}, mode_t{022}}) {
    // The umask belongs to the whole process, so it is put back right after the bind, before an
    // assertion can leave the test.
    const mode_t saved = ::umask(umask);
    auto listener = Listener::bind("private.sock", dir_);
    ::umask(saved);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    EXPECT_EQ(mode_of(listener->path()), 0600u) << umask;
  }
}

TEST_F(LocalSocketTest, SecondBindOfAServedNameFails) {
  auto first = Listener::bind("one.sock", dir_);
  ASSERT_TRUE(first.has_value());
  auto second = Listener::bind("one.sock", dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);
  // The failed bind left the served socket alone.
  auto client = connect("one.sock", dir_);
  EXPECT_TRUE(client.has_value());
}

// A bind that fails once it holds the name leaves no lock behind.
TEST_F(LocalSocketTest, ABindThatFailsLeavesNoLock) {
  ASSERT_TRUE(ensure_private_dir(dir_));
  // A folder that is not empty stands where the socket should go; it can neither be unlinked like
  // a stale socket nor be bound over.
  fs::create_directories(dir_ / "taken.sock" / "inside");
  auto refused = Listener::bind("taken.sock", dir_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "taken.sock.lock"));
}

// The lock file goes with each listener and comes anew with the next, also
// while others try the name: never two listeners of it at once, and nothing
// left once the last has gone.
TEST_F(LocalSocketTest, ListenersThatComeAndGoNeverServeOneNameTogether) {
  constexpr int kBinders = 4;
  constexpr int kRounds = 500;
  std::atomic<int> serving{0};
  std::atomic<int> most{0};
  std::atomic<int> bound{0};
  std::vector<std::thread> binders;
  for (int i = 0; i < kBinders; ++i)
    binders.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        auto listener = Listener::bind("shared.sock", dir_);
        // Losing the name to another binder is expected here and simply ends the round.
        if (!listener) continue;
        ++bound;
        const int now = ++serving;
        // Raises `most` to `now` if that is higher. A failed exchange loads the present value into
        // `seen`, so with now 2 and seen 1 it tries again until 2 is stored or another thread has
        // stored as much.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Counted down while the listener still lives, since it goes at the end of the round. The
        // counted span thus lies inside its lifetime, and a count of 2 would mean two live
        // listeners.
        --serving;
      }
    });
  for (auto& binder : binders) binder.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(bound.load(), 0);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LocalSocketTest, ShutdownWakesAWaitingAcceptAndFailsTheNext) {
  auto listener = Listener::bind("stopped.sock", dir_);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  auto waiting = std::async(std::launch::async, [&] { return listener->accept(); });
  // Running out of time is the wanted result: the accept has not returned by itself before the
  // shutdown.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  listener->shutdown();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(listener->accept().has_value());
  // The name is still held.
  EXPECT_FALSE(Listener::bind("stopped.sock", dir_).has_value());
}

TEST_F(LocalSocketTest, AcceptNowTakesOnlyAPeerThatWaitsAndFailsForGoodOnceShutDown) {
  auto listener = Listener::bind("now.sock", dir_);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  // The result has two layers: the outer one tells of failure, the inner one whether a peer was
  // there. No peer is a success with nothing inside.
  auto none = listener->accept_now();
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(*none);

  auto client = connect("now.sock", dir_);
  ASSERT_TRUE(client.has_value());
  auto taken = listener->accept_now();
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  ASSERT_TRUE(*taken);
  ASSERT_TRUE(client->write_all(bytes("hi")));
  EXPECT_EQ(read_text(**taken, 2), "hi");

  listener->shutdown();
  auto ended = listener->accept_now();
  ASSERT_FALSE(ended.has_value());
  EXPECT_FALSE(accept_error_passes(ended.error())) << ended.error().message;
  // Running out of descriptors can pass once some are closed, so a server may try again; after a
  // shutdown that would be pointless.
  EXPECT_TRUE(accept_error_passes(IoError::from_errno(EMFILE)));
}

TEST_F(LocalSocketTest, ConnectToAnUnservedNameFailsAtOnce) {
  ASSERT_TRUE(ensure_private_dir(dir_).has_value());
  // A socket file with no listener behind it, as a crashed server leaves it.
  {
    // Bound but without a listen, then closed at the end of the block. Closing does not remove the
    // file, so the name stays with nobody behind it.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir_ / "stale.sock").c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  for (const char* name : {"absent.sock", "stale.sock"}) {
    const auto start = std::chrono::steady_clock::now();
    auto client = connect(name, dir_);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client.has_value()) << name;
    EXPECT_EQ(client.error().kind, IoErrorKind::NotFound) << name;
    // Rules out a connect that keeps trying for long before it reports that nobody serves the
    // name.
    EXPECT_LT(took, std::chrono::milliseconds(500)) << name;
  }
  auto missing_dir = connect("x.sock", root_ / "nowhere");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().kind, IoErrorKind::NotFound);
}

TEST_F(LocalSocketTest, NewBindWorksAfterTheListenerWasKilled) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test runner, so it stays in this branch until it is killed.
  // Its listener stays alive all the while and holds the name.
  if (pid == 0) {
    auto listener = Listener::bind("daemon.sock", dir_);
    const char state = listener ? '1' : '0';
    // The pipe is all the child can tell with; one byte, with the parent reading, goes through.
    (void)!::write(ready[1], &state, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  auto child = Child::adopt(pid);
  ASSERT_TRUE(child.has_value());
  char state = 0;
  // Waits until the child has tried its bind. The parent's own write end is closed by now, so a
  // child that died early would give 0 here and not a read that hangs.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, '1');
  EXPECT_EQ(Listener::bind("daemon.sock", dir_).error().kind, IoErrorKind::AddrInUse);

  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  // SIGKILL lets no destructor run, so the socket file stays, while the lock must be free for the
  // bind below to succeed.
  EXPECT_TRUE(fs::is_socket(dir_ / "daemon.sock"));  // left behind
  EXPECT_EQ(connect("daemon.sock", dir_).error().kind, IoErrorKind::NotFound);

  auto listener = Listener::bind("daemon.sock", dir_);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  EXPECT_TRUE(connect("daemon.sock", dir_).has_value());
}

TEST_F(LocalSocketTest, RefusesFoldersOthersCouldUse) {
  const fs::path open_dir = root_ / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  // mkdir takes the umask off the mode it is given; chmod sets exactly 0755.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  const fs::path foreign = root_ / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(ensure_private_dir(dir_).has_value());
  const fs::path link = root_ / "link";
  // The link leads to a folder that is fine in itself, so being a link is the one reason to refuse
  // it.
  fs::create_directory_symlink(dir_, link);
  const fs::path file = root_ / "file";
  std::fclose(std::fopen(file.c_str(), "w"));

  for (const fs::path& dir : {open_dir, foreign, link, file}) {
    auto bound = Listener::bind("a.sock", dir);
    ASSERT_FALSE(bound.has_value()) << dir;
    EXPECT_EQ(bound.error().kind, IoErrorKind::PermissionDenied) << dir;
    auto connected = connect("a.sock", dir);
    ASSERT_FALSE(connected.has_value()) << dir;
    EXPECT_EQ(connected.error().kind, IoErrorKind::PermissionDenied) << dir;
  }
  EXPECT_EQ(mode_of(open_dir), 0755u);  // refused, not repaired

  // Another user's folder is entered only as that user's.
  auto in_foreign = connect("a.sock", SocketDir{foreign, 65534});
  ASSERT_FALSE(in_foreign.has_value());
  EXPECT_EQ(in_foreign.error().kind, IoErrorKind::NotFound);
  // The other way round: our own folder fails when somebody else is named as its owner.
  auto ours_as_foreign = connect("a.sock", SocketDir{dir_, 65534});
  ASSERT_FALSE(ours_as_foreign.has_value());
  EXPECT_EQ(ours_as_foreign.error().kind, IoErrorKind::PermissionDenied);
}

// A folder named by the user's settings that cannot be made is named, with
// what is wrong above it, by the check before a start and by the bind.
TEST_F(LocalSocketTest, AFolderThatCannotBeMadeIsNamedWithWhatIsWrongAboveIt) {
  const fs::path file = root_ / "file";
  std::fclose(std::fopen(file.c_str(), "w"));
  const fs::path closed = root_ / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
  const uid_t us = ::geteuid();
  // Another user than us, and not root.
  constexpr uid_t kOther = 12345;
  ASSERT_NE(us, kOther);
  // Each row has the folder asked for, the user it is for, and the exact text and kind expected.
  // The missing parent and the file in the way are tried as us, the closed parent as the other
  // user.
  const struct {
    fs::path dir;
    uid_t owner;
    std::string message;
    IoErrorKind kind;
  } cases[] = {
      {root_ / "missing" / "mox", us,
       fmt::format("socket folder \"{0}/missing/mox\": parent \"{0}/missing\" does not exist",
                   root_.string()),
       IoErrorKind::NotFound},
      {file / "mox", us,
       fmt::format("socket folder \"{0}/mox\": parent \"{0}\" is not a folder", file.string()),
       IoErrorKind::Other},
      {closed / "mox", kOther,
       fmt::format("socket folder \"{}/mox\": Permission denied (os error 13)", closed.string()),
       IoErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    const auto checked = check_usable_dir({c.dir, c.owner});
    ASSERT_FALSE(checked) << c.dir;
    EXPECT_EQ(checked.error().message, c.message);
    EXPECT_EQ(checked.error().kind, c.kind) << c.dir;
    if (c.owner != us) continue;  // a bind of ours makes the folder as us
    const auto bound = Listener::bind("a.sock", c.dir);
    ASSERT_FALSE(bound) << c.dir;
    EXPECT_EQ(bound.error().message, c.message);
  }
  // Neither the check nor the refused bind made the missing parent.
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  // Missing below a folder: usable, and left to the bind to make.
  EXPECT_TRUE(check_usable_dir({dir_, ::geteuid()}));
  // Now the bits for others let kOther write and search in the parent, so the same folder becomes
  // usable.
  ASSERT_EQ(::chmod(closed.c_str(), 0777), 0);
  EXPECT_TRUE(check_usable_dir({closed / "mox", kOther}));
  // The check that passed above has not made the folder.
  EXPECT_FALSE(fs::exists(dir_));
  ASSERT_TRUE(ensure_private_dir(dir_));
  EXPECT_TRUE(check_usable_dir({dir_, ::geteuid()}));
  // There, it is checked as a connect checks it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const auto open = check_usable_dir({dir_, ::geteuid()});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind, IoErrorKind::PermissionDenied);
}

// For ourselves the check answers as our own bind would: as root, that makes
// the folder below a parent closed to writing.
TEST_F(LocalSocketTest, BelowAClosedParentTheCheckForUsAgreesWithTheBind) {
  const fs::path closed = root_ / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
  const auto checked = check_usable_dir({closed / "mox", ::geteuid()});
  const auto bound = Listener::bind("a.sock", closed / "mox");
  // Either verdict is fine as long as both agree: root gets past the mode 0555 and an ordinary
  // user does not.
  ASSERT_EQ(checked.has_value(), bound.has_value());
  if (!bound) {
    EXPECT_EQ(checked.error().message, bound.error().message);
  }
}

// Another user may make its folder where the parent's bits for that user let
// it write and search: the owner's when it owns the parent, else the group's
// when it is in the parent's group, else the others'.
TEST_F(LocalSocketTest, AnotherUsersFolderIsUsableWhereTheParentsBitsForThatUserAllowIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to make folders of other users";
  constexpr uid_t kNobody = 65534;
  const passwd* nobody = ::getpwuid(kNobody);
  if (nobody == nullptr) GTEST_SKIP() << "skipped: needs an entry of uid 65534";
  const gid_t nobody_group = nobody->pw_gid;
  // Rows with group 0 stand for a parent outside the user's group; if the user's group were 0,
  // they would be judged by the group bits.
  ASSERT_NE(nobody_group, 0u);
  // The first class that fits decides alone. Mode 0077 on a parent the user owns fails on the
  // owner's 0, although group and others have 7; 0707 with its group fails on the middle 0 in the
  // same way. Mode 0776 gives others 6, which is read and write without search.
  const struct {
    std::string parent;
    mode_t mode;
    uid_t parent_owner;
    gid_t parent_group;
    bool usable;
  } cases[] = {
      {"open to all", 0777, 0, 0, true},
      {"others may not write", 0555, 0, 0, false},
      {"others may not search", 0776, 0, 0, false},
      {"its own", 0700, kNobody, 0, true},
      {"its own, closed to its owner", 0077, kNobody, 0, false},
      {"its group's", 0070, 0, nobody_group, true},
      {"its group's, closed to the group", 0707, 0, nobody_group, false},
  };
  for (const auto& c : cases) {
    const fs::path parent = root_ / c.parent;
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0) << c.parent;
    ASSERT_EQ(::chown(parent.c_str(), c.parent_owner, c.parent_group), 0) << c.parent;
    // Set last and by chmod, so the umask has no part in the mode under test.
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0) << c.parent;
    const auto checked = check_usable_dir({parent / "mox", kNobody});
    EXPECT_EQ(checked.has_value(), c.usable)
        << c.parent << ": " << (checked ? "usable" : checked.error().message);
  }
}

TEST_F(LocalSocketTest, RefusesBadNames) {
  // As long as the whole address field, so it leaves no room for the closing zero, even before the
  // folder is put in front.
  const std::string too_long(sizeof(sockaddr_un::sun_path), 'n');
  // The length given with "a\0b" keeps the zero byte inside the name; without it the view would
  // end after the "a".
  for (std::string_view name :
       {std::string_view("a/b"), std::string_view(""), std::string_view("."),
        std::string_view(".."), std::string_view("a\0b", 3), std::string_view(too_long)}) {
    auto bound = Listener::bind(name, dir_);
    ASSERT_FALSE(bound.has_value()) << name;
    EXPECT_EQ(bound.error().kind, IoErrorKind::InvalidInput) << name;
    auto connected = connect(name, dir_);
    ASSERT_FALSE(connected.has_value()) << name;
    EXPECT_EQ(connected.error().kind, IoErrorKind::InvalidInput) << name;
  }
}

TEST_F(LocalSocketTest, SplitHalvesCarryLargeTransfersBothWays) {
  auto listener = Listener::bind("echo.sock", dir_);
  ASSERT_TRUE(listener.has_value());
  const std::size_t size = 1 << 20;
  std::string payload(size, '\0');
  // The quotient makes bytes 256 apart differ, so a shifted or repeated block shows: byte 0 is 0,
  // while byte 256 is 1792 + 1, which is 1 modulo 256.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + i / 251);

  // The server must run at the same time, as a megabyte is more than the socket is likely to
  // buffer. It reads everything before it answers, and the client writes everything before it
  // reads, so the two do not block each other.
  auto server = std::async(std::launch::async, [&] {
    auto stream = listener->accept();
    EXPECT_TRUE(stream.has_value());
    auto [reader, writer] = std::move(*stream).split();
    const std::string got = read_text(reader, size);
    EXPECT_TRUE(writer.write_all(bytes(got)).has_value());
    // The client's end closes: a whole read is cut short, a plain read sees the end.
    std::byte one[1];
    EXPECT_EQ(reader.read_exact(one).error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(reader.read(one).value(), 0u);
    return got == payload;
  });

  {
    // Closes at the end of this block, which is what gives the server the end it waits for.
    auto client = connect("echo.sock", dir_);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->write_all(bytes(payload)).has_value());
    EXPECT_EQ(read_text(*client, size), payload);
  }
  EXPECT_TRUE(server.get());
}

TEST_F(LocalSocketTest, WriteToAClosedPeerIsAnError) {
  auto listener = Listener::bind("gone.sock", dir_);
  ASSERT_TRUE(listener.has_value());
  auto client = connect("gone.sock", dir_);
  ASSERT_TRUE(client.has_value());
  { auto accepted = listener->accept(); }
  const std::string chunk(64 * 1024, 'x');
  IoResult<> written;
  // The first writes might still get through, so up to 64 of them, 4 MiB in all, are tried.
  // `written` starts out as a success and the loop stops at the first failure.
  for (int i = 0; i < 64 && written; ++i) written = client->write_all(bytes(chunk));
  EXPECT_FALSE(written.has_value());
}

TEST_F(LocalSocketTest, PeersOfAnotherUserAreClosedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  auto listener = Listener::bind("guarded.sock", dir_);
  ASSERT_TRUE(listener.has_value());
  // Open the way for uid 65534; the uid check alone must keep it out.
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(listener->path().c_str(), 0777), 0);

  // Filled in before the fork, so the child has only system calls left to make.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, listener->path().c_str());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child the groups are given up before the user, because after setuid it would no longer
  // have the right to change them.
  if (pid == 0) {
    // Only async-signal-safe calls from here on. Exit 0: connected, then closed unanswered.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    // The listener may already have dropped us, so the send itself may fail.
    (void)!::send(fd, "hello", 5, MSG_NOSIGNAL);
    char reply[16];
    // Either end counts as no reply: 0 is a plain close, and ECONNRESET comes when the listener
    // closes with the "hello" still unread.
    const ssize_t n = ::read(fd, reply, sizeof reply);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
  }
  auto child = Child::adopt(pid);
  ASSERT_TRUE(child.has_value());

  // One accept spans both peers and must pass over the first. Had it taken the foreign peer, the
  // three bytes read would be "hel" and not "ok!".
  auto accepted = std::async(std::launch::async, [&] {
    auto stream = listener->accept();
    return stream ? read_text(*stream, 3) : std::string("accept failed");
  });
  auto status = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->code, 0);

  // The listener still serves, and a peer of our own uid gets through.
  UniqueFd ours(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connects by hand, because connect() checks the folder first and this one has been opened to
  // others above.
  ASSERT_EQ(::connect(ours.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(ours.get(), "ok!", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(accepted.get(), "ok!");
}

}  // namespace
}  // namespace mox::platform::local_socket
