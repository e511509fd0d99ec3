/*
 * Reads and writes the desktop proxy keys through GIO, carrying every value as GVariant text.
 * read_all walks the proxy schema and its children and records for each key both the user's own
 * value and the effective one; write takes such a list back, one delayed batch per schema, and
 * syncs at the end. Both work on the backend the object holds, while gsettings_unavailable_reason
 * judges GIO's default one. The define must stay above the includes, because gsettingsbackend.h
 * refuses to compile without it.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include "desktop/system_proxy/gsettings_settings.hpp"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <memory>

#include "desktop/system_proxy/desktop_proxy_rules.hpp"
#include "desktop/system_proxy/session_bus.hpp"

namespace quorvane::system_proxy {
namespace {

using records::fail;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unref_object(GObject* o) {
  g_object_unref(o);
}
using SchemaPtr = std::unique_ptr<GSettingsSchema, Deleter<GSettingsSchema, g_settings_schema_unref>>;
using KeyPtr =
    std::unique_ptr<GSettingsSchemaKey, Deleter<GSettingsSchemaKey, g_settings_schema_key_unref>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, g_variant_unref>>;
using StrvPtr = std::unique_ptr<gchar*, Deleter<gchar*, g_strfreev>>;

// Owns one reference to a GSettings object and drops it at scope end, so the early returns in
// write need no cleanup of their own. Copying is deleted because two owners would release the same
// reference twice.
struct SettingsPtr {
  GSettings* p;
  explicit SettingsPtr(GSettings* s) : p(s) {}
  ~SettingsPtr() {
    if (p) unref_object(G_OBJECT(p));
  }
  SettingsPtr(const SettingsPtr&) = delete;
  SettingsPtr& operator=(const SettingsPtr&) = delete;
};

// Takes ownership of the error: the message is copied out before the free, so the caller must not
// touch the GError afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Prints without type annotations, so an empty string array comes out as a bare [] rather than @as
// []. Such text has a definite type only together with the key it belongs to, which is why write
// parses it against the key's type.
std::string print(GVariant* v) {
  gchar* text = g_variant_print(v, FALSE);
  std::string out(text);
  g_free(text);
  return out;
}

// Gives null for a schema that is not installed, where g_settings_new would abort the process.
// TRUE extends the search to the parent sources, such as the system-wide directories behind a
// per-user one.
SchemaPtr lookup(std::string_view id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return SchemaPtr(nullptr);
  return SchemaPtr(g_settings_schema_source_lookup(source, std::string(id).c_str(), TRUE));
}

GSettings* open(GSettingsSchema* schema, GSettingsBackend* backend) {
  return g_settings_new_full(schema, backend, nullptr);
}

// The schema ids of the proxy schema and its children, parent first.
std::vector<std::string> proxy_schema_ids(GSettingsBackend* backend) {
  std::vector<std::string> ids;
  SchemaPtr root = lookup(kGnomeProxySchema);
  if (!root) return ids;
  ids.emplace_back(kGnomeProxySchema);
  SettingsPtr settings(open(root.get(), backend));
  StrvPtr children(g_settings_schema_list_children(root.get()));
  for (gchar** c = children.get(); c && *c; ++c) {
    // The list holds child names, not schema ids, so each child has to be opened to ask for its
    // id.
    SettingsPtr child(g_settings_get_child(settings.p, *c));
    gchar* id = nullptr;
    g_object_get(child.p, "schema-id", &id, nullptr);
    if (id) ids.emplace_back(id);
    g_free(id);
  }
  return ids;
}

}  // namespace

// Takes a reference of its own, so the caller may release the backend after construction; null
// stays null and makes GIO pick its default.
GSettingsProxySettings::GSettingsProxySettings(GSettingsBackend* backend)
    : backend_(backend ? static_cast<GSettingsBackend*>(g_object_ref(backend)) : nullptr) {}

GSettingsProxySettings::~GSettingsProxySettings() {
  if (backend_) g_object_unref(backend_);
}

records::Result<SettingValues> GSettingsProxySettings::read_all() {
  const auto ids = proxy_schema_ids(backend_);
  if (ids.empty()) return fail("GSettings 架构 " + std::string(kGnomeProxySchema) + " 未安装");
  SettingValues values;
  for (const auto& id : ids) {
    SchemaPtr schema = lookup(id);
    if (!schema) continue;
    SettingsPtr settings(open(schema.get(), backend_));
    StrvPtr keys(g_settings_schema_list_keys(schema.get()));
    for (gchar** k = keys.get(); k && *k; ++k) {
      SettingValue v{id, *k, std::nullopt, {}};
      // The user value is null while a key still has its default. value then stays empty, and
      // write later turns that into a reset instead of pinning the default as a user setting.
      if (VariantPtr user(g_settings_get_user_value(settings.p, *k)); user) v.value = print(user.get());
      VariantPtr now(g_settings_get_value(settings.p, *k));
      v.current = print(now.get());
      values.push_back(std::move(v));
    }
  }
  return values;
}

records::Result<void> GSettingsProxySettings::write(const SettingValues& values) {
  // Each schema is listed once, in order of first appearance, so that all its keys land in one
  // batch even when the input mixes schemas.
  std::vector<std::string> scopes;
  for (const auto& v : values) {
    if (std::find(scopes.begin(), scopes.end(), v.scope) == scopes.end()) scopes.push_back(v.scope);
  }
  for (const auto& scope : scopes) {
    SchemaPtr schema = lookup(scope);
    if (!schema) return fail("GSettings 架构 " + scope + " 未安装");
    SettingsPtr settings(open(schema.get(), backend_));
    // From here on changes are held in this object until g_settings_apply; g_settings_revert drops
    // them. An error therefore leaves the current schema untouched, but schemas applied in earlier
    // rounds keep their new values.
    g_settings_delay(settings.p);
    for (const auto& v : values) {
      if (v.scope != scope) continue;
      // A key this version of the schema no longer has cannot hold anything of the user's.
      if (!g_settings_schema_has_key(schema.get(), v.key.c_str())) continue;
      if (!g_settings_is_writable(settings.p, v.key.c_str())) {
        g_settings_revert(settings.p);
        return fail(scope + " " + v.key + " 不可写");
      }
      if (!v.value) {
        g_settings_reset(settings.p, v.key.c_str());
        continue;
      }
      KeyPtr key(g_settings_schema_get_key(schema.get(), v.key.c_str()));
      GError* error = nullptr;
      GVariant* parsed = g_variant_parse(g_settings_schema_key_get_value_type(key.get()),
                                         v.value->c_str(), nullptr, nullptr, &error);
      if (!parsed) {
        g_settings_revert(settings.p);
        return fail(scope + " " + v.key + ": " + take_error(error));
      }
      g_variant_ref_sink(parsed);
      // The range check comes first and short-circuits, so a value outside the key's choices or
      // limits never reaches g_settings_set_value.
      const bool fits = g_settings_schema_key_range_check(key.get(), parsed) &&
                        g_settings_set_value(settings.p, v.key.c_str(), parsed);
      g_variant_unref(parsed);
      if (!fits) {
        g_settings_revert(settings.p);
        return fail(scope + " " + v.key + ": 值不在允许的范围内");
      }
    }
    g_settings_apply(settings.p);
  }
  // dconf stores asynchronously: our caller reads back, and we may leave right after.
  g_settings_sync();
  return {};
}

std::optional<std::string> gsettings_unavailable_reason() {
  if (!lookup(kGnomeProxySchema)) {
    return "GSettings 架构 " + std::string(kGnomeProxySchema) + " 未安装";
  }
  GSettingsBackend* backend = g_settings_backend_get_default();
  const std::string type = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  // These two backends lose or discard what is written, so a switch would seem to work here while
  // other applications saw nothing.
  if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend") {
    return "GSettings 只有内存中的后端（没有 dconf），设置不会被其他应用看到";
  }
  // The bus matters to dconf alone, since its writes go through a D-Bus service; other persistent
  // backends pass without this check.
  if (type == "DConfSettingsBackend" && !session_bus_reachable()) {
    return "无法连接 dconf 所在的 D-Bus 会话总线";
  }
  return std::nullopt;
}

}  // namespace quorvane::system_proxy
