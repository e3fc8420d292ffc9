#include "platform/keychain/keychain.h"

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/secret_service.h"

namespace orvant {
namespace {

// One call at a time: the two places of an item must not change under a
// call that reads or moves it.
std::mutex g_mutex;

enum class Place { secretService, file };
// Where items go in this process, decided by the first check or add.
std::optional<Place> g_place;

// Attribute values travel over D-Bus as strings: they must be UTF-8 without NUL.
bool isAttributeText(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// What the Secret Service holds of one item.
struct Search {
  KeychainStatus status = kKeychainSuccess;  // kKeychainSuccess: searched
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;

  bool holds() const { return status == kKeychainSuccess && !(unlocked.empty() && locked.empty()); }
  bool provesNone() const { return status == kKeychainSuccess && unlocked.empty() && locked.empty(); }
};

Search searchSecretService(const std::string& service, const std::string& account) {
  Search search;
  search.status = secret_service::search(service, account, search.unlocked, search.locked);
  return search;
}

// The item's names and files; `status` says why there are none to use.
struct Item {
  std::string service;
  std::string account;
  std::optional<file_keychain::ItemFiles> files;
  KeychainStatus status = kKeychainSuccess;
};

Item itemFor(std::string_view service, std::string_view account) {
  Item item{std::string(service), std::string(account), std::nullopt, kKeychainSuccess};
  if (!isAttributeText(service) || !isAttributeText(account)) {
    item.status = kKeychainParam;
    return item;
  }
  bool named = true;
  item.files = file_keychain::filesFor(service, account, &named);
  if (!named) item.status = kKeychainParam;
  return item;
}

Place decidePlace() {
  if (!g_place) {
    g_place = secret_service::readyToStore() == kKeychainSuccess ? Place::secretService : Place::file;
  }
  return *g_place;
}

bool markerPresent(const Item& item) { return item.files && file_keychain::markerPresent(*item.files); }

// Once the Secret Service proved that it holds no copy, nothing says it may.
void forgetMarkerOnProof(const Item& item, const Search& search) {
  if (item.files && search.provesNone()) file_keychain::removeMarker(*item.files);
}

// The data of an item the search listed. One listed as unlocked whose data
// does not come is locked all the same (gnome-keyring answers so for a
// keyring not unlocked since it was loaded), so it too goes through the
// prompt, once. Such an item is never taken for gone.
KeychainStatus readFound(const Search& search, std::string& data) {
  std::vector<std::string> unlocked = search.unlocked;
  const bool prompted = unlocked.empty();
  if (prompted) {
    if (const KeychainStatus status = secret_service::unlock(search.locked, unlocked); status != kKeychainSuccess) {
      return status;
    }
  }
  const KeychainStatus status = secret_service::secretOf(unlocked.front(), data);
  if (status != kKeychainInteractionNotAllowed || prompted) return status;
  std::vector<std::string> nowUnlocked;
  if (const KeychainStatus unlocking = secret_service::unlock({unlocked.front()}, nowUnlocked);
      unlocking != kKeychainSuccess) {
    return unlocking;
  }
  return secret_service::secretOf(nowUnlocked.front(), data);
}

KeychainStatus findInSecretService(const Item& item, std::string& data) {
  const Search search = searchSecretService(item.service, item.account);
  if (search.status != kKeychainSuccess) {
    // Out of reach: only a Secret Service never given the item proves that
    // it holds none.
    return markerPresent(item) ? search.status : kKeychainItemNotFound;
  }
  if (search.provesNone()) {
    forgetMarkerOnProof(item, search);
    return kKeychainItemNotFound;
  }
  std::string found;
  if (const KeychainStatus status = readFound(search, found); status != kKeychainSuccess) return status;
  // An item put there by a version that kept no marker: from now on a start
  // that cannot reach the Secret Service knows that it may hold one.
  if (item.files && !file_keychain::markerPresent(*item.files)) {
    (void)file_keychain::writeMarker(*item.files, item.service, item.account);
  }
  data = std::move(found);
  return kKeychainSuccess;
}

// Stores into the Secret Service, marker first. Afterwards the file
// keychain's copy, if any, goes once the new data reads back; when it cannot
// go it is made the same as the new one, so whichever is found is current.
KeychainStatus putInSecretService(const Item& item, std::string_view data, bool fileHadCopy) {
  if (item.files) {
    if (file_keychain::writeMarker(*item.files, item.service, item.account) != 0) return kKeychainIOError;
  }
  if (const KeychainStatus status = secret_service::store(item.service, item.account, data);
      status != kKeychainSuccess) {
    return status;
  }
  if (!fileHadCopy || !item.files) return kKeychainSuccess;
  const Search back = searchSecretService(item.service, item.account);
  std::string readBack;
  const bool readsBack = back.holds() && !back.unlocked.empty() &&
                         secret_service::secretOf(back.unlocked.front(), readBack) == kKeychainSuccess &&
                         readBack == data;
  if (readsBack && file_keychain::removeItem(*item.files) == 0) return kKeychainSuccess;
  return file_keychain::writeItem(*item.files, data) == 0 ? kKeychainSuccess : kKeychainIOError;
}

// Stores into the file keychain; once the new data reads back, unlocked
// copies the Secret Service holds go. A copy that cannot go (a locked one
// is left alone rather than asking the user again) stays behind the file's,
// which is found first.
KeychainStatus putInFile(const Item& item, std::string_view data, const Search& search) {
  if (!item.files) return kKeychainIOError;
  if (file_keychain::writeItem(*item.files, data) != 0) return kKeychainIOError;
  std::string readBack;
  if (file_keychain::readItem(*item.files, readBack) != file_keychain::Presence::present || readBack != data) {
    return kKeychainIOError;
  }
  if (!search.unlocked.empty() && secret_service::deleteItems(search.unlocked, {}) == kKeychainSuccess) {
    forgetMarkerOnProof(item, searchSecretService(item.service, item.account));
  }
  return kKeychainSuccess;
}

enum class PutMode { add, update };

KeychainStatus put(std::string_view service, std::string_view account, std::string_view data, PutMode mode,
                   std::filesystem::path* keptInFile) {
  const Item item = itemFor(service, account);
  if (item.status != kKeychainSuccess) return item.status;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string current;
  const file_keychain::Presence inFile =
      item.files ? file_keychain::readItem(*item.files, current) : file_keychain::Presence::absent;
  if (inFile == file_keychain::Presence::unreadable || inFile == file_keychain::Presence::unknown) {
    return kKeychainIOError;
  }
  const bool fileHas = inFile == file_keychain::Presence::present;
  // Once the file keychain was chosen, a put asks the Secret Service
  // nothing: a provider that hangs must not hold up the save of a token
  // just claimed. A copy the Secret Service may hold stays behind the
  // file's, which is found first.
  Search search;
  search.status = kKeychainNotAvailable;
  if (g_place != Place::file) search = searchSecretService(item.service, item.account);
  const bool mayBeInSecretService = search.holds() || (search.status != kKeychainSuccess && markerPresent(item));
  if (mode == PutMode::add && (fileHas || search.holds())) return kKeychainDuplicateItem;
  if (mode == PutMode::update && !fileHas && !mayBeInSecretService) return kKeychainItemNotFound;

  if (keptInFile != nullptr) keptInFile->clear();
  if (decidePlace() == Place::secretService) {
    const KeychainStatus status = putInSecretService(item, data, fileHas);
    if (status == kKeychainSuccess || status == kKeychainIOError) return status;
    // The Secret Service refused after all: the file keychain keeps the item.
  }
  const KeychainStatus status = putInFile(item, data, search);
  if (status == kKeychainSuccess && keptInFile != nullptr) *keptInFile = item.files->item;
  return status;
}

}  // namespace

namespace GenericPasswordKeychain {

KeychainStatus find(std::string_view service, std::string_view account, std::string& data,
                    FileKeychainFailure* failure) {
  const Item item = itemFor(service, account);
  if (item.status != kKeychainSuccess) return item.status;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (item.files) {
    std::string bytes;
    int lookError = 0;
    switch (file_keychain::readItem(*item.files, bytes, &lookError)) {
      case file_keychain::Presence::present:
        data = std::move(bytes);
        return kKeychainSuccess;
      case file_keychain::Presence::unreadable:
        if (failure != nullptr) *failure = {item.files->folder, 0};
        return kKeychainIOError;
      case file_keychain::Presence::unknown:
        // A copy there would be found first, so nothing else is asked.
        if (failure != nullptr) *failure = {item.files->folder, lookError};
        return kKeychainIOError;
      case file_keychain::Presence::absent:
        break;
    }
  }
  return findInSecretService(item, data);
}

KeychainStatus add(std::string_view service, std::string_view account, std::string_view data,
                   std::filesystem::path* keptInFile) {
  return put(service, account, data, PutMode::add, keptInFile);
}

KeychainStatus update(std::string_view service, std::string_view account, std::string_view data,
                      std::filesystem::path* keptInFile) {
  return put(service, account, data, PutMode::update, keptInFile);
}

KeychainStatus remove(std::string_view service, std::string_view account) {
  const Item item = itemFor(service, account);
  if (item.status != kKeychainSuccess) return item.status;
  std::lock_guard<std::mutex> lock(g_mutex);
  bool removed = false;
  if (item.files && file_keychain::removeItem(*item.files, &removed) != 0) return kKeychainIOError;
  const Search search = searchSecretService(item.service, item.account);
  if (search.status != kKeychainSuccess) {
    if (markerPresent(item)) return search.status;
    return removed ? kKeychainSuccess : kKeychainItemNotFound;
  }
  if (!search.holds()) {
    forgetMarkerOnProof(item, search);
    return removed ? kKeychainSuccess : kKeychainItemNotFound;
  }
  if (const KeychainStatus status = secret_service::deleteItems(search.unlocked, search.locked);
      status != kKeychainSuccess) {
    return status;
  }
  // Only a search after the deletes proves that no copy is left.
  forgetMarkerOnProof(item, searchSecretService(item.service, item.account));
  return kKeychainSuccess;
}

KeychainStatus prepareToAdd(std::string_view service, std::string_view account) {
  const Item item = itemFor(service, account);
  if (item.status != kKeychainSuccess) return item.status;
  std::lock_guard<std::mutex> lock(g_mutex);
  (void)decidePlace();
  // Either place needs the folder: the file keychain for the item itself,
  // the Secret Service for the marker written before the item.
  if (!item.files) return kKeychainIOError;
  return file_keychain::probeFolder(*item.files) == 0 ? kKeychainSuccess : kKeychainIOError;
}

std::optional<std::filesystem::path> fileKeychainPath(std::string_view service, std::string_view account) {
  const Item item = itemFor(service, account);
  if (item.status != kKeychainSuccess || !item.files) return std::nullopt;
  return item.files->item;
}

std::optional<std::filesystem::path> keptInFile(std::string_view service, std::string_view account) {
  const Item item = itemFor(service, account);
  if (item.status != kKeychainSuccess || !item.files) return std::nullopt;
  std::string bytes;
  const file_keychain::Presence inFile = file_keychain::readItem(*item.files, bytes);
  if (inFile == file_keychain::Presence::present || inFile == file_keychain::Presence::unreadable) {
    return item.files->item;
  }
  // A folder that cannot be looked into tells nothing; its marker then
  // counts as there, as it does for a find.
  if (markerPresent(item) || secret_service::busNamed()) return std::nullopt;
  return item.files->item;
}

std::optional<std::filesystem::path> fileKeychainLockPath(std::string_view service, std::string_view account) {
  const Item item = itemFor(service, account);
  if (item.status != kKeychainSuccess || !item.files) return std::nullopt;
  return item.files->lock;
}

}  // namespace GenericPasswordKeychain

}  // namespace orvant
