// The app's own information: the backend's configuration entries and update verdict, the
// built-in name, version and support contacts, and opening links outside the client.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/records/records.hpp"

namespace quorvane::commands {

// {"configs": [...]} with every entry's five keys, in the backend's order.
records::Result<records::Json> get_app_config(const std::optional<std::string>& category);
records::Result<records::Json> check_version(const records::CheckVersionParams& params);

// Never fails: app_name, app_version, customer_service_email, customer_service_url.
records::Result<records::Json> get_app_info();

// Opens an address with the system's default handler; fails with the opener's own text.
using LinkOpener = std::function<records::Result<void>(const std::string& url)>;
// The desktop's default handler for the address's scheme, started and not waited for.
LinkOpener system_link_opener();

// Only web, mail and telephone addresses are handed on; any other text (a local file, a
// program, an option) is refused. {"success": true, "url": the address as the page sent it}.
records::Result<records::Json> open_url_with(const std::string& url, const LinkOpener& opener);
// The command: with the system's link opener.
records::Result<records::Json> open_url(const std::string& url);

// "Hello, <name>! You've been greeted from C++!"
records::Result<records::Json> greet(const std::string& name);

}  // namespace quorvane::commands
