// The file keychain: where the keychain stand-in keeps an item when the
// Secret Service cannot take it, and the marker that says the Secret Service
// may hold one. Internal to platform/keychain.
//
// Every file lies in "Orvant" in the user's data folder (XDG_DATA_HOME when
// absolute, else ~/.local/share), made readable by the user alone:
// - the item's data, exactly the bytes stored, mode 0600;
// - a marker, no secret in it, written before an item is added to the
//   Secret Service and removed only once a reachable Secret Service proved
//   that it holds none: while it is there, a Secret Service out of reach may
//   hold the item;
// - a lock file for one exclusive writer across processes.
//
// The application's account token keeps the name its file had before this
// stand-in kept items in files ("model_access_token.json"), so a token kept
// there is found; a record beside it that says the token was put in the
// keyring ({"store": "keychain"}) counts as its marker. Any other item is
// named after its service and account.
//
// Thread: plain file operations, no shared state; the caller serialises the
// calls of one item.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvant::file_keychain {

struct ItemFiles {
  std::filesystem::path folder;
  std::filesystem::path item;
  std::filesystem::path marker;
  std::filesystem::path lock;
  // A file of earlier versions that marks the item as kept in the Secret
  // Service when its "store" member says "keychain".
  std::optional<std::filesystem::path> earlierMarker;
};

// The files of the item, or none when the user has no data folder. `named`
// is false when the service or account cannot be part of a file name (too
// long); the files are then none as well.
std::optional<ItemFiles> filesFor(std::string_view service, std::string_view account, bool* named = nullptr);

enum class Presence { absent, present, unreadable, unknown };

// The item's data. `absent` only when nothing is at the path (or a folder
// on the way is missing); anything there that cannot be read as a regular
// file of at most 64 KiB (permissions, the disk, a folder or FIFO in its
// place, a link to nothing) is `unreadable`, never absent. `unknown` when
// the path cannot be looked at (the folder is not the user's to search,
// the disk): whether an item is there cannot be told; `lookError` then
// gets the errno.
Presence readItem(const ItemFiles& files, std::string& data, int* lookError = nullptr);

// Replaces the item through the crash-safe writer (mode 0600), making the
// folder (mode 0700) when it is missing. 0 or the errno of the failure.
int writeItem(const ItemFiles& files, std::string_view data);

// Removes the item; 0 when it is gone (or was never there), else the errno.
int removeItem(const ItemFiles& files, bool* removed = nullptr);

// Whether the Secret Service may hold the item: the marker is there, or the
// earlier record says so. A marker whose presence cannot be told counts.
bool markerPresent(const ItemFiles& files);

// Writes the marker (mode 0600) before an item goes to the Secret Service;
// 0 or the errno of the failure.
int writeMarker(const ItemFiles& files, std::string_view service, std::string_view account);

// Removes the marker and the earlier record's "store" member, once the
// Secret Service proved that it holds no item. Failures are left for the
// next proof.
void removeMarker(const ItemFiles& files);

// Makes the folder and writes and removes a file in it, the way an item is
// written: 0 when an item could be written now, else the errno.
int probeFolder(const ItemFiles& files);

}  // namespace orvant::file_keychain
