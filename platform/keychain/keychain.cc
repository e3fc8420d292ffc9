#include "platform/keychain/keychain.h"

// The item-path calls are marked unstable; they are the ones that build no
// item proxies (which GIO would leak).
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/generic_password_schema.h"

namespace orvant {

const SecretSchema* genericPasswordSchema() {
  static const SecretSchema kSchema = [] {
    SecretSchema schema{};
    schema.name = "com.brackwater.Orvant.GenericPassword";
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }();
  return &kSchema;
}

namespace {

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// Attribute values travel over D-Bus as strings: they must be UTF-8 without NUL.
bool isAttributeText(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

KeychainStatus statusOf(const GError* error) {
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return kKeychainInteractionNotAllowed;
  }
  // Failures to reach the bus or the Secret Service on it.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
    return kKeychainNotAvailable;
  }
  return kKeychainInternalComponent;
}

// Whether an item exists. (A lookup, not a search: libsecret's search builds
// item proxies that GIO never frees.)
KeychainStatus exists(const std::string& service, const std::string& account, bool& found) {
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(genericPasswordSchema(), nullptr, &raw, "service",
                                                    service.c_str(), "account", account.c_str(), nullptr));
  ErrorPtr error(raw);
  if (error) return statusOf(error.get());
  found = value != nullptr;
  return kKeychainSuccess;
}

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;

// The D-Bus paths of every item with these attributes, in any collection,
// unlocked ones first.
KeychainStatus itemPaths(SecretService* secretService, const std::string& service, const std::string& account,
                         std::vector<std::string>& paths) {
  GHashTable* attributes = secret_attributes_build(genericPasswordSchema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  secret_service_search_for_dbus_paths_sync(secretService, genericPasswordSchema(), attributes, nullptr, &unlocked,
                                            &locked, &raw);
  g_hash_table_unref(attributes);
  ErrorPtr error(raw);
  for (gchar** list : {unlocked, locked}) {
    for (gchar** path = list; path != nullptr && *path != nullptr; ++path) paths.emplace_back(*path);
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  return error ? statusOf(error.get()) : kKeychainSuccess;
}

KeychainStatus deleteItem(SecretService* secretService, const std::string& path) {
  GError* raw = nullptr;
  secret_service_delete_item_dbus_path_sync(secretService, path.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  return error ? statusOf(error.get()) : kKeychainSuccess;
}

// Stores the data under the attributes in the default collection, replacing
// an item with the same ones there, and leaves exactly one such item: older
// copies in other collections would otherwise still be found by a lookup,
// which could then return a stale secret. They are removed only once the new
// data is stored, so a failed write loses nothing.
KeychainStatus store(const std::string& service, const std::string& account, std::string_view data) {
  GError* raw = nullptr;
  ServicePtr secretService(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  if (ErrorPtr error(raw); error) return statusOf(error.get());
  gchar* aliasPath = secret_service_read_alias_dbus_path_sync(secretService.get(), "default", nullptr, &raw);
  if (ErrorPtr error(raw); error) return statusOf(error.get());
  const std::string defaultPrefix = aliasPath != nullptr ? std::string(aliasPath) + "/" : std::string();
  g_free(aliasPath);

  std::vector<std::string> before;
  if (const KeychainStatus status = itemPaths(secretService.get(), service, account, before);
      status != kKeychainSuccess) {
    return status;
  }
  const auto inDefault = [&](const std::string& path) {
    return !defaultPrefix.empty() && path.compare(0, defaultPrefix.size(), defaultPrefix) == 0;
  };
  // The store replaces one item of the default collection; any further
  // copies there go first.
  bool keptOne = false;
  for (const std::string& path : before) {
    if (!inDefault(path)) continue;
    if (!keptOne) {
      keptOne = true;
      continue;
    }
    if (const KeychainStatus status = deleteItem(secretService.get(), path); status != kKeychainSuccess) {
      return status;
    }
  }

  ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
  const std::string label = service + " (" + account + ")";
  const gboolean stored =
      secret_password_store_binary_sync(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        value.get(), nullptr, &raw, "service", service.c_str(), "account",
                                        account.c_str(), nullptr);
  if (ErrorPtr error(raw); error) return statusOf(error.get());
  if (!stored) return kKeychainInternalComponent;

  if (defaultPrefix.empty()) return kKeychainSuccess;
  for (const std::string& path : before) {
    if (inDefault(path)) continue;
    if (const KeychainStatus status = deleteItem(secretService.get(), path); status != kKeychainSuccess) {
      return status;
    }
  }
  return kKeychainSuccess;
}

}  // namespace

namespace GenericPasswordKeychain {

KeychainStatus find(std::string_view service, std::string_view account, std::string& data) {
  if (!isAttributeText(service) || !isAttributeText(account)) return kKeychainParam;
  const std::string serviceText(service);
  const std::string accountText(account);
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(genericPasswordSchema(), nullptr, &raw, "service",
                                                    serviceText.c_str(), "account", accountText.c_str(), nullptr));
  ErrorPtr error(raw);
  if (error) return statusOf(error.get());
  if (!value) return kKeychainItemNotFound;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  data.assign(bytes, length);
  return kKeychainSuccess;
}

KeychainStatus add(std::string_view service, std::string_view account, std::string_view data) {
  if (!isAttributeText(service) || !isAttributeText(account)) return kKeychainParam;
  const std::string serviceText(service);
  const std::string accountText(account);
  bool found = false;
  if (const KeychainStatus status = exists(serviceText, accountText, found); status != kKeychainSuccess) {
    return status;
  }
  if (found) return kKeychainDuplicateItem;
  return store(serviceText, accountText, data);
}

KeychainStatus update(std::string_view service, std::string_view account, std::string_view data) {
  if (!isAttributeText(service) || !isAttributeText(account)) return kKeychainParam;
  const std::string serviceText(service);
  const std::string accountText(account);
  bool found = false;
  if (const KeychainStatus status = exists(serviceText, accountText, found); status != kKeychainSuccess) {
    return status;
  }
  if (!found) return kKeychainItemNotFound;
  return store(serviceText, accountText, data);
}

KeychainStatus remove(std::string_view service, std::string_view account) {
  if (!isAttributeText(service) || !isAttributeText(account)) return kKeychainParam;
  const std::string serviceText(service);
  const std::string accountText(account);
  GError* raw = nullptr;
  const gboolean removed = secret_password_clear_sync(genericPasswordSchema(), nullptr, &raw, "service",
                                                      serviceText.c_str(), "account", accountText.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return statusOf(error.get());
  return removed ? kKeychainSuccess : kKeychainItemNotFound;
}

KeychainStatus probe() {
  GError* raw = nullptr;
  ServicePtr secretService(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  if (ErrorPtr error(raw); error) return statusOf(error.get());
  // The first call that needs an answer from the Secret Service itself: a
  // bus without one fails here.
  gchar* aliasPath = secret_service_read_alias_dbus_path_sync(secretService.get(), "default", nullptr, &raw);
  if (ErrorPtr error(raw); error) return statusOf(error.get());
  if (aliasPath == nullptr) return kKeychainSuccess;
  const gchar* paths[] = {aliasPath, nullptr};
  gchar** unlocked = nullptr;
  const gint count = secret_service_unlock_dbus_paths_sync(secretService.get(), paths, nullptr, &unlocked, &raw);
  g_strfreev(unlocked);
  g_free(aliasPath);
  if (ErrorPtr error(raw); error) return statusOf(error.get());
  return count > 0 ? kKeychainSuccess : kKeychainInteractionNotAllowed;
}

}  // namespace GenericPasswordKeychain

}  // namespace orvant
