/*
 * Checks the readers for a shell entry and the smaller values nested in it: drive, tunnel, sensory
 * and the over-cap choice. The small ones are tried alone first, then the shell test shows the
 * same errors surfacing from inside a shell. Case tables compare messages on both reading roads,
 * and the checks after them look at defaults and values.
 */
#include <gtest/gtest.h>

#include "mox/runtime/shell.hpp"
#include "reading.hpp"

namespace mox::runtime::manifest {
namespace {

using testing::read_document;

TEST(DriveAndTunnelReaders, Cases) {
  // The outer array stands for the struct's fields and the inner one for the list, so ['a'] fails:
  // the string sits where the list of types belongs.
  testing::expect_on_both_roads<testing::Under<Drive>>({
      {"[t]\nTypes = ['x']", "<ok>"},
      {"t = [['a', 'b']]", "<ok>"},
      {"t = []", "<ok>"},
      {"t = ['a']", "invalid type: string \"a\", expected a sequence"},
      {"[t]\ntypes = [1]", "invalid type: integer `1`, expected a string"},
      {"t = 1", "invalid type: integer `1`, expected struct Drive"},
  });
  // Protocol is free text, with no fixed set of names, and it may be given while `enable` is
  // false.
  testing::expect_on_both_roads<testing::Under<Tunnel>>({
      {"[t]", "<ok>"},
      {"[t]\nenable = false\nprotocol = 'ssh'", "<ok>"},
      {"t = [true, 'x']", "<ok>"},
      {"t = [true]", "<ok>"},
      {"t = []", "<ok>"},
      {"[t]\nenable = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"t = 'x'", "invalid type: string \"x\", expected struct Tunnel"},
  });
  EXPECT_EQ(read_document<testing::Under<Drive>>("t = [['a', 'b']]").t->types,
            (std::vector<std::string>{"a", "b"}));
  // Array order is enable, then protocol.
  const Tunnel tunnel = *read_document<testing::Under<Tunnel>>("t = [true, 'x']").t;
  EXPECT_TRUE(tunnel.enable);
  EXPECT_EQ(tunnel.protocol, "x");
  const Tunnel empty = *read_document<testing::Under<Tunnel>>("[t]\nprotocol = ''").t;
  EXPECT_FALSE(empty.enable);
  EXPECT_EQ(empty.protocol, "");
}

TEST(OverCapAndSensoryReaders, Cases) {
  using OverCapDoc = testing::Under<OverCap>;
  // The choice may be a bare name or a table with exactly one key, whose value must be empty. The
  // name is checked before the value: `bogus = 1` is reported as an unknown variant, while
  // `approve = 1` gets as far as the complaint about the integer.
  testing::expect_on_both_roads<OverCapDoc>({
      {"t = 'approve'", "<ok>"},
      {"t = 'Approve'", "unknown variant `Approve`, expected `reject` or `approve`"},
      {"t = ''", "unknown variant ``, expected `reject` or `approve`"},
      {"t = { approve = {} }", "<ok>"},
      {"t = { approve = [] }", "<ok>"},
      {"[t]\nreject = {}", "<ok>"},
      {"t = {}", "wanted exactly 1 element, found 0 elements"},
      {"t = { reject = {}, approve = {} }", "wanted exactly 1 element, more than 1 element"},
      {"t = { approve = 1 }", "expected table, found integer"},
      {"t = { approve = [1] }", "expected empty array"},
      {"t = { bogus = 1 }", "unknown variant `bogus`, expected `reject` or `approve`"},
  });
  // A boolean is neither form. Both roads reject it, but in different words.
  testing::expect_per_road<OverCapDoc>({
      {"t = true", "wanted string or table", "invalid type: unit variant, expected string only"},
  });
  // The bare name and the table form must yield the same value.
  EXPECT_EQ(read_document<OverCapDoc>("t = 'reject'").t, OverCap::Reject);
  EXPECT_EQ(read_document<OverCapDoc>("[t]\nreject = {}").t, OverCap::Reject);
  EXPECT_EQ(read_document<OverCapDoc>("t = { approve = [] }").t, OverCap::Approve);

  testing::expect_on_both_roads<testing::Under<Sensory>>({
      {"[t]\nTypes = 1", "<ok>"},
      {"t = []", "<ok>"},
      {"t = ['a']", "invalid type: string \"a\", expected a sequence"},
      {"t = 1.5", "invalid type: floating point `1.5`, expected struct Sensory"},
  });
  EXPECT_EQ(read_document<testing::Under<Sensory>>("t = [['a', 'b']]").t->types,
            (std::vector<std::string>{"a", "b"}));
}

TEST(ShellReader, Cases) {
  // Spawn is the one required field among sixteen. The instance limit is 32 bits wide, so
  // 4294967295 fits and one more does not. Nested structs accept arrays, but `capabilities` is a
  // map and refuses even an empty one. Unknown tables are skipped whole, as `elsewhere` shows with
  // its mixed list. Note that `same-node` takes a hyphen, where the variants of other tables use
  // underscores.
  testing::expect_on_both_roads<testing::Under<Shell>>({
      {"[t]\nspawn = 's'", "<ok>"},
      {"[t]", "missing field `spawn`"},
      {"[t]\npersistent = true\nSpawn = 's'", "missing field `spawn`"},
      {"[t]\npersistent = 1", "invalid type: integer `1`, expected a boolean"},
      {"t = ['s']", "<ok>"},
      {"t = ['s', true, 'subnet']", "<ok>"},
      {"t = []", "invalid length 0, expected struct Shell with 16 elements"},
      {"[[t]]\nspawn = 's'", "invalid type: map, expected a string"},
      {"t = 'x'", "invalid type: string \"x\", expected struct Shell"},
      {"[t]\nspawn = 's'\nclose_timeout_ms = -1", "invalid value: integer `-1`, expected u64"},
      {"[t]\nspawn = 's'\nmax_instances_per_owner = 4294967295", "<ok>"},
      {"[t]\nspawn = 's'\nmax_instances_per_owner = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"[t]\nspawn = 's'\nbroadcast = 'same-node'", "<ok>"},
      {"[t]\nspawn = 's'\nbroadcast = 'same_node'",
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
      {"[t]\nspawn = 's'\ncommand_receipt = 'pipe'",
       "unknown variant `pipe`, expected one of `http`, `stdin`, `relay`"},
      {"[t]\nspawn = 's'\nrequire_approval = 'Always'",
       "unknown variant `Always`, expected one of `none`, `remembered`, `always`"},
      {"[t]\nspawn = 's'\nover_cap = 'never'",
       "unknown variant `never`, expected `reject` or `approve`"},
      {"[t]\nspawn = 's'\n[t.capabilities.x]\nrequire_approval = 'sometimes'",
       "unknown variant `sometimes`, expected one of `none`, `remembered`, `always`"},
      {"[t]\nspawn = 's'\ncapabilities = []", "invalid type: sequence, expected a map"},
      {"[t]\nspawn = 's'\n[t.elsewhere]\nx = [1, 'y']", "<ok>"},
      {"[t]\nspawn = 's'\nsensory = 1", "invalid type: integer `1`, expected struct Sensory"},
  });
}

TEST(ShellReader, DefaultsValuesAndCapabilityOrder) {
  // Spawn is kept as a template; `{id}` is not filled in by the reader.
  const Shell least = *read_document<testing::Under<Shell>>("[t]\nspawn = 's {id}'").t;
  EXPECT_EQ(least.spawn, "s {id}");
  EXPECT_FALSE(least.ephemeral);
  EXPECT_FALSE(least.persistent);
  EXPECT_FALSE(least.can_shutdown);
  EXPECT_EQ(least.broadcast, std::nullopt);
  EXPECT_EQ(least.command_receipt, std::nullopt);
  EXPECT_EQ(least.pre_close, std::nullopt);
  EXPECT_EQ(least.close_timeout_ms, std::nullopt);
  EXPECT_EQ(least.wake_command, std::nullopt);
  EXPECT_EQ(least.max_instances_per_owner, std::nullopt);
  // These two settings have real defaults rather than an empty optional: no approval needed, and
  // rejection once the cap is exceeded.
  EXPECT_EQ(least.require_approval, ShellApproval::None);
  EXPECT_EQ(least.over_cap, OverCap::Reject);
  EXPECT_TRUE(least.capabilities.empty());
  EXPECT_TRUE(least.sensory.types.empty());
  EXPECT_TRUE(least.drive.types.empty());
  EXPECT_FALSE(least.tunnel.enable);
  EXPECT_EQ(least.tunnel.protocol, std::nullopt);

  // The second and third elements are ephemeral and broadcast; the remaining thirteen fields take
  // their defaults.
  const Shell positional = *read_document<testing::Under<Shell>>("t = ['s', true, 'subnet']").t;
  EXPECT_TRUE(positional.ephemeral);
  EXPECT_EQ(positional.broadcast, Broadcast::Subnet);
  EXPECT_EQ(positional.over_cap, OverCap::Reject);

  const Shell given = *read_document<testing::Under<Shell>>(
                           "[t]\nspawn = 's'\nclose_timeout_ms = 0\nbroadcast = 'none'\n"
                           "max_instances_per_owner = 4294967295\n"
                           "[t.capabilities.zeta]\n[t.capabilities.Alpha]\nargs = ['a']\n"
                           "[t.capabilities.alpha]\nrequire_approval = 'always'\nclass_key = 'k'\n")
                           .t;
  // A written 0 is kept as a value, distinct from the nullopt of a timeout that was left out. The
  // same goes for broadcast below, where 'none' is a variant and not an absent setting.
  EXPECT_EQ(given.close_timeout_ms, 0u);
  EXPECT_EQ(given.broadcast, Broadcast::None);
  EXPECT_EQ(given.max_instances_per_owner, 4294967295u);
  std::vector<std::string> names;
  for (const auto& [name, capability] : given.capabilities) names.push_back(name);
  // Capabilities come out sorted by name, not in the order of the text, which has zeta first. The
  // comparison is by character code, so "Alpha" and "alpha" are separate entries and the capital
  // sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "zeta"}));
  // A bare header is enough to declare a capability, since none of its fields is required.
  EXPECT_TRUE(given.capabilities.at("zeta").args.empty());
  EXPECT_EQ(given.capabilities.at("zeta").require_approval, ShellApproval::None);
  EXPECT_EQ(given.capabilities.at("zeta").class_key, std::nullopt);
  EXPECT_EQ(given.capabilities.at("alpha").require_approval, ShellApproval::Always);
}

}  // namespace
}  // namespace mox::runtime::manifest
