// Looking through a freshly expanded archive for symbolic links before
// anything uses it.
//
// The walk goes through descriptors relative to each folder and never
// follows a link, so neither the depth of the tree nor the length of its
// paths stops it; hidden items are included. Any error on the way (a folder
// that cannot be opened or read, too many open descriptors) ends the walk
// as a failure: the caller must not take an incomplete walk for a clean one,
// nor for proof that the tree is bad (the error is this machine's: no
// descriptors, a failing disk).
//
// Thread: any thread; no shared state.
#pragma once

#include <filesystem>

namespace orvant::archive_tool {

struct LinkSearch {
  enum class Outcome {
    noLink,  // every item below the folder was seen; none is a link
    found,   // an item is a symbolic link
    failed,  // the walk could not finish; `error` says why
  };
  Outcome outcome = Outcome::failed;
  int error = 0;
};

// Walks every item below `folder` (the folder itself must not be a link).
LinkSearch findSymbolicLink(const std::filesystem::path& folder);

}  // namespace orvant::archive_tool
