/*
 * Checks Manifest::serialize by sending manifests from text to record, to a TOML value and back to
 * a record, which must equal the first one. A second group compares the written value with one
 * parsed from hand-written TOML, which fixes what is left out. The last test covers numbers that
 * TOML integers cannot hold. The helpers throw on failure, so the tests can chain them without
 * checking each step.
 */
#include <gtest/gtest.h>

#include "mox/record/toml.hpp"
#include "mox/runtime/manifest.hpp"
#include "reading.hpp"

namespace mox::runtime::manifest {
namespace {

using record::TomlTable;
using record::TomlValue;
using testing::read_document;

constexpr std::string_view kAdapter =
    "[adapter]\nname = 'a'\nversion = '1'\nmin_mox_core_version = '1'\n";
// For the cases with a [shell] section. Reading would accept that section under a harness adapter
// too, but these manifests keep the pair consistent.
constexpr std::string_view kShellAdapter =
    "[adapter]\nname = 'a'\nkind = 'shell'\nversion = '1'\nmin_mox_core_version = '1'\n";

// Every key of every table set, none at its default.
constexpr std::string_view kEveryKey = R"(
strings = { greeting = "hi", when = 1979-05-27T07:32:00Z, ratio = 0.25, list = [1, "x"] }

[adapter]
name = "full"
kind = "shell"
version = "2.0"
min_mox_core_version = "1.5"
hostable_types = ["agent", "worker"]
shortcut_basename = "full"
host_binaries = ["full.exe"]

[hooks.zeta]
fires = "on-z"
reads = ["a", "b"]
can_inject = true

[hooks.alpha]
fires = "on-a"
reads = ["c"]
can_inject = true

[session]
commune_dir = "/drops/commune"
signoff_dir = "/drops/signoff"

[session.self]
command = "run self"
cwd = "{psyche_dir}"
recursion_guard_env = "GUARD"
detach = true
env_remove = ["A", "B"]
keys = ["k"]

[session.resume]
command = "run resume"
cwd = "c"
recursion_guard_env = "G"
detach = true
env_remove = ["X"]
keys = ["y"]

[session.psyche_init]
command = "init"
cwd = "c"
recursion_guard_env = "G"
detach = true
env_remove = ["X"]
keys = ["y"]

[session.psyche_resume]
command = "presume"
cwd = "c"
recursion_guard_env = "G"
detach = true
env_remove = ["X"]
keys = ["y"]

[session.echo_commune]
command = "echo"
cwd = "c"
recursion_guard_env = "G"
detach = true
env_remove = ["X"]
keys = ["y"]

[session.signoff]
command = "bye"
cwd = "c"
recursion_guard_env = "G"
detach = true
env_remove = ["X"]
keys = ["y"]

[session.notif]
command = "notify {id}"
cwd = "c"
recursion_guard_env = "G"
detach = true
env_remove = ["X"]
keys = ["y"]

[env.TOKEN]
direction = "inject"
value = "v"
channel = "c"

[env.HOME]
direction = "read"
value = "h"
channel = "d"

[history]
strategy = "locate_normalize"
fetcher = "fetch"
locate_template = "locate {id}"
normalize_command = "normalize"

[digest]
extractor = "extract"
source = "src"
window_turns = 9223372036854775807
arg_truncation = 80
sprint_collapse = false

[inject]
activity = ["pty", "hook"]
idle = ["relay", "http"]

[message-idle-translation-binary]
path = "/bin/translate"

[identity]
session_id_source = "uuid_inject"
parent_ancestor_name = "parent"

[update]
avenue = "file_pull"
command = "update"
repo = "user/repo"
path_regex = ".*"
asset = "asset.zip"
signing_key = "key"
self_verifies = true
version_check = true
uninstall = "remove"

[shell]
spawn = "sh {id}"
ephemeral = true
broadcast = "same-node"
command_receipt = "stdin"
pre_close = "closing"
close_timeout_ms = 1500
persistent = true
wake_command = "wake"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 4294967295
over_cap = "approve"

[shell.capabilities.read]
args = ["--read"]
require_approval = "always"
class_key = "files"

[shell.sensory]
types = ["screen"]

[shell.drive]
types = ["keys"]

[shell.tunnel]
enable = true
protocol = "ssh"

[profiles.strict]
shell = { require_approval = "always" }

[profiles.odd]
when = 07:32:00
values = [1.5, true]

[[hints]]
keywords = ["k1", "k2"]
text = "first"
regex = true

[[hints]]
keywords = ["k3"]
text = "second"
regex = true
)";

// Moves the value out, since returning *v would copy the whole tree.
TomlValue written(const Manifest& m) {
  auto v = m.serialize();
  if (!v) throw std::runtime_error(v.error().message);
  return std::move(*v);
}

// Gives the plain TOML tree without passing through the manifest records, so expected values do
// not depend on the code under test.
TomlValue parsed(std::string_view text) {
  auto v = record::parse_toml(text);
  if (!v) throw std::runtime_error(v.error().message);
  return std::move(*v);
}

// Reads the tree directly. No TOML text is produced in between, so these tests say nothing about
// printing.
Manifest read_back(const TomlValue& value) {
  auto m = record::read_toml_tree<Manifest>(value);
  if (!m) throw std::runtime_error(m.error().message);
  return std::move(*m);
}

// Takes the keys from the record's own field list, so a field added to a record is demanded here
// without a change to this function. The ASSERT needs a void function and leaves only this helper,
// not the calling test.
template <class T>
void expect_every_key(const TomlValue& table, std::string_view where) {
  ASSERT_EQ(table.kind(), TomlValue::Kind::Table) << where;
  for (std::string_view key : record::field_keys<T>())
    EXPECT_NE(table.as_table().find(key), nullptr) << where << " lacks " << key;
}

// Returns a reference into v, so v has to outlive its use.
const TomlValue& at(const TomlValue& v, std::string_view key) {
  const TomlValue* found = v.as_table().find(key);
  if (!found) throw std::runtime_error("no key " + std::string(key));
  return *found;
}

TEST(ManifestSerialize, EveryKeySetIsWrittenAndReadsBackEqual) {
  // Besides setting every key, the text holds limits: window_turns is the largest signed 64-bit
  // number and max_instances_per_owner the largest unsigned 32-bit one.
  const Manifest m = read_document<Manifest>(kEveryKey);
  const TomlValue v = written(m);
  EXPECT_EQ(read_back(v), m);

  // Equality alone would not notice a new field that the text forgets to set, as both sides would
  // hold its default. Looking for each key does, provided that the text gives the field a value
  // the writer does not leave out.
  expect_every_key<Manifest>(v, "root");
  expect_every_key<Adapter>(at(v, "adapter"), "adapter");
  expect_every_key<Hook>(at(at(v, "hooks"), "alpha"), "hooks.alpha");
  expect_every_key<Session>(at(v, "session"), "session");
  // The role's name doubles as its key in the session table. The text sets seven roles, so each of
  // them is looked up.
  for (const auto& role : m.session.roles())
    expect_every_key<SessionRole>(at(at(v, "session"), role.name), role.name);
  expect_every_key<EnvVar>(at(at(v, "env"), "TOKEN"), "env.TOKEN");
  expect_every_key<History>(at(v, "history"), "history");
  expect_every_key<Digest>(at(v, "digest"), "digest");
  expect_every_key<Inject>(at(v, "inject"), "inject");
  expect_every_key<IdleTranslationBinary>(at(v, "message-idle-translation-binary"), "binary");
  expect_every_key<Identity>(at(v, "identity"), "identity");
  expect_every_key<Update>(at(v, "update"), "update");
  expect_every_key<Shell>(at(v, "shell"), "shell");
  expect_every_key<ShellCapability>(at(at(at(v, "shell"), "capabilities"), "read"), "capability");
  expect_every_key<Tunnel>(at(at(v, "shell"), "tunnel"), "tunnel");
  expect_every_key<Hint>(at(v, "hints").as_array()[0], "hints[0]");

  // These two sections are free-form and must come out just as written, so they are compared with
  // the raw parse. The temporary tree lives until the end of the statement, long enough for the
  // reference that at() returns.
  EXPECT_EQ(at(v, "profiles"), at(parsed(kEveryKey), "profiles"));
  EXPECT_EQ(at(v, "strings"), at(parsed(kEveryKey), "strings"));
  // Names the kind outright: a date written as a string would be a different TOML value.
  EXPECT_EQ(at(at(v, "strings"), "when").kind(), TomlValue::Kind::DateTime);
}

TEST(ManifestSerialize, TheLeastManifestReadsBackEqual) {
  const Manifest m = read_document<Manifest>(kAdapter);
  EXPECT_EQ(read_back(written(m)), m);
  // A default manifest has empty adapter strings. It reads back only because the required keys are
  // written even when empty.
  EXPECT_EQ(read_back(written(Manifest{})), Manifest{});
}

// What is left out and what is kept, as the written value in TOML text.
TEST(ManifestSerialize, WritesExactlyWhatReadingCannotRestore) {
  const std::string shell = std::string(kShellAdapter);
  const std::string shell_adapter =
      "adapter = { name = 'a', kind = 'shell', version = '1', min_mox_core_version = '1' }\n";
  // The kind is written even at its default, harness.
  const std::string harness_adapter =
      "adapter = { name = 'a', kind = 'harness', version = '1', min_mox_core_version = '1' }\n";
  // These three booleans are written even when false, unlike require_approval and over_cap, which
  // are left out at their defaults.
  const std::string flags = "ephemeral = false, persistent = false, can_shutdown = false";
  // A section is dropped when reading would restore it anyway: a sensory or drive table without
  // types, a tunnel with enable = false, an empty session. It stays when its presence says
  // something: a bare [inject] becomes inject = {}, and a capability with only defaults becomes c
  // = {}, because its name would be lost. A tunnel with just a protocol is kept and then spells
  // out enable = false. An empty shortcut_basename is kept as well, since it differs from an
  // absent one.
  const struct {
    std::string manifest, value;
  } rows[] = {
      {std::string(kAdapter), harness_adapter},
      {shell + "[shell]\nspawn = 's'\n", shell_adapter + "shell = { spawn = 's', " + flags + " }"},
      {shell + "[shell]\nspawn = 's'\nrequire_approval = 'none'\nover_cap = 'reject'\n"
               "[shell.sensory]\ntypes = []\n[shell.drive]\n[shell.tunnel]\nenable = false\n",
       shell_adapter + "shell = { spawn = 's', " + flags + " }"},
      {shell + "[shell]\nspawn = 's'\nrequire_approval = 'always'\nover_cap = 'approve'\n",
       shell_adapter + "shell = { spawn = 's', " + flags +
           ", require_approval = 'always', over_cap = 'approve' }"},
      {shell + "[shell]\nspawn = 's'\nrequire_approval = 'remembered'\n",
       shell_adapter + "shell = { spawn = 's', " + flags + ", require_approval = 'remembered' }"},
      {shell + "[shell]\nspawn = 's'\n[shell.capabilities.c]\nrequire_approval = 'none'\n"
               "[shell.capabilities.d]\nrequire_approval = 'always'\nargs = []\n",
       shell_adapter + "shell = { spawn = 's', " + flags +
           ", capabilities = { c = {}, d = { require_approval = 'always' } } }"},
      {shell + "[shell]\nspawn = 's'\n[shell.tunnel]\nprotocol = 'p'\n",
       shell_adapter + "shell = { spawn = 's', " + flags +
           ", tunnel = { enable = false, protocol = 'p' } }"},
      {shell + "[shell]\nspawn = 's'\n[shell.tunnel]\nenable = true\n",
       shell_adapter + "shell = { spawn = 's', " + flags + ", tunnel = { enable = true } }"},
      {std::string(kAdapter) + "[inject]\n", harness_adapter + "inject = {}"},
      {std::string(kAdapter) + "[inject]\nactivity = []\nidle = ['pty']\n",
       harness_adapter + "inject = { idle = ['pty'] }"},
      {std::string(kAdapter) + "[session]\n", harness_adapter},
      {std::string(kAdapter) + "[session.notif]\ncommand = 'n'\n",
       harness_adapter + "session = { notif = { command = 'n', detach = false } }"},
      {std::string(kAdapter) +
           "[[hints]]\ntext = 'one'\n[[hints]]\ntext = 'two'\nkeywords = ['k']\n",
       harness_adapter +
           "hints = [{ text = 'one', regex = false }, { text = 'two', keywords = ['k'], regex = "
           "false }]"},
      {"[adapter]\nname = ''\nversion = ''\nmin_mox_core_version = ''\nshortcut_basename = ''\n",
       "adapter = { name = '', kind = 'harness', version = '', min_mox_core_version = '', "
       "shortcut_basename = '' }"},
      {std::string(kAdapter) + "[digest]\nextractor = 'e'\nsprint_collapse = false\n",
       harness_adapter + "digest = { extractor = 'e', sprint_collapse = false }"},
      {std::string(kAdapter) + "[hooks.h]\nfires = 'f'\n[env.E]\ndirection = 'read'\n",
       harness_adapter +
           "hooks = { h = { fires = 'f', can_inject = false } }\nenv = { E = { direction = 'read' "
           "} }"},
      {std::string(kAdapter) + "[update]\navenue = 'delegated'\n",
       harness_adapter + "update = { avenue = 'delegated', self_verifies = false, version_check = "
                         "false }"},
  };
  for (const auto& row : rows) {
    const Manifest m = read_document<Manifest>(row.manifest);
    const TomlValue v = written(m);
    // Pins the exact set of keys; the next check proves that what was left out comes back as the
    // same default.
    EXPECT_EQ(v, parsed(row.value)) << row.manifest;
    EXPECT_EQ(read_back(v), m) << row.manifest;
  }
}

TEST(ManifestSerialize, MapEntriesComeOutInByteOrder) {
  // The text puts zeta first, so a writer that kept document order would fail here.
  const Manifest m = read_document<Manifest>(
      std::string(kAdapter) + "[hooks.zeta]\nfires = 'z'\n[hooks.alpha]\nfires = 'a'\n");
  const TomlValue v = written(m);
  std::vector<std::string> keys;
  for (const auto& entry : at(v, "hooks").as_table()) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(ManifestSerialize, UnsignedNumbersAboveTheLargestTomlIntegerFail) {
  // The largest signed 64-bit integer, 2^63 - 1. The fields are unsigned and can hold more than
  // that, so writing needs a range check.
  constexpr std::uint64_t kLargest = 9223372036854775807u;
  // Both sections must be present, because the setters below dereference shell and digest.
  const Manifest base =
      read_document<Manifest>(std::string(kShellAdapter) +
                              "[shell]\nspawn = 's'\n[digest]\nextractor = 'e'\nsource = 's'\n");
  const auto set_close = [](Manifest& m, std::uint64_t n) { m.shell->close_timeout_ms = n; };
  const auto set_window = [](Manifest& m, std::uint64_t n) {
    m.digest->window_turns = record::Usize{n};
  };
  const auto set_truncation = [](Manifest& m, std::uint64_t n) {
    m.digest->arg_truncation = record::Usize{n};
  };
  // The unary plus turns each captureless lambda into a plain function pointer. Lambdas have
  // distinct types, and the braced list needs a single one.
  for (const auto& set : {+set_close, +set_window, +set_truncation}) {
    // A fresh copy for each setter, so that one field at a time is at the limit and a failure
    // points to that field.
    Manifest largest = base;
    set(largest, kLargest);
    EXPECT_EQ(read_back(written(largest)), largest);

    // One more is 9223372036854775808: it does not overflow the unsigned type but no longer fits a
    // TOML integer, so serialize must report an error and not wrap to a negative number.
    Manifest too_large = base;
    set(too_large, kLargest + 1);
    auto v = too_large.serialize();
    // The error may be read only once the failure is certain, so the test stops here otherwise.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "u64 value was too large");
  }
}

}  // namespace
}  // namespace mox::runtime::manifest
