#include "trust.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace hostsclean {
namespace {

struct TrustCase {
  const char* name;
  NameStanding standing;
  bool inStateFolder;
  std::string distrust;  // empty: played back
  bool windows = false;  // with the Windows accounts, and SIDs for owners
  bool elevated = false;
  // Whom the file's access list lets write it, on Windows.
  std::vector<Owner> fileWriters = {};
};

class TrustTest : public ::testing::TestWithParam<TrustCase> {};

const Owner thisUser = "S-1-5-21-1-2-3-1000";
const Owner fileOwner = "S-1-5-21-1-2-3-500";
const Owner administrators = "S-1-5-32-544";
const Owner localSystem = "S-1-5-18";
const Owner trustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const Owner users = "S-1-5-32-545";
const Owner everyone = "S-1-1-0";
const std::string notTheseOnWindows =
    ", not by this user, the file's owner, Administrators, SYSTEM or TrustedInstaller";

// On POSIX this user is 1000 and the file's owner 500.
TEST_P(TrustTest, PlaysBackOnlyWhatTheFilesWritersCouldHaveWritten) {
  const TrustCase& c = GetParam();
  TrustGround ground{.inStateFolder = c.inStateFolder};
  if (c.windows) {
    ground.fileOwner = fileOwner;
    ground.fileWriters = c.fileWriters;
    ground.accounts = {thisUser,
                       {{administrators, "Administrators"},
                        {localSystem, "SYSTEM"},
                        {trustedInstaller, "TrustedInstaller"}},
                       "",
                       c.elevated};
  } else {
    ground.fileOwner = "500";
    ground.fileAccess = PosixAccess{.group = "500", .mode = 0644};
    ground.accounts = {"1000", {{"0", "root"}}, "user "};
  }
  EXPECT_EQ(journalDistrust(c.standing, ground), c.distrust);
}

using Kind = NameStanding::Kind;

// What this run writes on Windows: only this user, Administrators and
// SYSTEM may touch it.
NameStanding onWindows(Owner owner,
                       std::vector<Owner> writers = {localSystem, administrators, thisUser},
                       bool highLabel = false) {
  return {Kind::regular, 1, std::move(owner), 0, std::move(writers), highLabel};
}

// What an elevated run writes: SYSTEM and Administrators only, and a High
// label; and whom a hosts file as Windows ships it lets write it.
NameStanding elevatedRuns(Owner owner = administrators) {
  return onWindows(std::move(owner), {localSystem, administrators}, true);
}
const std::vector<Owner> shippedHostsWriters = {localSystem, administrators, trustedInstaller};
const std::string thisUserUnelevated =
    thisUser + " (this user, whose programs without elevation could write it)";

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustTest,
    ::testing::Values(
        TrustCase{"ThisUsers", {Kind::regular, 1, "1000", 0600}, false, ""},
        TrustCase{"TheFileOwners", {Kind::regular, 1, "500", 0644}, false, ""},
        TrustCase{"Roots", {Kind::regular, 1, "0", 0600}, false, ""},
        TrustCase{"AnotherUsers",
                  {Kind::regular, 1, "65534", 0600},
                  false,
                  "it is owned by user 65534, not by this user, the file's owner, a user who may "
                  "write the file or root"},
        TrustCase{"ThisUsersInTheStateFolder", {Kind::regular, 1, "1000", 0600}, true, ""},
        TrustCase{"TheFileOwnersInTheStateFolder",
                  {Kind::regular, 1, "500", 0600},
                  true,
                  "it is owned by user 500, not by this user"},
        TrustCase{"GroupMayWrite",
                  {Kind::regular, 1, "1000", 0620},
                  false,
                  "group or others may write it (mode 0620)"},
        TrustCase{"OthersMayWrite",
                  {Kind::regular, 1, "1000", 01602},
                  true,
                  "group or others may write it (mode 01602)"},
        TrustCase{"AnyoneMayWrite",
                  {Kind::regular, 1, "1000", 0666},
                  true,
                  "group or others may write it (mode 0666)"},
        TrustCase{
            "TwoNames", {Kind::regular, 2, "1000", 0600}, false, "it has 2 names (hard links)"},
        TrustCase{"ALink", {Kind::link, 1, "1000", 0777}, false, "it is a symbolic link"},
        // A run without elevation owns what it writes; an elevated one's
        // files belong to Administrators.
        TrustCase{"ThisUsersOnWindows", onWindows(thisUser), false, "", true},
        TrustCase{"AnElevatedRunsOnWindows", onWindows(administrators), false, "", true},
        TrustCase{"TheFileOwnersOnWindows", onWindows(fileOwner), false, "", true},
        TrustCase{"SystemsOnWindows", onWindows(localSystem), false, "", true},
        TrustCase{"TrustedInstallersOnWindows", onWindows(trustedInstaller), false, "", true},
        TrustCase{"AnotherUsersOnWindows", onWindows("S-1-5-21-1-2-3-1001"), false,
                  "it is owned by S-1-5-21-1-2-3-1001" + notTheseOnWindows, true},
        TrustCase{"TheUsersGroupsOnWindows", onWindows(users), false,
                  "it is owned by " + users + notTheseOnWindows, true},
        TrustCase{"ThisUsersInTheStateFolderOnWindows", onWindows(thisUser), true, "", true},
        TrustCase{"AdministratorsInTheStateFolderOnWindows", onWindows(administrators), true,
                  "it is owned by S-1-5-32-544, not by this user", true},
        TrustCase{"UsersMayWriteOnWindows",
                  onWindows(administrators, {localSystem, users, administrators}), false,
                  "its access list lets S-1-5-32-545 write it", true},
        TrustCase{"EveryoneMayWriteInTheStateFolderOnWindows",
                  onWindows(thisUser, {thisUser, everyone}), true,
                  "its access list lets S-1-1-0 write it", true},
        TrustCase{"TheFileOwnerMayWriteOnWindows",
                  onWindows(administrators, {fileOwner, trustedInstaller}), false, "", true},
        TrustCase{"TheFileOwnerMayWriteInTheStateFolderOnWindows", onWindows(thisUser, {fileOwner}),
                  true, "its access list lets " + fileOwner + " write it", true},
        TrustCase{"TwoNamesOnWindows",
                  {Kind::regular, 2, thisUser, 0, {}},
                  false,
                  "it has 2 names (hard links)",
                  true},
        // An owner the system did not tell is trusted by no one.
        TrustCase{"NoOwnerOnWindows", onWindows(""), false, "its owner is not known", true},
        // In an elevated run this user is also that user's programs without
        // elevation: it counts only where a High label keeps them out, or
        // where they could write the file anyway.
        TrustCase{"ElevatedWithThisUserAsWriterUnlabelledOnWindows", onWindows(administrators),
                  false, "its access list lets " + thisUserUnelevated + " write it", true, true,
                  shippedHostsWriters},
        TrustCase{"ElevatedOwnedByThisUserUnlabelledOnWindows",
                  onWindows(thisUser, {localSystem, administrators}), false,
                  "it is owned by " + thisUserUnelevated + ", and this run is elevated", true, true,
                  shippedHostsWriters},
        TrustCase{"ElevatedWithThisUserAsWriterHighLabelledOnWindows",
                  onWindows(thisUser, {localSystem, administrators, thisUser}, true), false, "",
                  true, true, shippedHostsWriters},
        TrustCase{"ElevatedWhereTheFileLetsThisUserWriteOnWindows",
                  onWindows(thisUser),
                  false,
                  "",
                  true,
                  true,
                  {localSystem, thisUser}},
        TrustCase{"ElevatedRunsOwnOnWindows", elevatedRuns(), false, "", true, true,
                  shippedHostsWriters},
        // Another administrator's elevated run wrote it: SYSTEM and
        // Administrators only, which that account could write the file as.
        TrustCase{"AnotherAdministratorsElevatedJournalOnWindows",
                  onWindows(administrators, {localSystem, administrators}), false, "", true, true,
                  shippedHostsWriters},
        // One an older build's run of another administrator's left names
        // that account: refused still.
        TrustCase{"AnotherAdministratorsOlderJournalOnWindows",
                  onWindows(administrators, {localSystem, administrators, "S-1-5-21-1-2-3-1001"}),
                  false, "its access list lets S-1-5-21-1-2-3-1001 write it", true, true,
                  shippedHostsWriters},
        // A label does not make another user's entry harmless.
        TrustCase{"ElevatedHighLabelledWithUsersAsWriterOnWindows",
                  onWindows(administrators, {localSystem, administrators, users}, true), false,
                  "its access list lets " + users + " write it", true, true, shippedHostsWriters},
        // Without elevation the user's own programs are the run's peers.
        TrustCase{"UnelevatedWithThisUserAsWriterOnWindows", onWindows(administrators), false, "",
                  true, false, shippedHostsWriters}),
    testing::CaseName());

struct WritersCase {
  const char* name;
  PosixAccess fileAccess;
  std::string distrust;  // empty: played back
  std::vector<FolderStanding> folders = {};
  Owner owner = "65534";
  bool pointedTo = true;
  bool inStateFolder = false;
};

class PosixWritersTest : public ::testing::TestWithParam<WritersCase> {};

FolderStanding folder(const char* path, const Owner& owner, std::uint32_t mode,
                      bool isFolder = true) {
  return {.path = nativeFromAscii(path), .isFolder = isFolder, .owner = owner, .mode = mode};
}

// The journal the file points to, in its owner's state folder.
std::vector<FolderStanding> foldersOf(const Owner& owner) {
  return {folder("/", "0", 0755),
          folder("/home", "0", 0755),
          folder("/home/n", owner, 0700),
          folder("/home/n/.local", owner, 0755),
          folder("/home/n/.local/state", owner, 0700),
          folder("/home/n/.local/state/hostsclean", owner, 0700)};
}

std::vector<FolderStanding> withFolder(std::size_t at, FolderStanding folder) {
  std::vector<FolderStanding> folders = foldersOf("65534");
  folders[at] = std::move(folder);
  return folders;
}

const std::string notAWriter =
    "it is owned by user 65534, not by this user, the file's owner, a user who may write the "
    "file or root";
// Where a group may write the file, the user may be in it unseen.
const std::string notAWriterSeen =
    notAWriter + "; run hostsclean as user 65534 to settle it, or remove it";

// Root's run on root's file, and a journal of user 65534 (of group 65534
// alone): whoever the file's mode or access list lets write it could have
// written its journal, in folders only that user or root could change.
TEST_P(PosixWritersTest, PlaysBackWhatTheFilesWritersLeftInTheirOwnFolders) {
  const WritersCase& c = GetParam();
  const NameStanding standing{.kind = Kind::regular,
                              .links = 1,
                              .owner = c.owner,
                              .mode = 0600,
                              .ownerGroups = {"65534"},
                              .folders = c.folders.empty() ? foldersOf(c.owner) : c.folders};
  const TrustGround ground{.accounts = {"0", {{"0", "root"}}, "user "},
                           .fileOwner = "0",
                           .fileAccess = c.fileAccess,
                           .inStateFolder = c.inStateFolder,
                           .pointedTo = c.pointedTo};
  EXPECT_EQ(journalDistrust(standing, ground), c.distrust);
}

using Entries = std::vector<PosixAccess::Entry>;

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixWritersTest,
    ::testing::Values(
        WritersCase{"TheGroupsWriter", {.group = "65534", .mode = 0664}, ""},
        WritersCase{"TheGroupsWriterBesideTheFile",
                    {.group = "65534", .mode = 0664},
                    "",
                    {},
                    "65534",
                    false},
        WritersCase{"AMemberOfAGroupThatMayNotWrite", {.group = "65534", .mode = 0644}, notAWriter},
        WritersCase{"AnyoneWhereOthersMayWrite", {.group = "0", .mode = 0646}, ""},
        // Its group's entry is the one that counts for it.
        WritersCase{"OthersMayWriteButNotItsGroup", {.group = "65534", .mode = 0646}, notAWriter},
        WritersCase{"NoWriterAtAll", {.group = "0", .mode = 0644}, notAWriter},
        // The file's own user, whatever its mode.
        WritersCase{"TheFilesOwner", {.group = "0", .mode = 0400}, "", foldersOf("0"), "0"},
        WritersCase{"AnAccessListsUser",
                    {.group = "0", .mode = 0664, .groupWrites = false, .users = {{"65534", true}}},
                    ""},
        WritersCase{"AnAccessListsUserTheMaskKeepsOut",
                    {.group = "0", .mode = 0644, .groupWrites = false, .users = {{"65534", true}}},
                    notAWriter},
        WritersCase{"AnAccessListsUserWhoMayNotThoughOthersMay",
                    {.group = "0", .mode = 0666, .groupWrites = true, .users = {{"65534", false}}},
                    notAWriterSeen},
        WritersCase{"AnAccessListsGroup",
                    {.group = "0", .mode = 0660, .groupWrites = false, .groups = {{"65534", true}}},
                    ""},
        WritersCase{"AnAccessListsGroupThatMayNot",
                    {.group = "0", .mode = 0664, .groupWrites = true, .groups = {{"65534", false}}},
                    notAWriterSeen},
        // With a list the mode's group bits are its mask, not the group's.
        WritersCase{"TheFilesGroupWhoseListEntryMayNot",
                    {.group = "65534", .mode = 0660, .groupWrites = false},
                    notAWriterSeen},
        // In this run's own state folder, only this user's journals count.
        WritersCase{"TheGroupsWriterInThisRunsStateFolder",
                    {.group = "65534", .mode = 0664},
                    "it is owned by user 65534, not by this user",
                    {},
                    "65534",
                    false,
                    true},
        WritersCase{"InAFolderOfAnotherUsers",
                    {.group = "65534", .mode = 0664},
                    "the folders it is in are not its owner's alone: /home/n is owned by user 1000",
                    withFolder(2, folder("/home/n", "1000", 0700))},
        WritersCase{"InAFolderTheGroupMayWrite",
                    {.group = "65534", .mode = 0664},
                    "the folders it is in are not its owner's alone: /home/n/.local may be "
                    "written by group or others",
                    withFolder(3, folder("/home/n/.local", "65534", 0775))},
        WritersCase{"UnderRootsStickyFolderForAll",
                    {.group = "65534", .mode = 0664},
                    "",
                    withFolder(1, folder("/home", "0", 01777))},
        WritersCase{"UnderAnotherUsersStickyFolderForAll",
                    {.group = "65534", .mode = 0664},
                    "the folders it is in are not its owner's alone: /home is owned by user 1000",
                    withFolder(1, folder("/home", "1000", 01777))},
        WritersCase{"ThroughALink",
                    {.group = "65534", .mode = 0664},
                    "the folders it is in are not its owner's alone: /home/n is not a folder",
                    withFolder(2, folder("/home/n", "65534", 0777, false))},
        // Root's journal must be in root's folders: the user's could swap it.
        WritersCase{"RootsInAUsersFolder",
                    {.group = "0", .mode = 0644},
                    "the folders it is in are not its owner's alone: /home/n is owned by user "
                    "65534",
                    foldersOf("65534"),
                    "0"}),
    testing::CaseName());

TEST(Trust, APointedJournalWhoseFoldersAreNotKnownIsRefused) {
  EXPECT_EQ(journalDistrust({Kind::regular, 1, "0", 0600}, {.fileOwner = "0", .pointedTo = true}),
            "the folders it is in are not known");
}

TEST(Trust, APlaceThatRefusesGivesItsReasonFirst) {
  EXPECT_EQ(journalDistrust({Kind::regular, 1, "0", 0600}, {.placeRefusal = "an elevated run"}),
            "an elevated run");
}

}  // namespace
}  // namespace hostsclean
