# System proxy switch: the per-user Windows proxy settings through the registry tool and the
# WinINet refresh, with the macOS path's command lines and output readers.
add_library(qv_proxy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/proxy_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_proxy_tools.cpp
)
target_include_directories(qv_proxy PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qv_proxy PUBLIC qv_platform_process nlohmann_json::nlohmann_json)

qv_unit_test(qv_system_proxy_tools_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_proxy_tools_test.cpp
  LIBS qv_proxy
)
# Runs the switch against the stand-in tools on a registry file of its own.
qv_unit_test(qv_proxy_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_manager_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/proxy_manager_macos_test.cpp
  LIBS qv_proxy qv_platform_registry
  LABEL integration
)
add_dependencies(qv_proxy_manager_test qv_windows_tools)
