#include "mox/testkit/in_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>

#include "mox/net/async_condition.hpp"
#include "mox/net/in_process_stream.hpp"
#include "mox/platform/fatal.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/thread_safety.hpp"

namespace mox::net::inproc {

namespace {

using endpoint::CloseReason;
using endpoint::ConnectionPtr;
using endpoint::EndpointId;
using endpoint::PathInfo;
using platform::io_fail;
using platform::IoErrorKind;
using platform::IoResult;

// Both sides of one connection. Side 0 dialed, side 1 accepted.
struct ConnLink final : Link {
  struct Side {
    EndpointId id;
    std::vector<PathInfo> paths;  // towards the other side
    std::deque<std::shared_ptr<StreamPipes>>
        incoming;  // opened by the other side, not yet accepted
    std::optional<CloseReason> reason;
  };

  ConnLink(Side dialer, Side acceptor) : sides{std::move(dialer), std::move(acceptor)} {}

  void announce(std::shared_ptr<StreamPipes> stream) override MOX_REQUIRES(mutex) {
    sides[1 - stream->opener_side].incoming.push_back(std::move(stream));
  }

  // Streams not yet accepted are dropped, and with them their hold on this link.
  void close_locked(CloseReason side0, CloseReason side1, std::string text) MOX_REQUIRES(mutex) {
    if (closed) return;
    closed = "connection closed: " + std::move(text);
    sides[0].reason = std::move(side0);
    sides[1].reason = std::move(side1);
    for (auto& side : sides) side.incoming.clear();
    changed.notify_all(mutex);
  }

  std::array<Side, 2> sides MOX_GUARDED_BY(mutex);
};

class InProcessConnection final : public endpoint::Connection {
 public:
  InProcessConnection(std::shared_ptr<ConnLink> link, int side, std::size_t window)
      : link_(std::move(link)), side_(side), window_(window) {}

  // Dropping the last handle of a side closes the connection, as QUIC does.
  ~InProcessConnection() override { close(0, {}); }

  EndpointId remote_id() const override {
    platform::LockGuard lock(link_->mutex);
    return link_->sides[1 - side_].id;
  }

  std::vector<PathInfo> paths() const override {
    platform::LockGuard lock(link_->mutex);
    return link_->sides[side_].paths;
  }

  [[nodiscard]] async::Task<IoResult<endpoint::BiStream>> open_bi() override {
    platform::LockGuard lock(link_->mutex);
    if (link_->closed) co_return io_fail(IoErrorKind::Other, *link_->closed);
    auto stream = std::make_shared<StreamPipes>(link_, window_, side_);
    co_return stream_end(std::move(stream), 0);
  }

  [[nodiscard]] async::Task<IoResult<endpoint::BiStream>> accept_bi() override {
    co_await link_->changed.wait(link_->mutex, [this]() MOX_REQUIRES(link_->mutex) {
      return link_->closed || !own_side().incoming.empty();
    });
    platform::LockGuard lock(link_->mutex);
    if (link_->closed) co_return io_fail(IoErrorKind::Other, *link_->closed);
    auto& incoming = own_side().incoming;
    auto stream = std::move(incoming.front());
    incoming.pop_front();
    co_return stream_end(std::move(stream), 1);
  }

  async::Task<CloseReason> closed() override {
    co_await link_->changed.wait(link_->mutex, [this]() MOX_REQUIRES(link_->mutex) {
      return own_side().reason.has_value();
    });
    platform::LockGuard lock(link_->mutex);
    co_return *own_side().reason;
  }

  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override {
    const endpoint::Bytes bytes(reason.begin(), reason.end());
    CloseReason mine{CloseReason::Origin::Local, code, bytes, {}};
    CloseReason theirs{CloseReason::Origin::Peer, code, bytes, {}};
    platform::LockGuard lock(link_->mutex);
    auto text = fmt::format("code {}", code);
    if (side_ == 0)
      link_->close_locked(std::move(mine), std::move(theirs), std::move(text));
    else
      link_->close_locked(std::move(theirs), std::move(mine), std::move(text));
  }

  ConnLink& link() { return *link_; }

 private:
  ConnLink::Side& own_side() const MOX_REQUIRES(link_->mutex) { return link_->sides[side_]; }

  const std::shared_ptr<ConnLink> link_;
  const int side_;
  const std::size_t window_;
};

InProcessConnection& in_process(endpoint::Connection& connection) {
  auto* own = dynamic_cast<InProcessConnection*>(&connection);
  if (!own) platform::fatal("not a connection of the in-process transport");
  return *own;
}

std::vector<PathInfo> open_paths(const std::vector<endpoint::TransportAddr>& addrs) {
  std::vector<PathInfo> paths;
  for (const auto& addr : addrs) paths.push_back(PathInfo{addr, false});
  return paths;
}

}  // namespace

// ---- network

std::shared_ptr<Network> Network::create(std::size_t window) {
  return std::make_shared<Network>(window);
}

std::shared_ptr<InProcessEndpoint> Network::endpoint(Options options) {
  auto made = std::make_shared<InProcessEndpoint>(shared_from_this(), std::move(options));
  platform::LockGuard lock(mutex_);
  endpoints_.push_back(made);
  return made;
}

std::expected<std::shared_ptr<InProcessEndpoint>, std::string> Network::find(
    const endpoint::PeerAddr& addr) const {
  platform::LockGuard lock(mutex_);
  for (const auto& weak : endpoints_) {
    auto candidate = weak.lock();
    if (!candidate) continue;
    if (addr.empty()) {
      if (candidate->id() == addr.id) return candidate;
      continue;
    }
    const auto& at = candidate->options_.addrs;
    for (const auto& wanted : addr.addrs)
      if (std::find(at.begin(), at.end(), wanted) != at.end()) return candidate;
  }
  if (addr.empty())
    return std::unexpected(
        fmt::format("address lookup found no endpoint {}", endpoint::id_hex(addr.id)));
  return std::unexpected(
      fmt::format("no endpoint answers at any address of {}", endpoint::id_hex(addr.id)));
}

void Network::forget(const InProcessEndpoint& gone) {
  platform::LockGuard lock(mutex_);
  std::erase_if(endpoints_, [&](const auto& weak) {
    auto held = weak.lock();
    return !held || held.get() == &gone;
  });
}

// ---- endpoint

struct InProcessEndpoint::Incoming {
  platform::Mutex mutex;
  async::AsyncCondition arrived;
  std::map<std::string, std::deque<ConnectionPtr>, std::less<>> by_alpn MOX_GUARDED_BY(mutex);
};

InProcessEndpoint::InProcessEndpoint(std::shared_ptr<Network> network, Network::Options options)
    : network_(std::move(network)),
      options_(std::move(options)),
      incoming_(std::make_shared<Incoming>()) {}

InProcessEndpoint::~InProcessEndpoint() { network_->forget(*this); }

endpoint::PeerAddr InProcessEndpoint::own_addr() const {
  return {options_.id, {options_.addrs.begin(), options_.addrs.end()}};
}

bool InProcessEndpoint::serves(std::string_view alpn) const {
  const auto& alpns = options_.alpns;
  return std::find(alpns.begin(), alpns.end(), alpn) != alpns.end();
}

async::Task<std::expected<ConnectionPtr, std::string>> InProcessEndpoint::connect(
    endpoint::PeerAddr addr, std::string alpn) {
  auto peer = network_->find(addr);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto& target = **peer;
  if (target.id() != addr.id)
    co_return std::unexpected(fmt::format("peer authentication failed: expected {}, proved {}",
                                          endpoint::id_hex(addr.id),
                                          endpoint::id_hex(target.id())));
  if (!target.options_.answers) co_await async::sleep_forever();
  if (!target.serves(alpn))
    co_return std::unexpected(fmt::format("peer does not serve the ALPN \"{}\"", alpn));

  auto link = std::make_shared<ConnLink>(
      ConnLink::Side{options_.id, open_paths(target.options_.addrs), {}, {}},
      ConnLink::Side{target.id(), open_paths(options_.addrs), {}, {}});
  auto mine = std::make_shared<InProcessConnection>(link, 0, network_->window_);
  target.deliver(std::move(alpn),
                 std::make_shared<InProcessConnection>(link, 1, network_->window_));
  co_return mine;
}

void InProcessEndpoint::deliver(std::string alpn, ConnectionPtr connection) {
  platform::LockGuard lock(incoming_->mutex);
  incoming_->by_alpn[std::move(alpn)].push_back(std::move(connection));
  incoming_->arrived.notify_all(incoming_->mutex);
}

async::Task<IoResult<ConnectionPtr>> InProcessEndpoint::accept(std::string alpn) {
  if (!serves(alpn))
    co_return io_fail(IoErrorKind::InvalidInput,
                      fmt::format("this endpoint does not serve the ALPN \"{}\"", alpn));
  auto incoming = incoming_;
  co_await incoming->arrived.wait(incoming->mutex, [&]() MOX_REQUIRES(incoming->mutex) {
    auto queue = incoming->by_alpn.find(alpn);
    return queue != incoming->by_alpn.end() && !queue->second.empty();
  });
  platform::LockGuard lock(incoming->mutex);
  auto& queue = incoming->by_alpn[alpn];
  auto connection = std::move(queue.front());
  queue.pop_front();
  co_return connection;
}

// ---- test controls

void close_paths(endpoint::Connection& connection) {
  auto& link = in_process(connection).link();
  platform::LockGuard lock(link.mutex);
  for (auto& side : link.sides)
    for (auto& path : side.paths) path.closed = true;
}

void inject_close(endpoint::Connection& connection, std::string detail) {
  auto& link = in_process(connection).link();
  CloseReason lost{CloseReason::Origin::Transport, 0, {}, detail};
  platform::LockGuard lock(link.mutex);
  link.close_locked(lost, lost, std::move(detail));
}

}  // namespace mox::net::inproc
