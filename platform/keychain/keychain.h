// The keychain stand-in: one generic password item per service and account,
// readable only by the logged-in user, on every desktop.
//
// The operations answer with a status code instead of throwing, with the
// same numbers as the keychain that the design was made for, and they answer
// as that keychain does: `find` gives the item, "no such item" only with
// proof, or a failure. The item's data is opaque bytes; it is never logged.
//
// Linux: an item is kept in one of two places.
// - The Secret Service (gnome-keyring and others, through libsecret), when
//   it is usable now: a session bus, a provider that answers, and a default
//   collection that is unlocked, or is unlocked or created now through the
//   desktop's own prompt.
// - Otherwise the file keychain: a file of the user's own, mode 0600, in
//   "Orvant" in the user's data folder (XDG_DATA_HOME, else
//   ~/.local/share). Beside it a marker, holding no secret, says that the
//   Secret Service may hold the item: it is written before an item goes
//   there and removed only when a reachable Secret Service shows none.
// A copy in the file keychain is the one found first; a copy in the other
// place is removed only after the new one reads back, so an item is never
// lost between the two.
//
// Thread: every call blocks until the secret store (and the user, at a
// prompt) answers; callable from any thread, serialised within the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvant {

// A keychain status: 0 for success, a negative code for each failure.
using KeychainStatus = std::int32_t;

inline constexpr KeychainStatus kKeychainSuccess = 0;
// No item matches the service and account: the file keychain holds none,
// and a search of the Secret Service by service and account alone (every
// collection, locked items included) found none, or the Secret Service was
// never given an item with these names.
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
// `add` found an item with this service and account already.
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;
// The Secret Service may hold the item but cannot be reached now (no session
// bus, no provider on it).
inline constexpr KeychainStatus kKeychainNotAvailable = -25291;
// The item stays locked: the desktop's prompt was refused or cannot be shown.
inline constexpr KeychainStatus kKeychainInteractionNotAllowed = -25308;
// The file keychain cannot be read or written (permissions, the disk,
// something other than a file in the item's place).
inline constexpr KeychainStatus kKeychainIOError = -36;
// A service, account or data value the store cannot take (not UTF-8, NUL,
// too long for a file name).
inline constexpr KeychainStatus kKeychainParam = -50;
// Any other failure of the secret store.
inline constexpr KeychainStatus kKeychainInternalComponent = -2070;

// Why a `find` answered kKeychainIOError, when the file keychain's folder
// could not be looked into (not the user's to search, the disk): whether
// it holds the item is unknown then. `error` is the system's error number,
// 0 when the failure was another (an item there that cannot be read).
struct FileKeychainFailure {
  std::filesystem::path folder;
  int error = 0;
};

namespace GenericPasswordKeychain {

// Copies the data of the item into `data`. A locked item is unlocked through
// the desktop's prompt; one that stays locked, or whose data the Secret
// Service does not give, answers kKeychainInteractionNotAllowed. `data` is
// left unchanged on every failure. `failure`, when given, says why a
// kKeychainIOError came.
KeychainStatus find(std::string_view service, std::string_view account, std::string& data,
                    FileKeychainFailure* failure = nullptr);

// Creates the item; kKeychainDuplicateItem when one is known to exist.
// `keptInFile`, when given, is set to the file when the item went to the file
// keychain and emptied when it went to the Secret Service.
KeychainStatus add(std::string_view service, std::string_view account, std::string_view data,
                   std::filesystem::path* keptInFile = nullptr);

// Replaces the data of the existing item, wherever it is kept now;
// kKeychainItemNotFound when there is none (nothing is created then).
KeychainStatus update(std::string_view service, std::string_view account, std::string_view data,
                      std::filesystem::path* keptInFile = nullptr);

// Deletes the item wherever it can be reached; kKeychainItemNotFound when
// there was none. A Secret Service that may hold a copy but cannot be
// reached, or a copy that stays locked, is a failure.
KeychainStatus remove(std::string_view service, std::string_view account);

// The check before an item is added: decides now where `add` will keep it
// (any prompt, for a new or locked keyring, comes here; a refused prompt
// means the file keychain) and makes sure the item can be written there.
// Stores nothing. The decision holds for the rest of the process.
KeychainStatus prepareToAdd(std::string_view service, std::string_view account);

// The file keychain's file for the item; none without a data folder or for
// names no file can carry. Other files that belong to the item (its marker,
// a lock) lie beside it.
std::optional<std::filesystem::path> fileKeychainPath(std::string_view service, std::string_view account);

// The file keychain's file when the item is kept there as far as the files
// and the environment tell, without a question to the Secret Service (so
// without waiting on D-Bus or a prompt): a copy is there (the one found
// first), or nothing marks the item as given to the Secret Service and no
// session bus is named. None when the item is, or would be, in the Secret
// Service.
std::optional<std::filesystem::path> keptInFile(std::string_view service, std::string_view account);

// A file beside the item whose exclusive lock (flock) its writers across
// processes may take, so that one at a time creates the item; none where
// `fileKeychainPath` gives none.
std::optional<std::filesystem::path> fileKeychainLockPath(std::string_view service, std::string_view account);

}  // namespace GenericPasswordKeychain

}  // namespace orvant
