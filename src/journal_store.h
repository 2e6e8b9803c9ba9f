#pragma once

#include <string_view>
#include <vector>

#include "error.h"
#include "journal.h"
#include "native_string.h"
#include "platform.h"

namespace hostsclean {

// The folder a path's name is in: "." for a bare name.
NativeString folderOf(const NativeString& path);

// The path made absolute against the current folder, as it stands.
NativeString absolutePath(const NativeString& path);

struct JournalPlace {
  NativeString path;
  bool inStateFolder = false;  // whose folder may have to be made first
};

// Where the journal of `hostsFile` goes, in order of preference: beside it,
// named after it; then in the user's state folder, named from its full path.
std::vector<JournalPlace> journalPlaces(FileSystem& fileSystem, const NativeString& hostsFile);

struct JournalWrite {
  NativeString path;
  Error error;
};

// Writes a whole journal to the first place that takes it, on disk, its name
// included. A place that fails is left without a journal.
JournalWrite writeJournal(FileSystem& fileSystem, const std::vector<JournalPlace>& places,
                          const JournalHeader& header, std::string_view former);

}  // namespace hostsclean
