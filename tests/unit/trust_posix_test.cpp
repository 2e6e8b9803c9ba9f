/*
 * Checks the decisions behind trusting a place or a writer on POSIX: who may change a folder,
 * where the state folder lies, whom an access list lets write, and which groups a user is in.
 * Every input is a literal string or number, so no test depends on the accounts, environment or
 * folders of the machine it runs on. The folder and place rules run as tables of cases; the
 * parsers get hand-built bytes and account texts.
 */
#include "trust_posix.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace hostsclean::posix {
namespace {

constexpr uid_t runUser = 1000;

struct FolderCase {
  std::string name;
  FolderStatus status;
  // Whether root is accepted as owner beside the run's user: a folder of user 0 with mode 0755
  // passes with true and is refused with false.
  bool rootToo;
  // The exact reason expected; empty where the folder is accepted.
  std::string distrust;
};

class FolderDistrustTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderDistrustTest, OnlyThisUserOrRootAboveTheBaseMayChangeAFolder) {
  const FolderCase& folder = GetParam();
  EXPECT_EQ(folderDistrust("/f", folder.status, runUser, folder.rootToo), folder.distrust);
}

// Mode 01777 lets group and others write. It passes only in the row where root owns the folder;
// the same mode on the run user's own folder is refused, though rootToo is true there as well.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderDistrustTest,
    ::testing::Values(
        FolderCase{"ThisUsersAlone", {true, runUser, 0700}, false, ""},
        FolderCase{"NotAFolder", {false, runUser, 0700}, false, "/f is not a folder"},
        FolderCase{"AnotherUsers", {true, 1001, 0700}, true, "/f is owned by user 1001"},
        FolderCase{"RootsAboveTheBase", {true, 0, 0755}, true, ""},
        FolderCase{"RootsFromTheBaseDown", {true, 0, 0755}, false, "/f is owned by user 0"},
        FolderCase{
            "GroupMayWrite", {true, runUser, 0770}, false, "/f may be written by group or others"},
        FolderCase{"RootsAndStickyForAll", {true, 0, 01777}, true, ""},
        FolderCase{"ThisUsersAndStickyForAll",
                   {true, runUser, 01777},
                   true,
                   "/f may be written by group or others"}),
    testing::CaseName());

struct PlaceCase {
  std::string name;
  // Null stands for a variable that is not set.
  const char* stateHome;
  const char* home;
  StatePlace place;
};

class StatePlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(StatePlaceTest, FollowsXdgThenHome) {
  const PlaceCase& place = GetParam();
  EXPECT_EQ(statePlaceOf(place.stateHome, place.home), place.place);
}

INSTANTIATE_TEST_SUITE_P(
    Places, StatePlaceTest,
    ::testing::Values(
        PlaceCase{"XdgFirst", "/s", "/h", {.base = "/s", .folder = "/s/hostsclean"}},
        PlaceCase{"RelativeXdgIgnored",
                  "s",
                  "/h",
                  {.base = "/h", .folder = "/h/.local/state/hostsclean"}},
        PlaceCase{"NeitherSet", nullptr, nullptr, {.unusable = "HOME is not set"}},
        PlaceCase{"RelativeXdgAndNoHome",
                  "s",
                  nullptr,
                  {.unusable = "XDG_STATE_HOME is not an absolute path, and HOME is not set"}},
        PlaceCase{"RelativeHome", nullptr, "h", {.unusable = "HOME is not an absolute path"}}),
    testing::CaseName());

// An entry of an access list as the system keeps it: tag, permissions, id,
// little-endian.
std::string entry(std::uint16_t tag, std::uint16_t permissions, std::uint32_t id = ~0u) {
  std::string bytes;
  for (const std::uint32_t value : {std::uint32_t{tag}, std::uint32_t{permissions}}) {
    bytes += static_cast<char>(value & 0xff);
    bytes += static_cast<char>(value >> 8);
  }
  // The id goes lowest byte first: 70000 is 0x11170, so its bytes are 70 11 01 00. The default id
  // gives four ff bytes, for entries that name no one.
  for (int shift = 0; shift < 32; shift += 8) {
    bytes += static_cast<char>((id >> shift) & 0xff);
  }
  return bytes;
}

// The length is given because the text holds zero bytes, at the first of which a plain C string
// would end.
const std::string version2("\x02\0\0\0", 4);

TEST(AccessList, NamesItsUsersAndGroupsAndTheFilesGroupsEntry) {
  // As `setfacl -m u:65534:rw,g:100:rw` leaves on a file of mode 0640.
  const std::string list = version2 + entry(0x01, 6) + entry(0x02, 6, 65534) + entry(0x04, 4) +
                           entry(0x08, 6, 100) + entry(0x08, 4, 70000) + entry(0x10, 6) +
                           entry(0x20, 0);
  // The mode's group bits show the list's mask (0x10, permissions 6), not the group's own entry
  // (0x04, permissions 4). So groupWrites must come out false although 0660 has the group write
  // bit.
  const PosixAccess access = withAccessList({.group = "0", .mode = 0660}, list);
  EXPECT_EQ(access, (PosixAccess{.group = "0",
                                 .mode = 0660,
                                 .groupWrites = false,
                                 .users = {{"65534", true}},
                                 .groups = {{"100", true}, {"70000", false}}}));
}

TEST(AccessList, OneInAnotherFormLetsNoGroupWriteAndNamesNoOne) {
  const PosixAccess file{.group = "0", .mode = 0664};
  const PosixAccess none{.group = "0", .mode = 0664, .groupWrites = false};
  // An empty list, an entry one byte short, and a whole entry under another version number.
  for (const std::string& list : {std::string(), version2 + entry(0x02, 6, 65534).substr(1),
                                  std::string("\x01\0\0\0", 4) + entry(0x02, 6, 65534)}) {
    EXPECT_EQ(withAccessList(file, list), none) << ::testing::PrintToString(list);
  }
}

TEST(GroupsIn, GivesTheUsersOwnGroupThenThoseThatListIt) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n+nis::::::\nnobody:x:65534:65534:nobody:/:/bin/false\n";
  const std::string group =
      "root:x:0:\nnogroup:x:65534:\nstaff:x:50:alice,nobody\nnobodyish:x:51:nobodyx\n"
      "adm:x:4:nobody";
  // Groups follow the order of the group text, 50 before 4, not their numbers. The member nobodyx
  // must not count as nobody, and the last line counts without a line end.
  EXPECT_EQ(groupsIn(passwd, group, 65534), (std::vector<std::string>{"65534", "50", "4"}));
  EXPECT_EQ(groupsIn(passwd, group, 0), (std::vector<std::string>{"0"}));
  // A user without a passwd line gets no groups at all.
  EXPECT_EQ(groupsIn(passwd, group, 1000), (std::vector<std::string>{}));
}

TEST(FoldersDownTo, StartsAtTheRoot) {
  EXPECT_EQ(foldersDownTo("/a/b"), (std::vector<std::string>{"/", "/a", "/a/b"}));
}

}  // namespace
}  // namespace hostsclean::posix
