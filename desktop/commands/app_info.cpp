/*
 * Answers the page's questions about the app and opens links outside it. Configuration and version
 * checks are backend calls whose parameters are built elsewhere, while the app's name, version and
 * contacts come from built-in settings. A link is trimmed, checked against a short list of schemes
 * and only then given to the opener, which is passed in so that another can take its place.
 */
#include "desktop/commands/app_info.hpp"

#include <array>
#include <string_view>

#include "desktop/commands/frame.hpp"
#include "desktop/platform/link_opener.hpp"
#include "desktop/settings.hpp"
#include "desktop/text/utf8.hpp"

namespace quorvane::commands {
namespace {

// ASCII only and independent of the locale, so an address whose host starts with a non-ASCII
// letter is refused.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The link opener's usual scope: mailto:, tel:, http:// or https://, then a word character.
bool in_open_scope(std::string_view url) {
  static constexpr std::array<std::string_view, 4> schemes = {"mailto:", "tel:", "http://",
                                                              "https://"};
  for (auto scheme : schemes) {
    // At least one character must follow the scheme, so "tel:" alone is refused. This also keeps
    // the index after the loop inside the text.
    if (url.size() <= scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == scheme[i];
    }
    if (same && is_word_char(url[scheme.size()])) return true;
  }
  return false;
}

}  // namespace

Result<Json> get_app_config(const std::optional<std::string>& category) {
  const Json params = optional_text_params("category", category);
  return record_command<records::AppConfigResponse>("获取应用配置失败: ", "tolvanet.get_app_config",
                                                    params, "app config");
}

Result<Json> check_version(const records::CheckVersionParams& p) {
  const Json params = check_version_params(p);
  return record_command<records::CheckVersionResponse>(
      "检查版本更新失败: ", "tolvanet.check_version", params, "check version");
}

Result<Json> get_app_info() {
  return Json{{"app_name", settings::kProductDisplayName},
              {"app_version", settings::kAppVersion},
              {"customer_service_email", settings::kCustomerServiceEmail},
              {"customer_service_url", settings::kCustomerServiceUrl}};
}

LinkOpener system_link_opener() {
  return platform::open_with_default_handler;
}

Result<Json> open_url_with(const std::string& url, const LinkOpener& opener) {
  // The same trimmed text is checked and opened, so the opener never gets an address that differs
  // from the one that passed.
  const std::string target(text::trim(url));
  if (!in_open_scope(target))
    return fail("Failed to open URL: not allowed to open " + target +
                " (only http, https, mailto and tel addresses)");
  auto opened = opener(target);
  if (!opened) return fail("Failed to open URL: " + opened.error());
  return Json{{"success", true}, {"url", url}};
}

Result<Json> open_url(const std::string& url) {
  return open_url_with(url, system_link_opener());
}

Result<Json> greet(const std::string& name) {
  return Json("Hello, " + name + "! You've been greeted from C++!");
}

}  // namespace quorvane::commands
