#include "platform/keychain/secret_service.h"

// The item-path calls are marked unstable; they are the ones that build no
// item proxies (which GIO would leak).
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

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

namespace secret_service {
namespace {

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;

struct StringDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using StringPtr = std::unique_ptr<gchar, StringDeleter>;

KeychainStatus statusOf(const GError* error) {
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return kKeychainInteractionNotAllowed;
  }
  // Failures to reach the bus or the Secret Service on it.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return kKeychainNotAvailable;
  return kKeychainInternalComponent;
}

// The Secret Service of the session bus, or the status that says why there
// is none to ask.
KeychainStatus connect(ServicePtr& service) {
  if (!busNamed()) return kKeychainNotAvailable;
  GError* raw = nullptr;
  service.reset(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return statusOf(error.get());
  return service ? kKeychainSuccess : kKeychainNotAvailable;
}

// A NULL-terminated array of the paths, valid while `paths` is.
std::vector<const gchar*> pathArray(const std::vector<std::string>& paths) {
  std::vector<const gchar*> array;
  for (const std::string& path : paths) array.push_back(path.c_str());
  array.push_back(nullptr);
  return array;
}

void appendAll(gchar** list, std::vector<std::string>& to) {
  for (gchar** path = list; path != nullptr && *path != nullptr; ++path) to.emplace_back(*path);
}

KeychainStatus deletePath(SecretService* service, const std::string& path) {
  GError* raw = nullptr;
  secret_service_delete_item_dbus_path_sync(service, path.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  return error ? statusOf(error.get()) : kKeychainSuccess;
}

// The default collection's path, or "" when the Secret Service has none.
KeychainStatus defaultCollection(SecretService* service, std::string& path) {
  GError* raw = nullptr;
  StringPtr alias(secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return statusOf(error.get());
  path = alias ? std::string(alias.get()) : std::string();
  return kKeychainSuccess;
}

}  // namespace

bool busNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // "disabled:" is how the launcher says that there is none.
  if (address != nullptr && *address != '\0') return std::string_view(address).rfind("disabled:", 0) != 0;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return false;
  struct stat status {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

KeychainStatus search(const std::string& service, const std::string& account, std::vector<std::string>& unlocked,
                      std::vector<std::string>& locked) {
  ServicePtr secretService;
  if (const KeychainStatus status = connect(secretService); status != kKeychainSuccess) return status;
  GHashTable* attributes = secret_attributes_build(genericPasswordSchema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  gchar** unlockedList = nullptr;
  gchar** lockedList = nullptr;
  GError* raw = nullptr;
  // No schema: libsecret would add the schema's name to the attributes, and
  // gnome-keyring matches that name on no item of a keyring that was loaded
  // from disk and not unlocked since (a login that did not unlock it). The
  // item would then look absent instead of locked.
  secret_service_search_for_dbus_paths_sync(secretService.get(), /*schema=*/nullptr, attributes, nullptr,
                                            &unlockedList, &lockedList, &raw);
  g_hash_table_unref(attributes);
  ErrorPtr error(raw);
  appendAll(unlockedList, unlocked);
  appendAll(lockedList, locked);
  g_strfreev(unlockedList);
  g_strfreev(lockedList);
  return error ? statusOf(error.get()) : kKeychainSuccess;
}

KeychainStatus unlock(const std::vector<std::string>& paths, std::vector<std::string>& unlocked) {
  ServicePtr secretService;
  if (const KeychainStatus status = connect(secretService); status != kKeychainSuccess) return status;
  std::vector<const gchar*> array = pathArray(paths);
  gchar** unlockedList = nullptr;
  GError* raw = nullptr;
  secret_service_unlock_dbus_paths_sync(secretService.get(), array.data(), nullptr, &unlockedList, &raw);
  ErrorPtr error(raw);
  appendAll(unlockedList, unlocked);
  g_strfreev(unlockedList);
  if (error) return statusOf(error.get());
  // A prompt that was refused, or that the desktop cannot show, unlocks none.
  return unlocked.empty() ? kKeychainInteractionNotAllowed : kKeychainSuccess;
}

KeychainStatus secretOf(const std::string& path, std::string& data) {
  ServicePtr secretService;
  if (const KeychainStatus status = connect(secretService); status != kKeychainSuccess) return status;
  GError* raw = nullptr;
  ValuePtr value(secret_service_get_secret_for_dbus_path_sync(secretService.get(), path.c_str(), nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return statusOf(error.get());
  // gnome-keyring answers a locked item this way too, so no secret is no
  // proof that the item went: only a search shows that.
  if (!value) return kKeychainInteractionNotAllowed;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  data.assign(bytes, length);
  return kKeychainSuccess;
}

// Older copies in other collections would otherwise still be found by a
// search, which could then return a stale secret. They are removed only once
// the new data is stored, so a failed write loses nothing.
KeychainStatus store(const std::string& service, const std::string& account, std::string_view data) {
  ServicePtr secretService;
  if (const KeychainStatus status = connect(secretService); status != kKeychainSuccess) return status;
  std::string collection;
  if (const KeychainStatus status = defaultCollection(secretService.get(), collection); status != kKeychainSuccess) {
    return status;
  }
  if (collection.empty()) return kKeychainNotAvailable;
  const std::string defaultPrefix = collection + "/";
  std::vector<std::string> before;
  std::vector<std::string> lockedBefore;
  if (const KeychainStatus status = search(service, account, before, lockedBefore); status != kKeychainSuccess) {
    return status;
  }
  before.insert(before.end(), lockedBefore.begin(), lockedBefore.end());
  const auto inDefault = [&](const std::string& path) {
    return path.compare(0, defaultPrefix.size(), defaultPrefix) == 0;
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
    if (const KeychainStatus status = deletePath(secretService.get(), path); status != kKeychainSuccess) return status;
  }

  ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
  const std::string label = service + " (" + account + ")";
  GError* raw = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        value.get(), nullptr, &raw, "service", service.c_str(), "account",
                                        account.c_str(), nullptr);
  if (ErrorPtr error(raw); error) return statusOf(error.get());
  if (!stored) return kKeychainInternalComponent;

  for (const std::string& path : before) {
    if (inDefault(path)) continue;
    if (const KeychainStatus status = deletePath(secretService.get(), path); status != kKeychainSuccess) return status;
  }
  return kKeychainSuccess;
}

KeychainStatus deleteItems(const std::vector<std::string>& unlocked, const std::vector<std::string>& locked) {
  ServicePtr secretService;
  if (const KeychainStatus status = connect(secretService); status != kKeychainSuccess) return status;
  for (const std::string& path : unlocked) {
    if (const KeychainStatus status = deletePath(secretService.get(), path); status != kKeychainSuccess) return status;
  }
  if (locked.empty()) return kKeychainSuccess;
  // A locked item cannot be deleted; the user may unlock it.
  std::vector<std::string> nowUnlocked;
  if (const KeychainStatus status = unlock(locked, nowUnlocked); status != kKeychainSuccess) return status;
  if (nowUnlocked.size() < locked.size()) return kKeychainInteractionNotAllowed;
  for (const std::string& path : nowUnlocked) {
    if (const KeychainStatus status = deletePath(secretService.get(), path); status != kKeychainSuccess) return status;
  }
  return kKeychainSuccess;
}

KeychainStatus readyToStore() {
  ServicePtr secretService;
  if (const KeychainStatus status = connect(secretService); status != kKeychainSuccess) return status;
  std::string collection;
  if (const KeychainStatus status = defaultCollection(secretService.get(), collection); status != kKeychainSuccess) {
    return status;
  }
  if (collection.empty()) {
    // No keyring yet (a new account, a daemon started without a password):
    // the desktop asks for the new keyring's password now.
    GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                   reinterpret_cast<GDestroyNotify>(g_variant_unref));
    g_hash_table_insert(properties, const_cast<gchar*>("org.freedesktop.Secret.Collection.Label"),
                        g_variant_ref_sink(g_variant_new_string("Login")));
    GError* raw = nullptr;
    StringPtr created(secret_service_create_collection_dbus_path_sync(
        secretService.get(), properties, "default", SECRET_COLLECTION_CREATE_NONE, nullptr, &raw));
    g_hash_table_unref(properties);
    ErrorPtr error(raw);
    if (error) return statusOf(error.get());
    // A refused prompt creates nothing.
    if (!created || std::string_view(created.get()) == "/") return kKeychainInteractionNotAllowed;
    collection = created.get();
  }
  std::vector<std::string> unlocked;
  return unlock({collection}, unlocked);
}

}  // namespace secret_service
}  // namespace orvant
