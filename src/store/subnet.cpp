/*
 * Keeps named subnets, each with a seed, an epoch and a creation time, in one JSON file. Changes
 * stay in memory until save writes the whole store.
 */
#include "mox/store/subnet.hpp"

#include <fmt/format.h>

#include "mox/platform/hex.hpp"
#include "mox/proto/identity.hpp"
#include "record_file.hpp"

namespace mox::store::subnet {

std::string SubnetStoreError::to_string() const {
  switch (kind) {
    case SubnetStoreErrorKind::AlreadyExists:
      return fmt::format("subnet already exists: {}", text);
    case SubnetStoreErrorKind::NotFound:
      return fmt::format("subnet not found: {}", text);
    case SubnetStoreErrorKind::Io:
      return fmt::format("subnet store io: {}", text);
  }
  // Reached only if `kind` holds a value outside the three cases.
  return {};
}

SubnetStore SubnetStore::load(const Home& home) {
  // A load that fails for whatever reason gives an empty store, not an error.
  return record_file::load<SubnetStore>(home.subnet_path()).value_or(SubnetStore{});
}

std::expected<void, SubnetStoreError> SubnetStore::save(const Home& home) const {
  if (auto written = record_file::save<SubnetStore>(home.subnet_path(), render(*this)); !written)
    return std::unexpected(SubnetStoreError{SubnetStoreErrorKind::Io, written.error().to_string()});
  return {};
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const auto& record : subnets)
    if (record.name == name) return &record;
  return nullptr;
}

std::expected<std::reference_wrapper<SubnetRecord>, SubnetStoreError> SubnetStore::create(
    std::string_view name, const Seed& seed, std::uint64_t epoch) {
  // Names stay unique because a taken one is refused before anything is added.
  if (find(name))
    return std::unexpected(
        SubnetStoreError{SubnetStoreErrorKind::AlreadyExists, std::string(name)});
  SubnetRecord record;
  record.name = std::string(name);
  record.seed_hex = platform::hex::encode(seed);
  record.epoch = epoch;
  record.created = created_text(std::chrono::system_clock::now());
  subnets.push_back(std::move(record));
  // The reference points into `subnets`, so a later create may invalidate it; finish using it
  // first.
  return std::ref(subnets.back());
}

std::string created_text(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A clock before the epoch is written as "0", so the text is never negative. Otherwise fractions
  // are cut off: 1.9 seconds gives "1".
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string render(const SubnetStore& store) {
  return record::json::dump_pretty(record::to_json(store));
}

}  // namespace mox::store::subnet
