// The keychain stand-in: one generic password item per service and account,
// kept by the user's secret store and readable only by the logged-in user.
//
// The four operations answer with a status code instead of throwing, with the
// same numbers as the keychain that the design was made for, so callers can
// report "which operation failed with which status" the same way on every
// platform. The item's data is opaque bytes; it is never logged.
//
// Linux: the Secret Service (gnome-keyring and others) through libsecret's
// synchronous API, items of our own schema with the attributes "service" and
// "account", stored in the default collection.
//
// Thread: every call blocks until the secret store answers; callable from any
// thread, but the calls of one item should come from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvant {

// A keychain status: 0 for success, a negative code for each failure.
using KeychainStatus = std::int32_t;

inline constexpr KeychainStatus kKeychainSuccess = 0;
// No item matches the service and account.
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
// `add` found an item with this service and account already.
inline constexpr KeychainStatus kKeychainDuplicateItem = -25299;
// No secret store is reachable (no session bus, no Secret Service).
inline constexpr KeychainStatus kKeychainNotAvailable = -25291;
// The store is locked and could not be unlocked without the user.
inline constexpr KeychainStatus kKeychainInteractionNotAllowed = -25308;
// A service, account or data value the store cannot take (not UTF-8, NUL).
inline constexpr KeychainStatus kKeychainParam = -50;
// Any other failure of the secret store.
inline constexpr KeychainStatus kKeychainInternalComponent = -2070;

namespace GenericPasswordKeychain {

// Copies the data of the item into `data`. kKeychainItemNotFound when there
// is none; `data` is left unchanged on every failure.
KeychainStatus find(std::string_view service, std::string_view account, std::string& data);

// Creates the item; kKeychainDuplicateItem when it exists already.
KeychainStatus add(std::string_view service, std::string_view account, std::string_view data);

// Replaces the data of the existing item; kKeychainItemNotFound when there is
// none (nothing is created then).
KeychainStatus update(std::string_view service, std::string_view account, std::string_view data);

// Deletes every item with this service and account; kKeychainItemNotFound
// when there was none.
KeychainStatus remove(std::string_view service, std::string_view account);

// Whether an item could be stored now, without storing one: the secret store
// answers, and its default collection, when there is one, is unlocked (a
// locked one is unlocked, which may ask the user). kKeychainNotAvailable
// when no secret store can be reached; kKeychainInteractionNotAllowed when
// the collection stays locked. A store without a default collection passes:
// storing creates it.
KeychainStatus probe();

}  // namespace GenericPasswordKeychain

}  // namespace orvant
