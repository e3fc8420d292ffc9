// The libsecret schema of the stand-in's items, shared with the test support
// that plants items the way older versions or other collections hold them.
// Internal to platform/keychain.
#pragma once

#include <libsecret/secret.h>

namespace orvant {

// One schema for every item of the application; the attribute names are the
// keychain's own vocabulary so that items are easy to find in a keyring viewer.
const SecretSchema* genericPasswordSchema();

}  // namespace orvant
