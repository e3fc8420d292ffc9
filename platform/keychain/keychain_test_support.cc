#include "platform/keychain/keychain_test_support.h"

// The search for item paths is marked unstable; it is the one search that
// builds no item proxies (which GIO would leak), and only tests use it.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <cstdlib>
#include <random>

#include "platform/keychain/generic_password_schema.h"

namespace orvant::keychain_testing {

bool secretServiceConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

std::string uniqueService(std::string_view name) {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> digits;
  return "com.brackwater.Orvant.test." + std::string(name) + "." + std::to_string(digits(device));
}

bool storeInSessionCollection(std::string_view service, std::string_view account, std::string_view data) {
  const std::string serviceText(service);
  const std::string accountText(account);
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(genericPasswordSchema(), SECRET_COLLECTION_SESSION, "older copy", value, nullptr,
                                        &error, "service", serviceText.c_str(), "account", accountText.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) g_error_free(error);
  return stored && error == nullptr;
}

std::optional<std::size_t> countItems(std::string_view service, std::string_view account) {
  const SecretSchema& schema = *genericPasswordSchema();
  const std::string serviceText(service);
  const std::string accountText(account);
  GError* error = nullptr;
  SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  GHashTable* attributes = secret_attributes_build(&schema, "service", serviceText.c_str(), "account",
                                                   accountText.c_str(), nullptr);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  const gboolean searched = secret_service_search_for_dbus_paths_sync(secretService, &schema, attributes, nullptr,
                                                                      &unlocked, &locked, &error);
  g_hash_table_unref(attributes);
  g_object_unref(secretService);
  std::optional<std::size_t> count;
  if (searched && error == nullptr) {
    count = (unlocked != nullptr ? g_strv_length(unlocked) : 0) + (locked != nullptr ? g_strv_length(locked) : 0);
  }
  if (error != nullptr) g_error_free(error);
  g_strfreev(unlocked);
  g_strfreev(locked);
  return count;
}

}  // namespace orvant::keychain_testing
