#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mox/net/endpoint.hpp"
#include "mox/platform/env.hpp"
#include "mox/platform/fd_io.hpp"
#include "mox/platform/hex.hpp"
#include "mox/platform/process.hpp"
#include "mox/proto/identity.hpp"
#include "mox/store/home.hpp"

// A QUIC endpoint of the tests in a process of its own: it writes its address
// record as its first line of output and serves until the test ends it.
namespace mox::net::testing {

inline proto::identity::KeyBytes node_seed(std::uint8_t n) {
  proto::identity::KeyBytes bytes{};
  bytes.fill(n);
  return bytes;
}

// The node key of node_seed(n) in `home`, as the process it is given to loads it.
inline void place_node_key(const store::Home& home, std::uint8_t n) {
  std::filesystem::create_directories(home.node_key_path().parent_path());
  std::ofstream(home.node_key_path()) << platform::hex::encode(node_seed(n)) << "\n";
}

class RecordChild {
 public:
  RecordChild(std::string program, std::vector<std::string> args) {
    using namespace std::chrono_literals;
    platform::process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env = platform::env::snapshot();
    command.stdout_mode = platform::process::Stdio::Pipe;
    command.stderr_mode = platform::process::Stdio::Inherit;
    auto spawned = platform::process::spawn(command);
    if (!spawned) throw std::runtime_error(spawned.error().message);
    child_ = std::move(spawned->child);
    std::string line;
    const auto deadline = platform::fd_io::Clock::now() + 10s;
    while (!line.ends_with('\n')) {
      std::array<std::byte, 512> buffer{};
      auto n = platform::fd_io::read_some_until(spawned->stdout_pipe.get(), buffer, deadline);
      if (!n || *n == 0) throw std::runtime_error(command.program + " wrote no address record");
      line.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    auto record = endpoint::peer_addr_from_text(line);
    if (!record) throw std::runtime_error(record.error());
    addr_ = *record;
  }
  ~RecordChild() {
    // A child that already ended needs neither.
    (void)child_.kill();
    (void)child_.wait();
  }
  RecordChild(const RecordChild&) = delete;
  RecordChild& operator=(const RecordChild&) = delete;

  const endpoint::PeerAddr& addr() const { return addr_; }
  pid_t pid() const { return child_.pid(); }

 private:
  platform::Child child_;
  endpoint::PeerAddr addr_;
};

}  // namespace mox::net::testing
