// Helpers for tests that use the keychain stand-in: whether a secret store can
// be reached at all, a service name of one's own, and a count of the items that
// the stand-in's interface does not offer.
//
// Thread: test code only; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvant::keychain_testing {

// False when the process has no session bus to find a Secret Service on; the
// test runner script provides one with an unlocked keyring.
bool secretServiceConfigured();

// "com.brackwater.Orvant.test.", the name and a random suffix: one service per
// test keeps parallel test processes apart.
std::string uniqueService(std::string_view name);

// Stores an item like the stand-in's, but in the Secret Service's session
// collection rather than the default one, as another program might have.
bool storeInSessionCollection(std::string_view service, std::string_view account, std::string_view data);

// How many items carry this service and account; none when the store fails.
std::optional<std::size_t> countItems(std::string_view service, std::string_view account);

}  // namespace orvant::keychain_testing
