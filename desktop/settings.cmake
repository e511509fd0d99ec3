# Build-time values of the desktop client, rendered into settings.hpp.in.
# Backend client: base address (https, no trailing slash), the 32-byte key shared with the
# backend as 64 hex digits (QUORVANE_BACKEND_KEY overrides it at run time), the resolver of
# endpoint discovery (the domain it looks up is the page's) and the operating system's name in
# the user agent.
set(QV_BACKEND_BASE_URL "https://api.quorvane.net" CACHE STRING "Backend base address")
set(QV_BACKEND_KEY_HEX "cbada65551d613c0219f37af00f8e4efe710bc985598da5c4ac63ea23e05548d" CACHE STRING "Backend key, 64 hex digits")
set(QV_DOH_RESOLVER "https://dns.google" CACHE STRING "DNS-over-HTTPS JSON resolver")
set(QV_USER_AGENT_OS "windows" CACHE STRING "Operating system name in the backend user agent")
# System proxy switch: the directory of the Windows tools it runs (reg, rundll32.exe,
# powershell.exe); this build puts its stand-ins there.
set(QV_WINDOWS_TOOLS_DIR "${CMAKE_BINARY_DIR}/windows-tools" CACHE PATH "Directory of the Windows tools")
# Core supervisor: the core's program when none sits beside QuorvaneVPN (empty: only the Windows
# file "zarvex-client-windows.exe" in the resource directory and the working directory) and the
# speed tests' default address, the same connectivity check the core uses.
set(QV_CORE_PROGRAM "${CMAKE_BINARY_DIR}/bin/zarvex-client" CACHE STRING "The proxy core's program file")
set(QV_DEFAULT_TEST_URL "${ZARVEX_CONNECTIVITY_CHECK_URL}" CACHE STRING "Speed tests' default address")
# The product's display name (the window's title) and the version the app reports (get_app_info,
# the backend user agent): one file, which the page's build reads too.
set(_qv_product_file ${PROJECT_SOURCE_DIR}/web/src/product.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qv_product_file})
file(READ ${_qv_product_file} _qv_product)
string(JSON QV_PRODUCT_DISPLAY_NAME GET "${_qv_product}" name)
string(JSON QV_APP_VERSION GET "${_qv_product}" version)
# Commands: the customer-service contacts get_app_info reports.
set(QV_CUSTOMER_SERVICE_URL "https://support.quorvane.net" CACHE STRING "Customer-service address")
set(QV_CUSTOMER_SERVICE_EMAIL "support@quorvane.net" CACHE STRING "Customer-service e-mail")
