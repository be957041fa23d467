/*
 * Checks how a manifest's session table becomes a Session value, through the table form and the
 * positional array form. Two folder names and seven roles may each be left out, but a role that is
 * present must have a command. The case tables compare error messages on both reading roads, one
 * straight from the document and one through a tree, and a separate test pins where their order of
 * visiting entries differs. The last test looks at the values that were read.
 */
#include <gtest/gtest.h>

#include "mox/runtime/session.hpp"
#include "reading.hpp"

namespace mox::runtime::manifest {
namespace {

using Doc = testing::Under<Session>;
using testing::read_document;

TEST(SessionReader, Cases) {
  // The misspelt `psyche_inti` is skipped although its content would be a valid role. In arrays
  // the folders take the first two slots and `self` the third, where a role may itself be a table
  // or an array: ['c', 's', []] fails inside the role, whose command is missing at index 0.
  testing::expect_on_both_roads<Doc>({
      {"[t]", "<ok>"},
      {"[t]\nCommune_dir = 'x'\npsyche_inti = { command = 'x' }", "<ok>"},
      {"[t.echo_commune]\ncwd = 'x'", "missing field `command`"},
      {"[t]\nself = {}", "missing field `command`"},
      {"[t]\npsyche_init = 'run'", "invalid type: string \"run\", expected struct SessionRole"},
      {"[t]\ncommune_dir = ''", "<ok>"},
      {"[t]\ncommune_dir = 5", "invalid type: integer `5`, expected a string"},
      {"t = 5", "invalid type: integer `5`, expected struct Session"},
      {"t = []", "<ok>"},
      {"t = ['c', 's']", "<ok>"},
      {"t = ['c', 's', { command = 'x' }]", "<ok>"},
      {"t = ['c', 's', ['x']]", "<ok>"},
      {"t = ['c', 's', []]", "invalid length 0, expected struct SessionRole with 6 elements"},
      {"t = [1]", "invalid type: integer `1`, expected a string"},
      {"[[t]]\ncommune_dir = 'c'", "invalid type: map, expected a string"},
  });
  testing::expect_per_road<Doc>({
      {"t = ['c', 's', ['x'], ['r'], ['p'], ['pr'], ['e'], ['so'], ['n'], 'tenth']", "<ok>",
       "invalid length 10, expected fewer elements in array"},
  });
}

// A document's entries are met in the order of the text, also when a role's
// header comes before its session's: here the role's fault comes first.
TEST(SessionReader, DocumentOrderAgainstKeyOrder) {
  // The document road meets the role first and finds no command. The tree road goes by key, and
  // commune_dir sorts before psyche_init, so it meets the integer 5 first.
  const std::string text = "[t.psyche_init]\ncwd = 'x'\n[t]\ncommune_dir = 5\n";
  EXPECT_EQ(testing::document_message<Doc>(text), "missing field `command`");
  EXPECT_EQ(testing::tree_message<Doc>(text), "invalid type: integer `5`, expected a string");
  const Session s =
      *read_document<Doc>("[t.psyche_init]\ncommand = 'p'\n[t]\ncommune_dir = 'd'\n").t;
  EXPECT_EQ(s.psyche_init->command, "p");
  EXPECT_EQ(s.commune_dir, "d");
}

TEST(SessionReader, FoldersAndRolesAsWritten) {
  // Reading does not fill in placeholders: `{psyche_dir}` must come back untouched. Both folders
  // may also name the same place.
  const Session s = *read_document<Doc>(
                         "[t]\ncommune_dir = 'D'\nsignoff_dir = 'D'\n"
                         "[t.psyche_init]\ncommand = 'p'\ncwd = \"{psyche_dir}\"\nkeys = []\n"
                         "[t.echo_commune]\ncommand = 'sort'\n")
                         .t;
  EXPECT_EQ(s.commune_dir, "D");
  EXPECT_EQ(s.signoff_dir, "D");
  ASSERT_TRUE(s.psyche_init);
  EXPECT_EQ(s.psyche_init->cwd, "{psyche_dir}");
  EXPECT_TRUE(s.psyche_init->keys.empty());
  ASSERT_TRUE(s.echo_commune);
  EXPECT_EQ(s.echo_commune->cwd, std::nullopt);
  EXPECT_EQ(s.echo_commune->recursion_guard_env, std::nullopt);
  EXPECT_FALSE(s.echo_commune->detach);
  // Only the declared roles are listed, two here, not all the roles a session can have.
  EXPECT_EQ(s.roles().size(), 2u);

  // A table holding nothing but unknown keys counts as empty.
  EXPECT_TRUE(read_document<Doc>("[t]\nCommune_dir = 'x'").t->is_empty());
  const Session positional = *read_document<Doc>("t = ['c', 's', ['x']]").t;
  EXPECT_EQ(positional.commune_dir, "c");
  EXPECT_EQ(positional.signoff_dir, "s");
  EXPECT_EQ(positional.self->command, "x");
  EXPECT_EQ(positional.resume, std::nullopt);
}

}  // namespace
}  // namespace mox::runtime::manifest
