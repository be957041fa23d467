// The hello that opens a connection: accepted only when it is a hello of a
// version we take from the expected role, and a hello we send is accepted.
#include <cstdint>

#include "fuzz_check.hpp"
#include "mox/wire/transport_hello.hpp"
#include "stream_fd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mox;
  using wire::frame::Role;
  for (const Role expected : {Role::Broker, Role::Brain}) {
    const auto fd = fuzz::stream_of(fuzz::as_text(data, size));
    auto hello = wire::transport::accept_hello(fd.get(), expected);
    if (!hello) continue;
    fuzz::check(hello->role == expected, "an accepted hello comes from the expected role");
    fuzz::check(hello->protocol_version >= wire::frame::MIN_PROTOCOL_VERSION,
                "an accepted hello has a version we take");
    fuzz::check(hello->check(expected).has_value(), "an accepted hello passes its check");

    const auto sent = fuzz::stream_of("");
    fuzz::check(wire::transport::send_hello(sent.get(), expected).has_value(), "sending a hello");
    fuzz::check(::lseek(sent.get(), 0, SEEK_SET) == 0, "rewinding the hello");
    auto back = wire::transport::accept_hello(sent.get(), expected);
    fuzz::check(back.has_value() && back->role == expected, "a hello we send is accepted");
  }
  return 0;
}
