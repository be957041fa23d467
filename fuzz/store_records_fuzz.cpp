// The home store's readers of its files, which anyone with the home folder can
// change: every record reads, writes and reads back to the same JSON; a roster
// written with the address texts it was read with reads back equal; a routing
// header renders to a line that parses to it again; the small texts of the
// notification marks, the epoch and the node key read without fault. The first
// byte picks the reader; the rest is the file's text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mox/record/record.hpp"
#include "mox/store/epoch.hpp"
#include "mox/store/info.hpp"
#include "mox/store/nodeid.hpp"
#include "mox/store/notifications.hpp"
#include "mox/store/peer_addresses.hpp"
#include "mox/store/roster.hpp"
#include "mox/store/routing_header.hpp"
#include "mox/store/shellinfo.hpp"
#include "mox/store/subnet.hpp"
#include "mox/store/visibility.hpp"

namespace {

using namespace mox;
namespace json = record::json;

template <class T>
void read_record(std::string_view text) {
  auto value = record::from_text<T>(text);
  if (!value) return;
  const json::Value written = record::to_json(*value);
  auto back = record::from_text<T>(json::dump_compact(written));
  fuzz::check(back.has_value(), "a record written reads back");
  fuzz::check(record::to_json(*back) == written, "write, read, write gives the same JSON");
}

void read_roster(std::string_view text) {
  using store::roster::RosterStore;
  auto roster = RosterStore::from_text(text);
  if (!roster) return;
  auto back = RosterStore::from_text(store::roster::render(*roster));
  fuzz::check(back.has_value(), "a roster written reads back");
  fuzz::check(back->members == roster->members && back->tombstones == roster->tombstones,
              "a roster written reads back equal");
}

void read_info(std::string_view text) {
  auto info = store::info::from_text(text);
  if (!info) return;
  auto back = store::info::from_text(store::info::to_text(*info));
  fuzz::check(back.has_value() && *back == *info, "an info record reads back equal");
}

void read_routing_header(std::string_view text) {
  using store::history::RoutingHeader;
  auto header = RoutingHeader::parse_text(text);
  if (!header) return;
  auto back = RoutingHeader::parse(header->render());
  fuzz::check(back.has_value(), "a rendered header parses");
  fuzz::check(back->render() == header->render(), "render, parse, render gives the same line");
}

void read_small_texts(std::string_view text) {
  // No verdict to check here: only that any text is read without a fault.
  (void)store::notifications::parse_seen(text);
  (void)store::epoch::parse_epoch(text);
  if (auto key = store::nodeid::parse_hex32(text)) fuzz::check(text.size() == 64, "64 hex digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      return read_info(text), 0;
    case 1:
      return read_record<store::roster::RosterStore>(text), 0;
    case 2:
      return read_record<store::shellinfo::ShellInfo>(text), 0;
    case 3:
      return read_record<store::subnet::SubnetStore>(text), 0;
    case 4:
      return read_record<store::visibility::VisibilityStore>(text), 0;
    case 5:
      return read_record<store::peer_addresses::PeerAddrStore>(text), 0;
    case 6:
      return read_routing_header(text), 0;
    case 8:
      return read_roster(text), 0;
    default:
      return read_small_texts(text), 0;
  }
}
