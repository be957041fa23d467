#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mox/record/record.hpp"
#include "mox/store/home.hpp"

// The subnets this node belongs to, each with its shared seed, kept in
// identity/subnet.json. Loaded whole, changed in memory, saved whole.
namespace mox::store::subnet {

using Seed = std::array<std::uint8_t, 20>;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  static constexpr std::string_view record_name = "SubnetRecord";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("name", &SubnetRecord::name),
        record::required("seed_hex", &SubnetRecord::seed_hex),
        record::required("epoch", &SubnetRecord::epoch),
        record::optional("prev_seed_hex", &SubnetRecord::prev_seed_hex).omit_if_empty(),
        record::optional("user", &SubnetRecord::user).omit_if_empty(),
        record::required("created", &SubnetRecord::created),
        record::defaulted("hide_new_endpoints", &SubnetRecord::hide_new_endpoints)};
  }

  friend bool operator==(const SubnetRecord&, const SubnetRecord&) = default;
};

enum class SubnetStoreErrorKind { AlreadyExists, NotFound, Io };

struct SubnetStoreError {
  SubnetStoreErrorKind kind = SubnetStoreErrorKind::Io;
  std::string text;  // the subnet name, or the failed operation's message

  // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}".
  std::string to_string() const;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  static constexpr std::string_view record_name = "SubnetStore";
  static constexpr auto record_fields() {
    return std::tuple{record::defaulted("subnets", &SubnetStore::subnets)};
  }

  // The home's subnets; never fails: a missing or faulty file reads as the empty store.
  static SubnetStore load(const Home& home);

  [[nodiscard]] std::expected<void, SubnetStoreError> save(const Home& home) const;

  const SubnetRecord* find(std::string_view name) const;

  // Appends a record for a name not yet present; changes nothing on failure.
  [[nodiscard]] std::expected<std::reference_wrapper<SubnetRecord>, SubnetStoreError> create(
      std::string_view name, const Seed& seed, std::uint64_t epoch);
};

// Whole seconds since the Unix epoch in decimal; "0" before it.
std::string created_text(std::chrono::system_clock::time_point now);

// The text of the store as it is written.
std::string render(const SubnetStore& store);

}  // namespace mox::store::subnet
