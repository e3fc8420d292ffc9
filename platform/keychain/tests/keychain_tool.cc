// Runs operations of the keychain stand-in in a process of its own, so a test
// can run them on a desktop it made (its own bus and keyring):
//   keychain_tool SERVICE ACCOUNT OPERATION...
// where an operation is find, remove, prepare, lock-default,
// freeze-secret-service, add=DATA or update=DATA. One line per operation: its status, then " data=DATA" after a
// find that found the item and " kept=FILE" after an add or update that kept
// it in the file keychain.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/keychain/keychain.h"
#include "platform/keychain/keychain_test_support.h"

int main(int argc, char** argv) {
  using namespace orvant;
  if (argc < 4) {
    std::fprintf(stderr, "usage: keychain_tool SERVICE ACCOUNT find|remove|prepare|lock-default|freeze-secret-service|add=D|update=D...\n");
    return 2;
  }
  const std::string service = argv[1];
  const std::string account = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string operation = step.substr(0, step.find('='));
    const std::string data = step.find('=') == std::string::npos ? "" : step.substr(step.find('=') + 1);
    std::string found;
    std::filesystem::path kept;
    KeychainStatus status = kKeychainParam;
    if (operation == "find") {
      status = GenericPasswordKeychain::find(service, account, found);
    } else if (operation == "add") {
      status = GenericPasswordKeychain::add(service, account, data, &kept);
    } else if (operation == "update") {
      status = GenericPasswordKeychain::update(service, account, data, &kept);
    } else if (operation == "remove") {
      status = GenericPasswordKeychain::remove(service, account);
    } else if (operation == "prepare") {
      status = GenericPasswordKeychain::prepareToAdd(service, account);
    } else if (operation == "lock-default") {
      status = keychain_testing::lockDefaultCollection() ? kKeychainSuccess : kKeychainInternalComponent;
    } else if (operation == "freeze-secret-service") {
      status = keychain_testing::freezeSecretService() ? kKeychainSuccess : kKeychainInternalComponent;
    } else {
      std::fprintf(stderr, "unknown operation %s\n", operation.c_str());
      return 2;
    }
    std::printf("%d", status);
    if (status == kKeychainSuccess && operation == "find") std::printf(" data=%s", found.c_str());
    if (!kept.empty()) std::printf(" kept=%s", kept.filename().c_str());
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
