/*
 * Runs a QUIC endpoint over one UDP socket. bind() prepares the identity and the socket and starts
 * a loop that hands received datagrams to the intake, which calls back to send datagrams and to
 * deliver server connections whose handshake ended. Those queue per ALPN until accept() takes
 * them; connect() finds an address, dials through the intake and awaits the handshake. Once
 * started, socket and intake are used on the runtime's executor, while mutex_ guards the queues
 * and the stop flag, so accept() may wait elsewhere.
 */
#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <map>

#include "mox/net/quic.hpp"
#include "mox/net/run_on.hpp"
#include "mox/platform/mutex.hpp"
#include "mox/platform/text_file.hpp"
#include "mox/platform/thread_safety.hpp"
#include "quic_conn.hpp"
#include "quic_intake.hpp"

namespace mox::net::quic {

using endpoint::ConnectionPtr;
using platform::io_fail;
using platform::IoErrorKind;
using platform::IoResult;

namespace {

// No UDP datagram is larger, so none is cut short on receipt.
constexpr std::size_t kMaxDatagram = 65536;
constexpr int kSocketBuffer = 4 << 20;

// An IPv4 address sits in the first 4 bytes of addr.ip.
asio::ip::udp::endpoint udp_of(const endpoint::SocketAddr& addr) {
  if (addr.family == endpoint::SocketAddr::Family::V4) {
    std::array<std::uint8_t, 4> ip{};
    std::copy_n(addr.ip.begin(), 4, ip.begin());
    return {asio::ip::address_v4(ip), addr.port};
  }
  return {asio::ip::address_v6(addr.ip), addr.port};
}

endpoint::SocketAddr socket_addr_of(const asio::ip::udp::endpoint& udp) {
  const auto address = udp.address();
  if (address.is_v4()) return endpoint::SocketAddr::v4(address.to_v4().to_bytes(), udp.port());
  return endpoint::SocketAddr::v6(address.to_v6().to_bytes(), udp.port());
}

class UdpEndpoint final : public QuicEndpoint, public std::enable_shared_from_this<UdpEndpoint> {
 public:
  // Members are set up in the order of their declarations: local_ reads the socket already moved
  // into socket_, and intake_ takes copies of identity_, local_ and parts of options_. Reordering
  // the declarations would break this.
  UdpEndpoint(async::Runtime& runtime, std::shared_ptr<tls::Identity> identity, Options options,
              asio::ip::udp::socket socket)
      : runtime_(runtime),
        identity_(std::move(identity)),
        options_(std::move(options)),
        socket_(std::move(socket)),
        local_(socket_.local_endpoint()),
        intake_(
            {runtime_.executor(), identity_, local_, options_.alpns, options_.idle_timeout,
             options_.handshake_timeout},
            [this](const auto& to, auto bytes) { send_datagram(to, bytes); },
            [this](std::string alpn, std::shared_ptr<QuicConn> conn) {
              accepted(std::move(alpn), std::move(conn));
            }) {}

  // The loop holds a shared reference, so the endpoint lives until shutdown() closes the socket,
  // even if the caller lets go of it. shared_from_this() does not work inside a constructor, hence
  // the separate call.
  void start() { runtime_.spawn(receive_loop(shared_from_this())); }

  endpoint::EndpointId id() const override { return identity_->id(); }

  // local_ was read back from the bound socket, so a bind to port 0 shows the port the system
  // chose.
  endpoint::PeerAddr own_addr() const override {
    return {identity_->id(), {socket_addr_of(local_)}};
  }

  [[nodiscard]] async::Task<std::expected<ConnectionPtr, std::string>> connect(
      endpoint::PeerAddr addr, std::string alpn) override {
    return async::run_on(runtime_.executor(), connect_here(std::move(addr), std::move(alpn)));
  }

  [[nodiscard]] async::Task<IoResult<ConnectionPtr>> accept(std::string alpn) override {
    // An unserved ALPN is refused at once, since no connection would be queued for it and the wait
    // would last until shutdown.
    if (std::find(options_.alpns.begin(), options_.alpns.end(), alpn) == options_.alpns.end()) {
      co_return io_fail(IoErrorKind::InvalidInput, fmt::format("ALPN {} is not served", alpn));
    }
    co_await changed_.wait(
        mutex_, [&]() MOX_REQUIRES(mutex_) { return stopped_ || !incoming_[alpn].empty(); });
    platform::LockGuard lock(mutex_);
    auto& queue = incoming_[alpn];
    if (queue.empty()) co_return io_fail(IoErrorKind::Other, "endpoint shut down");
    ConnectionPtr conn = queue.front();
    queue.pop_front();
    co_return conn;
  }

  // Posted because intake and socket belong to the executor. Connections are closed while the
  // socket is still open, so that what they send on closing can leave; closing the socket then
  // ends the receive loop, and stopped_ wakes the waiting accepts.
  void shutdown() override {
    asio::post(runtime_.executor(), [self = shared_from_this()] {
      self->intake_.close_all();
      std::error_code ignored;
      self->socket_.close(ignored);
      platform::LockGuard lock(self->mutex_);
      self->stopped_ = true;
      self->changed_.notify_all(self->mutex_);
    });
  }

 private:
  void send_datagram(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) {
    std::error_code ignored;  // a datagram lost here is one the network lost
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
  }

  // Runs on the executor while accept() may wait on another thread, hence the lock. The handle is
  // made here already, so a connection nobody accepts is closed when its queue goes.
  void accepted(std::string alpn, std::shared_ptr<QuicConn> conn) {
    platform::LockGuard lock(mutex_);
    incoming_[alpn].push_back(handle_of(std::move(conn)));
    changed_.notify_all(mutex_);
  }

  [[nodiscard]] async::Task<std::expected<ConnectionPtr, std::string>> connect_here(
      endpoint::PeerAddr addr, std::string alpn) {
    if (addr.empty()) {
      auto found = look_up(addr.id);
      if (!found) co_return std::unexpected(found.error());
      addr = std::move(*found);
    }
    // The first IP address is the one dialled; other transports are passed over, and a failed
    // handshake does not lead to a try at the next address.
    const endpoint::SocketAddr* target = nullptr;
    for (const auto& transport : addr.addrs) {
      if (auto* ip = std::get_if<endpoint::SocketAddr>(&transport)) {
        target = ip;
        break;
      }
    }
    if (!target) {
      co_return std::unexpected(
          fmt::format("address lookup found no endpoint {}", endpoint::id_hex(addr.id)));
    }
    auto conn = intake_.dial(udp_of(*target), addr.id, std::move(alpn));
    if (!conn) co_return std::unexpected(conn.error());
    auto handshake = co_await (*conn)->handshake();
    if (!handshake) co_return std::unexpected(handshake.error());
    co_return handle_of(std::move(*conn));
  }

  // The record of `id` in the lookup folder, with at least one address.
  [[nodiscard]] std::expected<endpoint::PeerAddr, std::string> look_up(
      const endpoint::EndpointId& id) const {
    const std::string none =
        fmt::format("address lookup found no endpoint {}", endpoint::id_hex(id));
    // No lookup folder, no file and a record without addresses give the same error: to the caller
    // the peer was not found. A record that exists but cannot be used is reported as such.
    if (!options_.lookup_dir) return std::unexpected(none);
    const auto path = *options_.lookup_dir / (endpoint::id_hex(id) + ".json");
    if (!platform::text_file::exists(path)) return std::unexpected(none);
    // Read on the runtime's thread: a FIFO left there must not hold it.
    auto text = platform::text_file::read(path, {.max_bytes = kMaxLookupRecordBytes});
    const auto unreadable = [&](std::string_view why) {
      return std::unexpected(
          fmt::format("address record of {} unreadable: {}", endpoint::id_hex(id), why));
    };
    if (!text) return unreadable(text.error().message);
    auto record = endpoint::peer_addr_from_text(*text);
    if (!record) return unreadable(record.error());
    // The file name does not vouch for the contents: a record saved under the wrong name would
    // send the dial to another peer's address.
    if (record->id != id) {
      return std::unexpected(
          fmt::format("address record of {} names another id", endpoint::id_hex(id)));
    }
    if (record->empty()) return std::unexpected(none);
    return record;
  }

  static async::Task<void> receive_loop(std::shared_ptr<UdpEndpoint> self) {
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    for (;;) {
      asio::ip::udp::endpoint sender;
      auto [error, size] = co_await self->socket_.async_receive_from(
          asio::buffer(buffer), sender, asio::experimental::as_tuple(asio::use_awaitable));
      // Closing the socket aborts a pending receive or shows as not open, and this is the loop's
      // one way out. Other errors, such as one an ICMP reply to an earlier send leaves on the
      // socket, must not stop reception for the other peers.
      if (error == asio::error::operation_aborted || !self->socket_.is_open()) co_return;
      if (error) continue;
      // The span points into buffer, which the next round overwrites, so whoever needs the bytes
      // longer must copy them.
      self->intake_.receive({buffer.data(), size}, sender);
    }
  }

  async::Runtime& runtime_;
  std::shared_ptr<tls::Identity> identity_;
  const Options options_;
  asio::ip::udp::socket socket_;
  const asio::ip::udp::endpoint local_;
  Intake intake_;  // on the runtime's thread

  platform::Mutex mutex_;
  async::AsyncCondition changed_;
  bool stopped_ MOX_GUARDED_BY(mutex_) = false;
  std::map<std::string, std::deque<ConnectionPtr>> incoming_ MOX_GUARDED_BY(mutex_);
};

}  // namespace

// Each socket step runs only if the one before it succeeded, so error holds the first failure.
// Without a key in the options each call generates a new identity, and so a new id.
std::expected<std::shared_ptr<QuicEndpoint>, std::string> QuicEndpoint::bind(
    async::Runtime& runtime, Options options) {
  auto identity = options.key ? tls::Identity::of(*options.key) : tls::Identity::generate();
  if (!identity) return std::unexpected(identity.error());
  asio::ip::udp::socket socket(runtime.executor());
  const auto local = udp_of(options.bind);
  std::error_code error;
  socket.open(local.protocol(), error);
  if (!error) socket.bind(local, error);
  if (!error) {
    // Room for a burst of the sender's window; the kernel caps it at its limit.
    std::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  }
  if (error) {
    return std::unexpected(
        fmt::format("{}: {}", endpoint::to_string(options.bind), error.message()));
  }
  auto endpoint = std::make_shared<UdpEndpoint>(runtime, std::move(*identity), std::move(options),
                                                std::move(socket));
  endpoint->start();
  return endpoint;
}

}  // namespace mox::net::quic
