// The readers of the smaller manifest tables: hints, hooks, digest,
// environment entries, inject, update, history and identity.
#include <gtest/gtest.h>

#include <map>

#include "mox/runtime/sections.hpp"
#include "reading.hpp"

namespace mox::runtime::manifest {
namespace {

using testing::read_document;
using testing::Under;

// A hint may be written as a table with named keys or as an array whose elements fill keywords,
// text and regex in that order. Text is required, while keywords default to an empty list and
// regex to false. Keys match by exact case, so `Text` counts as an unknown key, is skipped, and
// `text` is still reported as missing.
TEST(HintReader, Cases) {
  using Doc = Under<std::vector<Hint>>;
  // A field's type is checked when its entry is met and missing fields are looked for afterwards,
  // so `regex = 1` without a text gives the type error. The length in a short array's message is
  // the index of the missing field: for `[[]]` keywords takes its default, then text is wanted at
  // index 1, so an empty array is reported as length 1.
  testing::expect_on_both_roads<Doc>({
      {"[[t]]\ntext = ''", "<ok>"},
      {"[[t]]\nkeywords = ['k']", "missing field `text`"},
      {"t = [{}]", "missing field `text`"},
      {"[[t]]\nText = 'x'", "missing field `text`"},
      {"[[t]]\nregex = 1", "invalid type: integer `1`, expected a boolean"},
      {"t = [[['a', 'b'], 't', true]]", "<ok>"},
      {"t = [[[], 't']]", "<ok>"},
      {"t = [[['a']]]", "invalid length 1, expected struct Hint with 3 elements"},
      {"t = [[]]", "invalid length 1, expected struct Hint with 3 elements"},
      {"t = ['x']", "invalid type: string \"x\", expected struct Hint"},
  });
  // Surplus elements split the two roads: one takes the first three and accepts the hint, the
  // other counts all 4 and rejects it. Such rows need an expected result per road.
  testing::expect_per_road<Doc>({
      {"t = [[[], 't', false, 'more']]", "<ok>",
       "invalid length 4, expected fewer elements in array"},
  });
  const auto hints = *read_document<Doc>("t = [[['a', 'b'], 't', true]]\n").t;
  // Stops the test on a wrong size, since the indexing below has no bounds check.
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].keywords, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hints[0].text, "t");
  EXPECT_TRUE(hints[0].regex);
  const Hint only = read_document<Doc>("[[t]]\ntext = 'x'").t->at(0);
  EXPECT_TRUE(only.keywords.empty());
  EXPECT_FALSE(only.regex);
}

// Hooks are kept in a map by name. A bare `[t.x]` header therefore already declares hook x, and
// its missing `fires` is an error, not an absent hook. In the array form the order is fires,
// reads, can_inject, and the last two may be left off.
TEST(HookReader, Cases) {
  using Doc = Under<std::map<std::string, Hook>>;
  // Fires is required and comes first, so an empty array fails at index 0 and reports length 0,
  // unlike the empty hint above, which reports 1.
  testing::expect_on_both_roads<Doc>({
      {"[t.x]\nfires = ''", "<ok>"},
      {"[t.x]", "missing field `fires`"},
      {"[t]\nx = {}", "missing field `fires`"},
      {"[t.x]\nFires = 'f'", "missing field `fires`"},
      {"[t.x]\ncan_inject = 'no'", "invalid type: string \"no\", expected a boolean"},
      {"[t]\nx = ['f', ['a'], true]", "<ok>"},
      {"[t]\nx = ['f']", "<ok>"},
      {"[t]\nx = []", "invalid length 0, expected struct Hook with 3 elements"},
      {"[t]\nx = 1", "invalid type: integer `1`, expected struct Hook"},
  });
  // Looking the hook up with at() makes a lost entry throw; the map's operator[] would insert a
  // default hook and blur the failure.
  const Hook full = read_document<Doc>("[t]\nx = ['f', ['a'], true]").t->at("x");
  EXPECT_EQ(full.fires, "f");
  EXPECT_EQ(full.reads, std::vector<std::string>{"a"});
  EXPECT_TRUE(full.can_inject);
  const Hook only = read_document<Doc>("[t.x]\nfires = 'f'").t->at("x");
  EXPECT_TRUE(only.reads.empty());
  EXPECT_FALSE(only.can_inject);
}

// Extractor is the one required field of a digest, and the other four are optionals that stay
// empty when not written. Array order is extractor, source, window_turns, arg_truncation,
// sprint_collapse.
TEST(DigestReader, Cases) {
  using Doc = Under<Digest>;
  // The counts are unsigned: 0 passes, -1 is an integer with an invalid value, and 1.5 is already
  // the wrong type. A misspelt key such as `window-turns` is skipped together with its value, so
  // the string under it raises no type error. `[[t]]` makes an array holding one table, which is
  // read as the positional form, and the table lands in the extractor's slot: hence "map, expected
  // a string".
  testing::expect_on_both_roads<Doc>({
      {"[t]\nextractor = ''\nwindow_turns = 0", "<ok>"},
      {"[t]\nextractor = 'x'\nwindow_turns = -1", "invalid value: integer `-1`, expected usize"},
      {"[t]\nextractor = 'x'\narg_truncation = -1", "invalid value: integer `-1`, expected usize"},
      {"[t]\nextractor = 'x'\nwindow_turns = 1.5",
       "invalid type: floating point `1.5`, expected usize"},
      {"[t]\nextractor = 'x'\nsprint_collapse = 1",
       "invalid type: integer `1`, expected a boolean"},
      {"[t]\nsource = 'log'", "missing field `extractor`"},
      {"t = {}", "missing field `extractor`"},
      {"[t]\nExtractor = 'x'\nwindow-turns = 'y'", "missing field `extractor`"},
      {"t = ['x']", "<ok>"},
      {"t = ['x', 'log', 20, 200, true]", "<ok>"},
      {"t = ['x', 20]", "invalid type: integer `20`, expected a string"},
      {"t = []", "invalid length 0, expected struct Digest with 5 elements"},
      {"[[t]]\nextractor = 'x'", "invalid type: map, expected a string"},
  });
  // Absent settings must come back as nullopt, not as 0 or false, so that a caller can tell "not
  // written" from a written zero or false.
  const Digest least = *read_document<Doc>("[t]\nextractor = 'x'").t;
  EXPECT_EQ(least.extractor, "x");
  EXPECT_EQ(least.source, std::nullopt);
  EXPECT_EQ(least.window_turns, std::nullopt);
  EXPECT_EQ(least.arg_truncation, std::nullopt);
  EXPECT_EQ(least.sprint_collapse, std::nullopt);
  const Digest full = *read_document<Doc>("t = ['x', 'log', 20, 200, false]").t;
  EXPECT_EQ(full.source, "log");
  EXPECT_EQ(full.window_turns, record::Usize{20});
  EXPECT_EQ(full.arg_truncation, record::Usize{200});
  // An empty optional does not compare equal to false, so this also proves that the fifth element
  // was read.
  EXPECT_EQ(full.sprint_collapse, false);
}

// Direction is required and must match a variant name exactly, including case. The reader does not
// tie the fields together: `inject` without a value is accepted, so code that needs the value has
// to check for it.
TEST(EnvVarReader, Cases) {
  using Doc = Under<std::map<std::string, EnvVar>>;
  // In the `[[t.NAME]]` row the table falls into the first positional slot, which is the
  // direction. An enum given as a table takes its variant name from the key, so the message
  // complains of a variant called `direction`.
  testing::expect_on_both_roads<Doc>({
      {"[t.NAME]\ndirection = 'read'", "<ok>"},
      {"[t.NAME]\ndirection = 'inject'", "<ok>"},
      {"[t.NAME]\nvalue = 'v'", "missing field `direction`"},
      {"[t]\nNAME = {}", "missing field `direction`"},
      {"[t.NAME]\nDirection = 'read'", "missing field `direction`"},
      {"[t.NAME]\ndirection = 'Inject'", "unknown variant `Inject`, expected `inject` or `read`"},
      {"[t.NAME]\nvalue = 1", "invalid type: integer `1`, expected a string"},
      {"[t]\nNAME = ['read']", "<ok>"},
      {"[t]\nNAME = ['inject', '1']", "<ok>"},
      {"[t]\nNAME = []", "invalid length 0, expected struct EnvVar with 3 elements"},
      {"[[t.NAME]]\ndirection = 'read'",
       "unknown variant `direction`, expected `inject` or `read`"},
  });
  const EnvVar read = read_document<Doc>("[t.NAME]\ndirection = 'read'").t->at("NAME");
  EXPECT_EQ(read.direction, EnvDirection::Read);
  EXPECT_EQ(read.value, std::nullopt);
  EXPECT_EQ(read.channel, std::nullopt);
  // The second positional element is the value; channel, the third, may be left off and stays
  // empty.
  const EnvVar inject = read_document<Doc>("[t]\nNAME = ['inject', '1']").t->at("NAME");
  EXPECT_EQ(inject.direction, EnvDirection::Inject);
  EXPECT_EQ(inject.value, "1");
  EXPECT_EQ(inject.channel, std::nullopt);
  EXPECT_EQ(read_document<Doc>("[t.N]\ndirection = 'inject'\nvalue = ''").t->at("N").value, "");
}

// Both lists are optional, so even an empty array is a complete inject table. That differs from
// the structs above, which have a required field.
TEST(InjectReader, Cases) {
  using Doc = Under<Inject>;
  // Nothing under an unknown key is checked, which is why 'bogus' passes under `Activity`. Under a
  // known key every element must be a variant: in ['hook', 'ftp'] the first is accepted and the
  // second fails the whole table. A single method still has to be written as a list.
  testing::expect_on_both_roads<Doc>({
      {"[t]\nActivity = ['bogus']", "<ok>"},
      {"[t]\nidle = ['PTY']",
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`"},
      {"[t]\nidle = ['hook', 'ftp']",
       "unknown variant `ftp`, expected one of `pty`, `hook`, `relay`, `http`"},
      {"[t]\nactivity = 'pty'", "invalid type: string \"pty\", expected a sequence"},
      {"t = [['hook'], ['relay', 'http']]", "<ok>"},
      {"t = []", "<ok>"},
      {"t = 5", "invalid type: integer `5`, expected struct Inject"},
  });
  // The list is kept as written, with its order and its duplicates; code that wants distinct
  // methods must remove repeats itself.
  const Inject repeats = *read_document<Doc>("[t]\nactivity = ['pty', 'pty', 'http']").t;
  EXPECT_EQ(repeats.activity,
            (std::vector<InjectMethod>{InjectMethod::Pty, InjectMethod::Pty, InjectMethod::Http}));
  EXPECT_TRUE(repeats.idle.empty());
  // The outer array holds the fields, activity then idle, and the inner arrays are their lists.
  const Inject positional = *read_document<Doc>("t = [['hook'], ['relay', 'http']]").t;
  EXPECT_EQ(positional.activity, std::vector<InjectMethod>{InjectMethod::Hook});
  EXPECT_EQ(positional.idle, (std::vector<InjectMethod>{InjectMethod::Relay, InjectMethod::Http}));
  EXPECT_TRUE(read_document<Doc>("t = [['hook']]").t->idle.empty());
}

// Avenue is the required field and the first of nine in the array form. It alone makes a valid
// table whichever variant it names, so the reader does not demand a repo for `gh_release`.
TEST(UpdateReader, Cases) {
  using Doc = Under<Update>;
  // `repo = 5` stands without an avenue, yet the type error wins because it is met before the
  // check for missing fields.
  testing::expect_on_both_roads<Doc>({
      {"[t]\navenue = 'gh_release'", "<ok>"},
      {"[t]", "missing field `avenue`"},
      {"[t]\nAvenue = 'delegated'", "missing field `avenue`"},
      {"[t]\navenue = 'GH_RELEASE'",
       "unknown variant `GH_RELEASE`, expected one of `delegated`, `file_pull`, `gh_release`"},
      {"[t]\navenue = 'delegated'\nself_verifies = 'true'",
       "invalid type: string \"true\", expected a boolean"},
      {"[t]\nrepo = 5", "invalid type: integer `5`, expected a string"},
      {"t = ['gh_release', 'x', 'owner/name']", "<ok>"},
      {"t = ['file_pull']", "<ok>"},
      {"t = []", "invalid length 0, expected struct Update with 9 elements"},
  });
  // Nine elements fill the nine fields, with the booleans in slots seven and eight. The tenth is
  // ignored by one road and makes the other reject the array by its full length.
  testing::expect_per_road<Doc>({
      {"t = ['delegated', 'c', 'r', 'p', 'a', 'k', true, true, 'u', 'tenth']", "<ok>",
       "invalid length 10, expected fewer elements in array"},
  });
  // The text fields are optionals and stay empty, whereas the two flags are plain booleans: a flag
  // that was left out cannot be told from one written as false.
  const Update least = *read_document<Doc>("[t]\navenue = 'delegated'").t;
  EXPECT_EQ(least.avenue, UpdateAvenue::Delegated);
  EXPECT_EQ(least.command, std::nullopt);
  EXPECT_EQ(least.repo, std::nullopt);
  EXPECT_EQ(least.path_regex, std::nullopt);
  EXPECT_EQ(least.asset, std::nullopt);
  EXPECT_EQ(least.signing_key, std::nullopt);
  EXPECT_EQ(least.uninstall, std::nullopt);
  EXPECT_FALSE(least.self_verifies);
  EXPECT_FALSE(least.version_check);
  const Update positional = *read_document<Doc>("t = ['gh_release', '', 'owner/name']").t;
  EXPECT_EQ(positional.avenue, UpdateAvenue::GhRelease);
  EXPECT_EQ(positional.command, "");
  EXPECT_EQ(positional.repo, "owner/name");
  EXPECT_EQ(positional.path_regex, std::nullopt);
}

// Only the strategy is required. `fetcher` without a fetcher name and `locate_normalize` without
// its template and command both pass, so the match between a strategy and its companion fields is
// not established by reading.
TEST(HistoryReader, Cases) {
  using Doc = Under<History>;
  // Companion fields are still type checked when the strategy would not use them, as with `native`
  // and `fetcher = 1`.
  testing::expect_on_both_roads<Doc>({
      {"[t]\nstrategy = 'fetcher'", "<ok>"},
      {"[t]\nstrategy = 'locate_normalize'", "<ok>"},
      {"[t]\nfetcher = 'f'", "missing field `strategy`"},
      {"t = {}", "missing field `strategy`"},
      {"[t]\nStrategy = 'native'", "missing field `strategy`"},
      {"[t]\nstrategy = 'Native'",
       "unknown variant `Native`, expected one of `fetcher`, `locate_normalize`, `native`"},
      {"[t]\nstrategy = 'native'\nfetcher = 1", "invalid type: integer `1`, expected a string"},
      {"t = ['native']", "<ok>"},
      {"t = ['fetcher', 'f']", "<ok>"},
      {"t = []", "invalid length 0, expected struct History with 4 elements"},
      {"[[t]]\nstrategy = 'native'",
       "unknown variant `strategy`, expected one of `fetcher`, `locate_normalize`, `native`"},
  });
  const History native = *read_document<Doc>("[t]\nstrategy = 'native'").t;
  EXPECT_EQ(native.strategy, HistoryStrategy::Native);
  EXPECT_EQ(native.fetcher, std::nullopt);
  EXPECT_EQ(native.locate_template, std::nullopt);
  EXPECT_EQ(native.normalize_command, std::nullopt);
  // Elements go strategy, then fetcher; the two after them may be missing.
  const History fetcher = *read_document<Doc>("t = ['fetcher', 'f']").t;
  EXPECT_EQ(fetcher.strategy, HistoryStrategy::Fetcher);
  EXPECT_EQ(fetcher.fetcher, "f");
  EXPECT_EQ(fetcher.locate_template, std::nullopt);
  EXPECT_EQ(read_document<Doc>("[t]\nstrategy = 'fetcher'\nfetcher = ''").t->fetcher, "");
}

// The session id source is required and the ancestor name is optional. Variant names use an
// underscore, so neither `post-spawn` nor `Post_spawn` is accepted.
TEST(IdentityReader, Cases) {
  using Doc = Under<Identity>;
  testing::expect_on_both_roads<Doc>({
      {"[t]\nsession_id_source = 'uuid_inject'", "<ok>"},
      {"[t]\nparent_ancestor_name = 'p'", "missing field `session_id_source`"},
      {"t = {}", "missing field `session_id_source`"},
      {"[t]\nsession_id_source = 'post-spawn'",
       "unknown variant `post-spawn`, expected `post_spawn` or `uuid_inject`"},
      {"[t]\nsession_id_source = 'Post_spawn'",
       "unknown variant `Post_spawn`, expected `post_spawn` or `uuid_inject`"},
      {"t = ['post_spawn']", "<ok>"},
      {"t = []", "invalid length 0, expected struct Identity with 2 elements"},
      {"[[t]]\nsession_id_source = 'post_spawn'",
       "unknown variant `session_id_source`, expected `post_spawn` or `uuid_inject`"},
  });
  const Identity uuid = *read_document<Doc>("[t]\nsession_id_source = 'uuid_inject'").t;
  EXPECT_EQ(uuid.session_id_source, SessionIdSource::UuidInject);
  EXPECT_EQ(uuid.parent_ancestor_name, std::nullopt);
  // The second of the two array elements is the ancestor name.
  const Identity parent = *read_document<Doc>("t = ['post_spawn', 'p']").t;
  EXPECT_EQ(parent.session_id_source, SessionIdSource::PostSpawn);
  EXPECT_EQ(parent.parent_ancestor_name, "p");
  EXPECT_EQ(read_document<Doc>("[t]\nsession_id_source = 'post_spawn'\nparent_ancestor_name = ''")
                .t->parent_ancestor_name,
            "");
}

}  // namespace
}  // namespace mox::runtime::manifest
