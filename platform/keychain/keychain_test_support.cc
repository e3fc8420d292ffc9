#include "platform/keychain/keychain_test_support.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <random>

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

std::optional<std::size_t> countItems(std::string_view service, std::string_view account) {
  // The same schema name and attributes as the stand-in's items.
  SecretSchema schema{};
  schema.name = "com.brackwater.Orvant.GenericPassword";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  const std::string serviceText(service);
  const std::string accountText(account);
  GError* error = nullptr;
  GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             serviceText.c_str(), "account", accountText.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    g_list_free_full(items, g_object_unref);
    return std::nullopt;
  }
  const std::size_t count = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  return count;
}

}  // namespace orvant::keychain_testing
