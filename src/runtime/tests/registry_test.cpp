/*
 * Tests reading adapters from a registry folder, where each adapter has a folder holding a
 * record.toml. A copy keeps its manifest beside the record, while a pointer's source_dir leads to
 * a manifest file or to a folder with a manifest.toml. list_adapters goes from records to loaded
 * manifests and reports those it must skip on stderr; resolve_adapter then takes that list and a
 * spec and applies a profile. Manifests must therefore be on disk before the list is made, whereas
 * local profiles are read when a spec is resolved.
 */
#include "mox/runtime/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mox/testkit/files.hpp"
#include "mox/testkit/outside_files.hpp"
#include "mox/testkit/scoped.hpp"

namespace mox::runtime::registry {
namespace fs = std::filesystem;
namespace {

using manifest::Manifest;
using manifest::ShellApproval;

using testkit::write_file;

// Values are pasted between the quotes without escaping, so a caller must escape for TOML as well
// as for C++: "a\\\\b" in a test is a\\b in the file and a\b once read.
std::string record_text(std::string_view name, std::string_view mode, std::string_view source_dir,
                        bool active = true) {
  return fmt::format(
      "name = \"{}\"\nkind = \"shell\"\nmode = \"{}\"\nsource_dir = \"{}\"\n"
      "registered_at_ms = 1700000000000\nactive = {}\n",
      name, mode, source_dir, active);
}

// The doubled braces are fmt's escape, so the file holds `run {id}`. `more` follows the [shell]
// keys and may continue that table or open new ones.
std::string manifest_text(std::string_view name, std::string_view more = "") {
  return fmt::format(
      "[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\nmin_mox_core_version = \"1\"\n"
      "[shell]\nspawn = \"run {{id}}\"\n{}",
      name, more);
}

// A registry root in a private folder, and a folder beside it for the
// sources of pointer adapters.
class Registry : public ::testing::Test {
 protected:
  // Only names the path. The folder appears with the first file written below it, which lets a
  // test start with no registry at all.
  fs::path root() const { return dir_.path() / "adapters"; }
  fs::path sources() const { return dir_.path() / "sources"; }

  // The "/unused" source shows that a copy is loaded from its own folder in the registry and not
  // from source_dir.
  void add_copy(std::string_view name, std::string_view manifest, bool active = true) {
    write_file(root() / name / "record.toml", record_text(name, "copy", "/unused", active));
    write_file(root() / name / "manifest.toml", manifest);
  }
  // Folder and record name are separate, so that a test can make them differ and show which one
  // counts. No manifest is written here; the caller places it at source_dir.
  void add_pointer(std::string_view folder, std::string_view name, const fs::path& source_dir) {
    write_file(root() / folder / "record.toml", record_text(name, "pointer", source_dir.string()));
  }
  // The suffix is added as text, so an empty profile name gives a file called `.toml`.
  void add_local_profile(std::string_view name, std::string_view profile, std::string_view text) {
    write_file(root() / name / "profiles" / (std::string(profile) + ".toml"), text);
  }

 private:
  testkit::TempDir dir_{"mox-registry"};
};

std::vector<std::string> names_of(const std::vector<AdapterRecord>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.name);
  return names;
}

std::vector<std::string> names_of(const std::vector<RegisteredAdapter>& adapters) {
  std::vector<std::string> names;
  for (const auto& a : adapters) names.push_back(a.record.name);
  return names;
}

// Turns success and failure alike into text, so that one string comparison checks both whether a
// call failed and with which message.
template <class T>
std::string outcome(const std::expected<T, RegistryError>& r) {
  return r ? "<ok>" : r.error().to_string();
}

TEST_F(Registry, AMissingRootListsNothingAndSaysNothing) {
  ::testing::internal::CaptureStderr();
  // A registry that was never created is an ordinary state, so it gives empty lists and no skip
  // line.
  EXPECT_TRUE(list_records(root()).empty());
  EXPECT_TRUE(list_adapters(root()).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Registry, ListsTheActiveAdaptersWhoseManifestsLoad) {
  add_copy("copy", manifest_text("copy"));
  write_file(sources() / "folder" / "manifest.toml", manifest_text("from-folder"));
  add_pointer("pointer-folder", "pointer-folder", sources() / "folder");
  // A pointer may name the manifest file itself, and then the file can have any name.
  write_file(sources() / "file" / "other-name.toml", manifest_text("from-file"));
  add_pointer("pointer-file", "pointer-file", sources() / "file" / "other-name.toml");
  // Listed by its record's name, not its folder's.
  write_file(sources() / "renamed" / "manifest.toml", manifest_text("renamed"));
  add_pointer("zz-folder", "alpha", sources() / "renamed");
  // A record that does not parse leaves no entry in the list and no line on stderr.
  write_file(root() / "broken" / "record.toml", "name = \"broken\"\nmode = [\n");
  // This manifest is not valid TOML. An inactive adapter still has a listed record, but its
  // manifest is not loaded, so the text causes no skip line.
  add_copy("sleepy", "not read", /*active=*/false);
  // An empty adapter name parses but fails validation, so this one has a good record and a
  // manifest that must be skipped.
  add_copy("bad", manifest_text(""));
  write_file(root() / "stray.txt", "a file among the folders");
  fs::create_directories(root() / "empty-folder");

  // The order is that of the record names: `alpha` comes first although it lies in `zz-folder`.
  // The stray file, the empty folder and the broken record are passed over.
  EXPECT_EQ(names_of(list_records(root())),
            (std::vector<std::string>{"alpha", "bad", "copy", "pointer-file", "pointer-folder",
                                      "sleepy"}));

  ::testing::internal::CaptureStderr();
  const std::vector<RegisteredAdapter> adapters = list_adapters(root());
  // The prefix appears twice because the registry's error wraps the manifest's own error, and each
  // adds "manifest invalid: ". Comparing the whole output also shows that nothing else was
  // reported.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ADAPTER_SKIP:bad \u2014 manifest invalid: manifest invalid: adapter.name must not be "
            "empty\n");
  EXPECT_EQ(names_of(adapters),
            (std::vector<std::string>{"alpha", "copy", "pointer-file", "pointer-folder"}));
  // The record's name and the manifest's name may differ. The list goes by the first, so `alpha`
  // carries a manifest named `renamed`.
  EXPECT_EQ(adapters[0].manifest.adapter.name, "renamed");
  EXPECT_EQ(adapters[1].manifest.adapter.name, "copy");
  EXPECT_EQ(adapters[2].manifest.adapter.name, "from-file");
  EXPECT_EQ(adapters[3].manifest.adapter.name, "from-folder");
  EXPECT_EQ(adapters[1].record, (AdapterRecord{"copy", manifest::AdapterKind::Shell,
                                               RecordMode::Copy, "/unused", 1700000000000u, true}));
}

TEST_F(Registry, ReadingOneRecord) {
  write_file(root() / "good" / "record.toml", record_text("good", "pointer", "/src"));
  // A folder without a record counts as not registered, the same as no folder at all; a record
  // that is there but unusable counts as corrupt.
  fs::create_directories(root() / "no-record");
  // Rows fail for a mode in the wrong case, a missing `active`, a negative time, text that is no
  // TOML, or a name that cannot be a folder name.
  const struct {
    std::string folder, record;
  } corrupt[] = {
      {"capital", record_text("capital", "Copy", "/src")},
      {"inactive-missing",
       "name = 'x'\nkind = 'shell'\nmode = 'copy'\nsource_dir = '/s'\n"
       "registered_at_ms = 1\n"},
      {"negative",
       "name = 'x'\nkind = 'shell'\nmode = 'copy'\nsource_dir = '/s'\n"
       "registered_at_ms = -1\nactive = true\n"},
      {"no-toml", "this is = = not toml"},
      // A name that is not one plain path component would lead out of its folder.
      {"up", record_text("../elsewhere", "copy", "/src")},
      {"nested", record_text("a/b", "copy", "/src")},
      {"backslash", record_text("a\\\\b", "copy", "/src")},
      {"dot", record_text(".", "copy", "/src")},
      {"dots", record_text("..", "copy", "/src")},
      {"empty", record_text("", "copy", "/src")},
  };
  for (const auto& c : corrupt) write_file(root() / c.folder / "record.toml", c.record);

  auto good = read_record(root(), "good");
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ(good->mode, RecordMode::Pointer);
  EXPECT_EQ(good->source_dir, "/src");
  EXPECT_EQ(outcome(read_record(root(), "no-record")), "adapter not registered: no-record");
  EXPECT_EQ(outcome(read_record(root(), "absent")), "adapter not registered: absent");
  // This path does lead to the good record, so the refusal comes from the form of the name and not
  // from a missing file.
  EXPECT_EQ(outcome(read_record(root(), "../adapters/good")),
            "adapter not registered: ../adapters/good");
  // The error gives the folder that was asked for, not the name inside the record: folder `up` is
  // reported as `up`, though its record says `../elsewhere`.
  for (const auto& c : corrupt)
    EXPECT_EQ(outcome(read_record(root(), c.folder)), "corrupt adapter record: " + c.folder);
  EXPECT_EQ(names_of(list_records(root())), (std::vector<std::string>{"good"}));
}

TEST_F(Registry, LoadingAManifest) {
  fs::create_directories(sources() / "empty");
  // These records are built by hand and never written, since load_manifest works from the record
  // it is given and does not read it again from disk.
  const AdapterRecord pointer_to_empty{
      "p", manifest::AdapterKind::Shell, RecordMode::Pointer, (sources() / "empty").string(), 0,
      true};
  const AdapterRecord pointer_to_nothing{
      "p", manifest::AdapterKind::Shell, RecordMode::Pointer, (sources() / "nothing").string(), 0,
      true};
  const AdapterRecord copy_without_manifest{
      "c", manifest::AdapterKind::Shell, RecordMode::Copy, "/unused", 0, true};
  // A source folder without a manifest and a source path that does not exist give the same advice,
  // with the path from the record.
  for (const auto& record : {pointer_to_empty, pointer_to_nothing})
    EXPECT_EQ(outcome(load_manifest(root(), record)),
              fmt::format("adapter 'p' is registered as a pointer but its manifest is not present "
                          "yet at {} \u2014 the adapter's binary/manifest has not been "
                          "extracted/downloaded. Complete the install (e.g. re-run the installer "
                          "or `mox adapter add`) so the source tree exists, then retry.",
                          record.source_dir));
  // A copy has no outside source to wait for, so its missing manifest is a plain I/O error.
  EXPECT_EQ(outcome(load_manifest(root(), copy_without_manifest)),
            "io: No such file or directory (os error 2)");

  write_file(root() / "c" / "manifest.toml", "[adapter\n");
  auto unparsable = load_manifest(root(), copy_without_manifest);
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().to_string().starts_with(
      "manifest invalid: manifest parse error: TOML parse error at line 1"))
      << unparsable.error().to_string();
}

// What other programs or users may leave in the registry, or where a pointer
// leads: a FIFO, a device, a link to a file elsewhere, a file past its cap, a
// folder. Nothing waits or aborts; each reads as an entry that cannot be read,
// and a file past its cap fails for its size although it would read well.
TEST_F(Registry, EntriesThatAreNoPlainFilesOfTheirSizeAreSkipped) {
  const fs::path outside = sources() / "elsewhere.txt";
  for (const auto& [name, kind] : testkit::kOutsideCases) {
    SCOPED_TRACE(name);
    // Each case starts from empty folders, so that no entry of the previous kind remains. This
    // removes `outside` too, which is why it is written again.
    fs::remove_all(root());
    fs::remove_all(sources());
    write_file(outside, "not a registry file");
    add_copy("good", manifest_text("good"));
    // Here only the record is unusable and the manifest beside it is good. The adapter must still
    // be absent from the list, and it gets no skip line.
    testkit::make_outside_entry(root() / "a-record" / "record.toml", kind, kMaxRecordBytes, outside,
                                record_text("a-record", "copy", "/unused"));
    write_file(root() / "a-record" / "manifest.toml", manifest_text("a-record"));
    write_file(root() / "b-copy" / "record.toml", record_text("b-copy", "copy", "/unused"));
    // The record is good this time, so the adapter is listed and drops out only when its manifest
    // is loaded.
    testkit::make_outside_entry(root() / "b-copy" / "manifest.toml", kind, kMaxManifestBytes,
                                outside, manifest_text("b-copy"));
    add_pointer("c-pointer", "c-pointer", sources() / "pointed");
    // The pointer leads straight to the odd entry, so the check must also hold for paths outside
    // the registry.
    testkit::make_outside_entry(sources() / "pointed", kind, kMaxManifestBytes, outside,
                                manifest_text("c-pointer"));
    // A bad local profile does not affect its adapter: `good` still loads, and only resolving
    // `good:p` fails.
    testkit::make_outside_entry(root() / "good" / "profiles" / "p.toml", kind, kMaxProfileBytes,
                                outside, "shell = { spawn = 'local' }\n");

    EXPECT_EQ(names_of(list_records(root())),
              (std::vector<std::string>{"b-copy", "c-pointer", "good"}));
    ::testing::internal::CaptureStderr();
    const auto adapters = list_adapters(root());
    const std::string skipped = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_of(adapters), (std::vector<std::string>{"good"}));
    // Skip lines follow the order of the list, b-copy before c-pointer. Only the start of each is
    // compared, leaving the reason after the dash open.
    const auto second = skipped.find("\nADAPTER_SKIP:c-pointer \u2014 ");
    EXPECT_TRUE(skipped.starts_with("ADAPTER_SKIP:b-copy \u2014 ") && second != std::string::npos &&
                skipped.find("ADAPTER_SKIP:", second + 1) == second + 1)
        << skipped;
    EXPECT_FALSE(resolve_adapter(adapters, root(), "good:p"));
  }
}

TEST_F(Registry, AManifestOrProfileNestedTooDeepIsSkippedAsOneThatDoesNotParse) {
  // Builds one table header of 15000 nested keys: the first `a` and 14999 more from the loop.
  std::string deep = "[a";
  for (int i = 1; i < 15000; ++i) deep += ".a";
  deep += "]\n";
  add_copy("deep", deep);
  add_copy("good", manifest_text("good"));
  add_local_profile("good", "deep", deep);

  ::testing::internal::CaptureStderr();
  const auto adapters = list_adapters(root());
  const std::string skipped = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(names_of(adapters), (std::vector<std::string>{"good"}));
  // Key n stands at column 2n (the first at 2, the second at 4), so column 514 is the 257th key.
  // Parsing stops there with an ordinary error, far short of the 15000.
  EXPECT_TRUE(
      skipped.starts_with("ADAPTER_SKIP:deep \u2014 manifest invalid: manifest parse "
                          "error: TOML parse error at line 1, column 514\n"))
      << skipped.substr(0, 200);
  // The same text as a local profile is reported as a corrupt `profiles/deep`, without the
  // parser's position.
  EXPECT_EQ(outcome(resolve_adapter(adapters, root(), "good:deep")),
            "corrupt adapter record: profiles/deep");
}

class Resolving : public Registry {
 protected:
  // `p` exists both as a shipped and as a local profile, to show which one wins, while `q` is only
  // local. The list must be made after the adapter's files are written. Should the size check
  // fail, gtest does not run the test body, which may therefore use adapters_[0].
  void SetUp() override {
    add_copy("tool", manifest_text("tool",
                                   "[profiles.p]\nshell = { spawn = 'shipped {id}' }\n"
                                   "[profiles.loose]\nshell = { over_cap = 'approve' }\n"));
    add_local_profile("tool", "p", "shell = { spawn = 'local p' }\n");
    add_local_profile("tool", "q", "[shell]\nspawn = 'local q'\nrequire_approval = 'always'\n");
    add_local_profile("tool", "broken", "shell = {\n");
    // Where "tool:../x" would lead.
    write_file(root() / "tool" / "x.toml", "shell = { spawn = 'escaped' }\n");
    adapters_ = list_adapters(root());
    ASSERT_EQ(adapters_.size(), 1u);
  }

  [[nodiscard]] std::expected<Manifest, RegistryError> resolve(std::string_view spec) const {
    return resolve_adapter(adapters_, root(), spec);
  }
  // Folds an error into the same string as the spawn command, so that one comparison covers both.
  // A caller must choose spawn texts that cannot be taken for an error.
  std::string spawn_of(std::string_view spec) const {
    auto m = resolve(spec);
    if (!m) return m.error().to_string();
    return m->shell->spawn;
  }

  // Loaded once in SetUp, so a manifest changed later in a test would not show up here.
  std::vector<RegisteredAdapter> adapters_;
};

TEST_F(Resolving, SpecsFindTheAdapterAndItsProfile) {
  auto plain = resolve("tool");
  ASSERT_TRUE(plain) << plain.error().to_string();
  // Without a profile the manifest comes back unchanged and keeps its two shipped profiles. Once a
  // profile is applied they are gone, as the check on `tool:q` shows.
  EXPECT_EQ(*plain, adapters_[0].manifest);
  EXPECT_EQ(plain->profiles.size(), 2u);

  // The shipped profile wins over the local file of the same name. Local files are tried only when
  // no shipped profile matches, so an unknown name ends as "local profile not found".
  EXPECT_EQ(spawn_of("tool:p"), "shipped {id}");
  EXPECT_EQ(spawn_of("tool:q"), "local q");
  EXPECT_EQ(resolve("tool:q")->shell->require_approval, ShellApproval::Always);
  EXPECT_TRUE(resolve("tool:q")->profiles.empty());
  EXPECT_EQ(spawn_of("tool:z"), "local profile not found: z");
  EXPECT_EQ(spawn_of("other"), "adapter not registered: other");
  EXPECT_EQ(spawn_of(":p"), "adapter not registered: ");
  // A trailing colon asks for a profile with an empty name, not for the plain adapter. It is found
  // as soon as `profiles/.toml` exists, although adapters_ is not loaded again.
  EXPECT_EQ(spawn_of("tool:"), "local profile not found: ");
  add_local_profile("tool", "", "shell = { spawn = 'unnamed' }\n");
  EXPECT_EQ(spawn_of("tool:"), "unnamed");
  EXPECT_EQ(spawn_of("tool:broken"), "corrupt adapter record: profiles/broken");
  // A shipped profile is held to the consent floors as well: the manifest leaves over_cap at its
  // default of Reject, so 'approve' is refused.
  EXPECT_EQ(spawn_of("tool:loose"),
            "manifest invalid: manifest invalid: profile loosens a consent floor: over_cap "
            "Approve is laxer than parent Reject (tighten-only)");
  // Only the first colon splits the spec, so the profile looked for is `a:b`.
  EXPECT_EQ(spawn_of("tool:a:b"), "local profile not found: a:b");
}

TEST_F(Resolving, AProfileNameThatCouldLeaveTheProfilesFolderIsRefused) {
  using namespace std::string_literals;
  // The `s` literals matter for "a\0b": a plain C string would end at the NUL and test the name
  // `a` instead. The no-break space U+00A0 is refused as whitespace too.
  for (const std::string& profile :
       {"../x"s, "a/b"s, "a\\b"s, "a b"s, "a\tb"s, "a\nb"s, "a\u00a0b"s, "a\0b"s, "."s, ".."s}) {
    EXPECT_EQ(spawn_of("tool:" + profile),
              "invalid profile name '" + profile + "' (no ':', path separators, or whitespace)");
    // Calling load_local_profile directly must refuse the name as well, so the rule holds for
    // callers that do not come through a spec.
    EXPECT_EQ(outcome(load_local_profile(root(), "tool", profile)),
              "invalid profile name '" + profile + "' (no ':', path separators, or whitespace)");
  }
  // The adapter's name is checked in the same way. This path leads to the real folder with its
  // profile `q`, yet it counts as not registered.
  EXPECT_EQ(outcome(load_local_profile(root(), "../adapters/tool", "q")),
            "adapter not registered: ../adapters/tool");
}

TEST(RegistryError, DisplayTexts) {
  // The errors are built by hand, which also fixes the texts of kinds that no other test here
  // provokes, such as ShadowsShipped and ShippedNotEditable.
  const struct {
    RegistryError error;
    std::string text;
  } rows[] = {
      {RegistryError{RegistryError::Io{platform::IoError::from_errno(EACCES)}},
       "io: Permission denied (os error 13)"},
      {RegistryError{RegistryError::Manifest{
           manifest::ManifestError{manifest::ManifestError::Validation{"x"}}}},
       "manifest invalid: manifest invalid: x"},
      {RegistryError{
           RegistryError::Manifest{manifest::ManifestError{manifest::ManifestError::Parse{"y"}}}},
       "manifest invalid: manifest parse error: y"},
      {RegistryError{RegistryError::NotRegistered{"n"}}, "adapter not registered: n"},
      {RegistryError{RegistryError::CorruptRecord{"n"}}, "corrupt adapter record: n"},
      {RegistryError{RegistryError::InvalidProfileName{"a b"}},
       "invalid profile name 'a b' (no ':', path separators, or whitespace)"},
      {RegistryError{RegistryError::ShadowsShipped{"p"}},
       "local profile 'p' would shadow a shipped profile of the same name"},
      {RegistryError{RegistryError::LocalProfileNotFound{"p"}}, "local profile not found: p"},
      {RegistryError{RegistryError::ShippedNotEditable{"p"}},
       "profile 'p' is shipped (adapter-owned); only local profiles are editable"},
      {RegistryError{RegistryError::InvalidStringsPointer{"t"}},
       "invalid [strings] file pointer: t"},
      {RegistryError{RegistryError::PointerManifestMissing{"n", "/s"}},
       "adapter 'n' is registered as a pointer but its manifest is not present yet at /s \u2014 "
       "the adapter's binary/manifest has not been extracted/downloaded. Complete the install "
       "(e.g. re-run the installer or `mox adapter add`) so the source tree exists, then "
       "retry."},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
}

}  // namespace
}  // namespace mox::runtime::registry
