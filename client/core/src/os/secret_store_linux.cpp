// The keychain on Linux: the Secret Service (gnome-keyring, KWallet) through libsecret. Items
// live in the default collection with the attributes "service" and "account".
#include "os/secret_store.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace merxel {

namespace {

// A locked keyring makes the secret store ask the person for its password, and the call waits
// for the answer. Past this bound the call is cancelled and fails.
constexpr std::chrono::seconds kCallLimit{120};

// Runs `call(cancellable)`, cancelling it once kCallLimit has passed.
template <typename F>
auto bounded(F call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, kCallLimit, [&] { return done; }))
      g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"app.merxel.desktop.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

std::string take_message(GError* error) {
  std::string message = error && error->message ? error->message : "unknown secret store error";
  if (error) g_error_free(error);
  return message;
}

}  // namespace

std::expected<void, std::string> secret_store_connect() {
  GError* error = nullptr;
  SecretService* service = bounded(
      [&](GCancellable* c) { return secret_service_get_sync(SECRET_SERVICE_NONE, c, &error); });
  if (!service) return std::unexpected(take_message(error));
  g_object_unref(service);
  return {};
}

std::expected<std::optional<std::string>, std::string> secret_read(const SecretItem& item) {
  GError* error = nullptr;
  gchar* secret = bounded([&](GCancellable* c) {
    return secret_password_lookup_sync(schema(), c, &error, "service", item.service.c_str(),
                                       "account", item.account.c_str(), nullptr);
  });
  if (error) return std::unexpected(take_message(error));
  if (!secret) return std::optional<std::string>();
  std::string text(secret);
  secret_password_free(secret);
  return text;
}

std::expected<bool, std::string> secret_exists(const SecretItem& item) {
  // The service's own search, not libsecret's: that one unlocks what it finds, which can raise
  // the keyring's password prompt. This one answers unlocked and locked items alike.
  constexpr int kSearchTimeoutMs = 2000;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_message(error));
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  // The attributes libsecret stores with an item of the schema, the schema's name among them.
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
  g_variant_builder_add(&attributes, "{ss}", "service", item.service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", item.account.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, kSearchTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_message(error));
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
  const bool found = g_variant_n_children(unlocked) + g_variant_n_children(locked) > 0;
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return found;
}

std::expected<void, std::string> secret_write(const SecretItem& item, std::string_view secret) {
  GError* error = nullptr;
  std::string label = item.service + " (" + item.account + ")";
  std::string text(secret);
  gboolean ok = bounded([&](GCancellable* c) {
    return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                      text.c_str(), c, &error, "service", item.service.c_str(),
                                      "account", item.account.c_str(), nullptr);
  });
  if (!ok || error) return std::unexpected(take_message(error));
  return {};
}

std::expected<bool, std::string> secret_delete(const SecretItem& item) {
  GError* error = nullptr;
  gboolean removed = bounded([&](GCancellable* c) {
    return secret_password_clear_sync(schema(), c, &error, "service", item.service.c_str(),
                                      "account", item.account.c_str(), nullptr);
  });
  if (error) return std::unexpected(take_message(error));
  return removed == TRUE;
}

}  // namespace merxel
