// The keychain stand-in's access to the Secret Service (gnome-keyring and
// others) through libsecret's synchronous calls. Internal to
// platform/keychain; every call answers with a keychain status.
//
// Items are found by D-Bus path (the calls that build no item proxies, which
// GIO would leak), locked ones included. A call that needs the user (an
// unlock, a new default collection) goes through the desktop's own prompt
// and waits for it; where the desktop has no prompter the prompt is
// dismissed at once.
//
// Thread: blocking calls; the caller serialises them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/keychain.h"

namespace orvant::secret_service {

// Whether this process names a session bus at all: DBUS_SESSION_BUS_ADDRESS
// (but not "disabled:"), or the user's bus socket in XDG_RUNTIME_DIR. Without one nothing is asked
// (asking would start a bus of its own that outlives the process).
bool busNamed();

// The items with this service and account in every collection, unlocked
// and locked apart, whatever schema they were stored with.
// kKeychainNotAvailable when no bus or no Secret Service answers.
KeychainStatus search(const std::string& service, const std::string& account, std::vector<std::string>& unlocked,
                      std::vector<std::string>& locked);

// Unlocks the items through the desktop's prompt; `unlocked` gets those
// that are unlocked now. kKeychainInteractionNotAllowed when none is.
KeychainStatus unlock(const std::vector<std::string>& paths, std::vector<std::string>& unlocked);

// The data of one unlocked item. kKeychainInteractionNotAllowed when the
// Secret Service gives no data for it, as gnome-keyring does for an item it
// still holds locked.
KeychainStatus secretOf(const std::string& path, std::string& data);

// Stores the data in the default collection, replacing an item with the
// same attributes there, and leaves exactly one such item.
KeychainStatus store(const std::string& service, const std::string& account, std::string_view data);

// Deletes the items, unlocking locked ones through the prompt first.
KeychainStatus deleteItems(const std::vector<std::string>& unlocked, const std::vector<std::string>& locked);

// Whether an item could be stored now: the default collection is there and
// unlocked, or is created or unlocked now through the prompt.
KeychainStatus readyToStore();

}  // namespace orvant::secret_service
