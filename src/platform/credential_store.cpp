/*
 * Keeps one secret in the desktop's Secret Service, looked up by a service and an account
 * attribute. Reading and writing both connect, search for matching items and then act on what was
 * found; only the two names are kept between calls. No step asks for a keyring to be unlocked, so
 * a locked one is reported as a failure. Small owner types release the library's objects on every
 * return path.
 */
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <optional>

namespace palvex::platform {

namespace {

// Bounds every call on the bus so that a hung daemon cannot hold start-up.
constexpr int kCallTimeoutMs = 3000;
constexpr const char* kLabel = "Palvex System data encryption key";

// Static, so the returned pointer stays valid. The flag leaves the schema name out of the
// comparison: an item with the same two attributes is found even if it was stored under another
// schema.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Consumes the error: the text is copied out first, and the caller must not touch the pointer
// afterwards. A null error gives the fallback, which covers calls that return nothing without
// reporting why.
std::string take_error(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

// Takes over a reference the caller already owns and drops it on destruction. Copying is disabled
// because two holders would release the same reference twice.
template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
};

// Owns both the list and a reference to each item, so item pointers taken from it are valid only
// while it lives.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The table borrows its strings and frees none of them, so the service and account passed in must
// outlive it. Here they are the entry's own fields.
struct AttributeTable {
  GHashTable* table;
  AttributeTable(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~AttributeTable() { g_hash_table_unref(table); }
};

// The limit is a property of each proxy, so it has to be set on the service, the collection and
// every item separately.
void bound_calls(gpointer proxy) { g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), kCallTimeoutMs); }

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  // Returns the first match whose secret can be read. NoItem is given only when the search worked
  // and found nothing; a failed connection or search, or matches that are all unreadable, give
  // Unavailable.
  CredentialRead read() override {
    GObjectRef<SecretService> service;
    if (auto failure = connect(service)) return unavailable(*failure);
    ItemList found;
    if (auto failure = search(service.ptr, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), found))
      return unavailable(*failure);
    for (GList* node = found.items; node; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      // A locked item is passed over, and an unlocked one whose secret did not load yields null
      // here.
      SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // Built from pointer and length, so zero bytes inside the secret survive. The copy is made
      // before the value is released.
      CredentialRead result{CredentialRead::Outcome::Found, std::string(bytes, length), {}};
      secret_value_unref(value);
      return result;
    }
    // An item that exists but cannot be read is not "no item": answering
    // that would let a new key replace it.
    if (found.items) return unavailable("the item is locked or its secret could not be loaded");
    return CredentialRead{CredentialRead::Outcome::NoItem, {}, {}};
  }

  // Updates an unlocked match if there is one, and creates an item only when the search found none
  // at all.
  Status write(std::string_view secret) override {
    auto failed = [](std::string detail) {
      return app_error_with_detail("The operating system keychain could not store the key.", std::move(detail));
    };
    GObjectRef<SecretService> service;
    if (auto failure = connect(service)) return failed(*failure);
    ItemList found;
    // Secrets are not loaded, since the old value is about to be replaced.
    if (auto failure = search(service.ptr, SECRET_SEARCH_ALL, found)) return failed(*failure);

    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // The branches below record their outcome in stored and detail instead of returning, so the
    // value is released in one place for all of them.
    bool stored = false;
    std::string detail;
    SecretItem* existing = nullptr;
    for (GList* node = found.items; node; node = node->next)
      if (!secret_item_get_locked(static_cast<SecretItem*>(node->data))) existing = static_cast<SecretItem*>(node->data);
    if (existing) {
      bound_calls(existing);
      stored = secret_item_set_secret_sync(existing, value, nullptr, &error);
      if (!stored) detail = take_error(error, "the item could not be updated");
    } else if (found.items) {
      // Creating an item now would leave two with the same attributes once that keyring is
      // unlocked.
      detail = "the keyring that holds the item is locked";
    } else {
      // Only an unlocked default keyring is used: making or unlocking one
      // would ask the user.
      GObjectRef<SecretCollection> collection(
          secret_collection_for_alias_sync(service.ptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
      // A null collection without an error means no keyring is set as the default; the fallback
      // text then says so.
      if (!collection.ptr) {
        detail = take_error(error, "there is no default keyring");
      } else if (secret_collection_get_locked(collection.ptr)) {
        detail = "the default keyring is locked";
      } else {
        bound_calls(collection.ptr);
        AttributeTable attributes(service_, account_);
        // The replace flag makes the service overwrite an item with the same attributes in this
        // keyring rather than add a second one.
        GObjectRef<SecretItem> created(secret_item_create_sync(collection.ptr, item_schema(), attributes.table, kLabel,
                                                               value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
        stored = created.ptr != nullptr;
        if (!stored) detail = take_error(error, "the item could not be created");
      }
    }
    secret_value_unref(value);
    if (!stored) return failed(detail);
    return ok_status();
  }

 private:
  static CredentialRead unavailable(std::string reason) {
    return CredentialRead{CredentialRead::Outcome::Unavailable, {}, std::move(reason)};
  }

  // Fills `out` with the service, or gives the reason it is unavailable.
  std::optional<std::string> connect(GObjectRef<SecretService>& out) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a bus address the attempt ends here, before any call is made.
    if (!bus || !*bus) return std::string("no session bus");
    GError* error = nullptr;
    out.ptr = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!out.ptr) return take_error(error, "the Secret Service did not answer");
    bound_calls(out.ptr);
    return std::nullopt;
  }

  std::optional<std::string> search(SecretService* service, SecretSearchFlags flags, ItemList& out) {
    AttributeTable attributes(service_, account_);
    GError* error = nullptr;
    out.items = secret_service_search_sync(service, item_schema(), attributes.table, flags, nullptr, &error);
    // Success is judged by the error, not by the list: a null list is simply an empty result.
    if (error) return take_error(error, "the search failed");
    for (GList* node = out.items; node; node = node->next) bound_calls(node->data);
    return std::nullopt;
  }

  std::string service_;
  std::string account_;
};

}  // namespace

// Only stores the names; the service is first contacted by read or write, so its absence shows up
// there.
std::unique_ptr<CredentialEntry> secret_service_entry(std::string service, std::string account) {
  return std::make_unique<SecretServiceEntry>(std::move(service), std::move(account));
}

}  // namespace palvex::platform
