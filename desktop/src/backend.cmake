# The backend client: the encrypted body codec, the JSON-RPC and encrypted HTTP clients,
# endpoint discovery and the clipboard channel check.

add_library(qv_backend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sealed_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jsonrpc_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypted_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery_answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_detection.cpp
)
target_include_directories(qv_backend PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qv_backend PUBLIC qv_records qv_platform_clipboard CURL::libcurl
                                        OpenSSL::Crypto fmt::fmt Threads::Threads)

qv_unit_test(qv_backend_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sealed_body_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/backend_http_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/discovery_answer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/channel_detection_test.cpp
  LIBS qv_backend
)
