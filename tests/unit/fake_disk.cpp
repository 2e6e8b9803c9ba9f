// The disk behind the in-memory file system: its files and names, what
// other programs do to them, the calls a run makes and the failures armed
// for them, and what a power cut leaves.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_file_system.h"

namespace hostsclean::testing {
namespace {

constexpr std::size_t sector = 512;

// Puts on the disk image `content` what a power cut leaves of `change`.
void landChange(std::string& content, const FakeFileSystem::Change& change,
                const FakeFileSystem::Keep& keep) {
  using Landing = FakeFileSystem::Landing;
  const Landing landing = keep();
  if (landing == Landing::lost) {
    return;
  }
  if (change.cutTo || landing == Landing::kept) {
    change.applyTo(content);
    return;
  }
  FakeFileSystem::Change landed = change;
  if (content.size() < change.offset + change.bytes.size()) {
    content.resize(change.offset + change.bytes.size());
  }
  if (landing == Landing::garbage) {
    for (std::size_t i = 0; i < landed.bytes.size(); ++i) {
      landed.bytes[i] = static_cast<char>(0xA5 ^ (i * 31));
    }
  } else {
    // Torn: each sector is the old or the new one.
    for (std::size_t at = 0; at < landed.bytes.size(); at += sector) {
      const std::size_t length = std::min(sector, landed.bytes.size() - at);
      if (keep() == Landing::lost) {
        landed.bytes.replace(at, length, content, change.offset + at, length);
      }
    }
  }
  landed.applyTo(content);
}

}  // namespace

void FakeFileSystem::Change::applyTo(std::string& data) const {
  if (cutTo) {
    data.resize(*cutTo);
    return;
  }
  if (data.size() < offset + bytes.size()) {
    data.resize(offset + bytes.size());
  }
  data.replace(offset, bytes.size(), bytes);
}

std::shared_ptr<FakeFileSystem::Node> FakeFileSystem::newNode(std::string content) {
  auto node = std::make_shared<Node>();
  node->data = content;
  node->durable = std::move(content);
  node->index = nextIndex_++;
  node->standing = {.kind = NameStanding::Kind::regular, .links = 1, .owner = user, .mode = 0644};
  return node;
}

NativeString FakeFileSystem::resolve(const NativeString& path) const {
  const auto alias = aliases_.find(path);
  return alias == aliases_.end() ? path : alias->second;
}

FileIdentity FakeFileSystem::identityOf(const Node& node) const {
  return {.device = device,
          .index = node.index,
          .size = node.data.size(),
          .modified = node.modified,
          .changed = node.version};
}

void FakeFileSystem::stamp(Node& node, bool writeTime) const {
  if (coarseClock) {
    return;
  }
  ++node.version;
  if (writeTime) {
    node.modified = node.version;
  }
}

std::uint64_t FakeFileSystem::namesOf(const Node& node) const {
  return static_cast<std::uint64_t>(std::count_if(
      names_.begin(), names_.end(), [&](const auto& name) { return name.second.get() == &node; }));
}

void FakeFileSystem::countHandle(std::multiset<const Node*>& nodes, const Node& node, bool held) {
  if (held) {
    nodes.insert(&node);
  } else if (const auto found = nodes.find(&node); found != nodes.end()) {
    nodes.erase(found);
  }
}

void FakeFileSystem::heldForRewrite(const Node& node, bool held) {
  countHandle(heldForRewrite_, node, held);
}

bool FakeFileSystem::writableByOthers(const NativeString& path) const {
  const auto name = names_.find(resolve(path));
  return !windowsModel || name == names_.end() || !heldForRewrite_.contains(name->second.get());
}

void FakeFileSystem::hardLink(const NativeString& link, const NativeString& path) {
  names_[link] = names_.at(resolve(path));
}

void FakeFileSystem::put(const NativeString& path, std::string content,
                         std::optional<NameStanding> standing) {
  auto node = newNode(std::move(content));
  if (standing) {
    node->standing = *standing;
  }
  names_[path] = node;
  durableNames_[path] = node;
}

bool FakeFileSystem::replace(const NativeString& path, std::string content) {
  if (!writableByOthers(path)) {
    return false;
  }
  names_[resolve(path)] = newNode(std::move(content));
  return true;
}

bool FakeFileSystem::editInPlace(const NativeString& path, std::size_t offset,
                                 std::string_view bytes, bool timePutBack) {
  if (!writableByOthers(path)) {
    return false;
  }
  Node& node = *names_.at(resolve(path));
  if (node.data.size() < offset + bytes.size()) {
    node.data.resize(offset + bytes.size());
  }
  node.data.replace(offset, bytes.size(), bytes);
  node.durable = node.data;
  if (!timePutBack || !windowsModel) {
    stamp(node, !timePutBack);
  }
  return true;
}

bool FakeFileSystem::append(const NativeString& path, std::string_view bytes) {
  const auto name = names_.find(resolve(path));
  return name != names_.end() && editInPlace(path, name->second->data.size(), bytes, false);
}

bool FakeFileSystem::cut(const NativeString& path, std::size_t length) {
  if (!writableByOthers(path)) {
    return false;
  }
  Node& node = *names_.at(resolve(path));
  node.data.resize(std::min(length, node.data.size()));
  node.durable = node.data;
  stamp(node, true);
  return true;
}

bool FakeFileSystem::erase(const NativeString& path) {
  if (!writableByOthers(path)) {
    return false;
  }
  names_.erase(resolve(path));
  return true;
}

void FakeFileSystem::setPointer(const NativeString& path, NativeString pointer) {
  Node& node = *names_.at(resolve(path));
  node.pointer = pointer;
  node.durablePointer = std::move(pointer);
}

NativeString FakeFileSystem::pointerOf(const NativeString& path) const {
  return names_.at(resolve(path))->pointer;
}

std::optional<std::string> FakeFileSystem::contents(const NativeString& path) const {
  const auto name = names_.find(resolve(path));
  if (name == names_.end()) {
    return std::nullopt;
  }
  return name->second->data;
}

std::set<NativeString> FakeFileSystem::paths() const {
  std::set<NativeString> paths;
  for (const auto& [path, node] : names_) {
    paths.insert(path);
  }
  return paths;
}

std::size_t FakeFileSystem::indexOf(const std::string& call, bool prefix) const {
  const auto found = std::find_if(calls.begin(), calls.end(), [&](const std::string& made) {
    return prefix ? made.starts_with(call) : made == call;
  });
  EXPECT_NE(found, calls.end()) << call;
  return static_cast<std::size_t>(found - calls.begin());
}

void FakeFileSystem::cutPowerAt(std::size_t call, Keep keep) {
  powerCutCall_ = call;
  keep_ = std::move(keep);
}

bool FakeFileSystem::begin(std::string call) {
  calls.push_back(std::move(call));
  clock_ += callTime;
  if (!off_ && powerCutCall_ == calls.size()) {
    afterPowerCut = diskAfterPowerCut(keep_, pointersAfterPowerCut);
    off_ = true;
  }
  if (killCall_ == calls.size()) {
    off_ = true;
  }
  if (!off_ && beforeCall) {
    beforeCall(calls.back());
  }
  return !off_;
}

std::map<NativeString, std::string> FakeFileSystem::diskAfterPowerCut(
    const Keep& keep, std::map<NativeString, NativeString>& pointers) const {
  std::set<NativeString> allPaths = paths();
  for (const auto& [path, node] : durableNames_) {
    allPaths.insert(path);
  }
  // Each new folder survives or not as a whole, with all that is in it.
  std::map<NativeString, bool> survives;
  const auto inSurvivingFolders = [&](const NativeString& path) {
    for (NativeString folder = folderOf(path); newFolders_.contains(folder);
         folder = folderOf(folder)) {
      if (!survives.contains(folder)) {
        survives[folder] = keep() != Landing::lost;
      }
      if (!survives[folder]) {
        return false;
      }
    }
    return true;
  };
  // A rename lands whole or not at all: its old name goes when its new one
  // comes.
  std::map<const Node*, std::optional<bool>> renames;
  for (const auto& [path, node] : names_) {
    for (const auto& [durablePath, durableNode] : durableNames_) {
      if (durableNode == node && durablePath != path) {
        renames[node.get()];
      }
    }
  }
  const auto lands = [&](const Node* durable, const Node* seen) {
    const auto rename = renames.find(renames.contains(seen) ? seen : durable);
    if (rename == renames.end()) {
      return keep() != Landing::lost;
    }
    if (!rename->second) {
      rename->second = keep() != Landing::lost;
    }
    return *rename->second;
  };
  std::map<NativeString, std::string> disk;
  for (const NativeString& path : allPaths) {
    if (!inSurvivingFolders(path)) {
      continue;
    }
    const auto visible = names_.find(path);
    const auto durable = durableNames_.find(path);
    std::shared_ptr<Node> node = durable == durableNames_.end() ? nullptr : durable->second;
    const std::shared_ptr<Node> seen = visible == names_.end() ? nullptr : visible->second;
    if (seen != node && lands(node.get(), seen.get())) {
      node = seen;
    }
    if (!node) {
      continue;
    }
    std::string content = node->durable;
    for (const Change& change : node->unflushed) {
      landChange(content, change, keep);
    }
    disk[path] = std::move(content);
    // A pointer set or taken off since the file's last flush lands or not.
    const bool pointerLands = node->pointer != node->durablePointer && keep() != Landing::lost;
    if (const NativeString& pointer = pointerLands ? node->pointer : node->durablePointer;
        !pointer.empty()) {
      pointers[path] = pointer;
    }
  }
  return disk;
}

std::optional<FakeFileSystem::Failure> FakeFileSystem::failureFor(const std::string& operation,
                                                                  const NativeString& path) {
  std::optional<Failure> chosen;
  for (ArmedFailure& armed : failures_) {
    const Failure& failure = armed.failure;
    if (failure.operation == operation && (failure.path.empty() || failure.path == path) &&
        ++armed.seen == failure.occurrence) {
      chosen = failure;
    }
  }
  return chosen;
}

void FakeFileSystem::flushedAFile() {
  if (windowsModel) {
    durableNames_ = names_;
    folders.merge(newFolders_);
    newFolders_.clear();
  }
}

}  // namespace hostsclean::testing
