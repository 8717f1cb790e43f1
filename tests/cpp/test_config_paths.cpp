// Conversation-store path validation on a scratch directory tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vorn_memory/builder/memory_manager/shared.hpp"

namespace fs = std::filesystem;
namespace sh = vorn_memory::builder::memory_manager::shared;

namespace {

// Gives each test its own scratch tree holding a regular file and a directory, and puts HOME back
// afterwards, since tests change it for the whole process.
class ConfigPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vorn-config-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test looks at it.
    std::ofstream(root_ / "file") << "x";
    fs::create_directory(root_ / "dir");
    const char* home = std::getenv("HOME");
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    if (home) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    // Gives the owner full access again, whatever mode a test left behind, because remove_all must
    // be able to delete the entries.
    fs::permissions(root_, fs::perms::owner_all);
    fs::remove_all(root_);
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  // Turns the outcome into text: the refusal's message, or "" when the path is accepted. Tests
  // therefore compare with "" to expect success.
  static std::string error_of(const std::string& raw) {
    try {
      sh::validate_conversation_store_path(raw);
    } catch (const sh::PathError& e) {
      return e.message;
    }
    return "";
  }

  fs::path root_;
  // Empty when HOME was not set at the start, in which case teardown removes the variable instead
  // of setting it to "".
  std::optional<std::string> saved_home_;
};

}  // namespace

TEST_F(ConfigPath, AcceptsAndReturnsTheTrimmedPath) {
  EXPECT_EQ(sh::validate_conversation_store_path("  :memory: "), ":memory:");
  EXPECT_EQ(sh::validate_conversation_store_path(" " + at("dir/h.db") + "\t"), at("dir/h.db"));
  // Missing directories are not created; their nearest existing ancestor decides.
  EXPECT_EQ(sh::validate_conversation_store_path(at("dir/new/deeper/h.db")),
            at("dir/new/deeper/h.db"));
  // Validation must leave the disk untouched.
  EXPECT_FALSE(fs::exists(root_ / "dir/new"));
  // Three dots and names holding two dots are ordinary names.
  EXPECT_EQ(sh::validate_conversation_store_path(at("dir/.../a..b")), at("dir/.../a..b"));
}

TEST_F(ConfigPath, RefusalsCarryTheirMessages) {
  // "/tmp//x/./../h.db" shows that empty and single-dot segments do not hide the "..". For
  // "file/missing/h.db" the nearest existing ancestor is a regular file, hence the same message as
  // for "file/h.db". The NUL case passes the length 8, since a string built from the bare literal
  // would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "conversation_store_path must be a non-empty string"},
      {"   ", "conversation_store_path must be a non-empty string"},
      {"dir/../h.db", "conversation_store_path must not contain path traversal segments"},
      {"/tmp//x/./../h.db", "conversation_store_path must not contain path traversal segments"},
      {at("file/h.db"), "conversation_store_path parent must be a directory"},
      {at("file/missing/h.db"), "conversation_store_path parent must be a directory"},
      {at("dir") + std::string("/h\0/x.db", 8),
       "conversation_store_path must not contain NUL characters"},
  };
  for (const auto& [raw, message] : cases) EXPECT_EQ(error_of(raw), message) << raw;
  // ":memory:" in capitals is an ordinary relative file name.
  EXPECT_EQ(error_of(":MEMORY:"), "");
}

TEST_F(ConfigPath, LeadingTildeIsExpandedInTheResult) {
  ::setenv("HOME", (root_ / "dir").c_str(), 1);
  // The returned path is the expanded one, not the text with the tilde.
  EXPECT_EQ(sh::validate_conversation_store_path("~/h.db"), at("dir/h.db"));
  ::setenv("HOME", (root_ / "dir/").c_str(), 1);
  // Blanks are trimmed before the tilde is looked for, and the trailing slash of HOME does not
  // lead to a double slash.
  EXPECT_EQ(sh::validate_conversation_store_path(" ~/sub/h.db "), at("dir/sub/h.db"));
  // Traversal is judged on the expanded path.
  EXPECT_EQ(error_of("~/../h.db"),
            "conversation_store_path must not contain path traversal segments");
  // A name that only starts with a tilde elsewhere is left alone.
  EXPECT_EQ(sh::expand_user("a/~b"), "a/~b");
  // A user that does not exist gives no value instead of the unchanged text.
  EXPECT_FALSE(sh::expand_user("~no-such-user-vorn/h.db").has_value());
}

TEST_F(ConfigPath, NearestExistingParentWalksUp) {
  // The walk climbs from c to b to a and stops at "dir", the first part that exists.
  EXPECT_EQ(sh::find_existing_parent_directory(at("dir/a/b/c")), at("dir"));
  // The search begins with the path itself, so an existing directory is its own answer.
  EXPECT_EQ(sh::find_existing_parent_directory(at("dir")), at("dir"));
  EXPECT_THROW(sh::find_existing_parent_directory(at("file/a")), sh::PathError);
  // The root directory exists, so the climb has an end even when nothing else matches.
  EXPECT_EQ(sh::find_existing_parent_directory("/no-such-root-dir-vorn/x"), "/");
}

// Write permission is judged for the real user; root passes every check, so the checks run in a
// child that has dropped to an unprivileged user.
TEST_F(ConfigPath, ReadOnlyDirectoriesAreRefusedForAnUnprivilegedUser) {
  fs::create_directory(root_ / "ro");
  fs::create_directory(root_ / "rw");
  // mkdtemp creates the tree for its owner alone. Mode 0755 lets the unprivileged child pass
  // through it.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // Neither the owner nor others may write here, so the check works both for a dropped root and
  // for an ordinary user running the tests.
  fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "rw", fs::perms::all);
  // Dropping root cannot be undone, so a child does it and the parent keeps the rights it needs
  // for teardown.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A runner that is not root skips the drop and is checked as itself.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    // The result goes back through the exit status, because a gtest failure recorded in the child
    // would be lost with it. In "ro" an existing parent gives "not writable", a missing one "not
    // creatable". The child leaves through _exit, so it does not run the fixture's teardown and
    // delete the tree.
    bool ok =
        error_of(at("ro/h.db")) == "conversation_store_path parent directory is not writable" &&
        error_of(at("ro/missing/h.db")) ==
            "conversation_store_path parent directory is not creatable" &&
        error_of(at("rw/missing/h.db")).empty() && error_of(at("rw/h.db")).empty();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended normally and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges; 1: a check failed";
}
