# The pinned QUIC certificate and the server name it carries, fixed at build time.
# A release build passes its own: -DZARVEX_QUIC_CERT_FILE=node.pem -DZARVEX_QUIC_SERVER_NAME=...
# Without a file, configure makes a development pair in the build tree once, so that the test
# node can present the certificate this build trusts (its key: ZARVEX_QUIC_KEY_FILE).
set(ZARVEX_QUIC_SERVER_NAME "node.quorvane.internal" CACHE STRING
    "QUIC server name: the pinned certificate's subject and subject alternative name")
set(ZARVEX_QUIC_CERT_FILE "" CACHE FILEPATH
    "PEM file with the one pinned QUIC server certificate (empty: a generated development one)")

if(ZARVEX_QUIC_CERT_FILE STREQUAL "")
  set(_zx_quic_dir ${CMAKE_BINARY_DIR}/generated/quic)
  set(_zx_quic_cert ${_zx_quic_dir}/${ZARVEX_QUIC_SERVER_NAME}.pem)
  set(_zx_quic_key ${_zx_quic_dir}/${ZARVEX_QUIC_SERVER_NAME}.key)
  if(NOT EXISTS ${_zx_quic_cert} OR NOT EXISTS ${_zx_quic_key})
    find_program(ZX_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY ${_zx_quic_dir})
    execute_process(
      COMMAND ${ZX_OPENSSL} req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes
              -keyout ${_zx_quic_key} -out ${_zx_quic_cert}
              -subj /CN=${ZARVEX_QUIC_SERVER_NAME}
              -addext subjectAltName=DNS:${ZARVEX_QUIC_SERVER_NAME}
      RESULT_VARIABLE _zx_rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _zx_rc EQUAL 0)
      message(FATAL_ERROR "could not generate the development QUIC certificate")
    endif()
  endif()
  set(_zx_quic_cert_file ${_zx_quic_cert})
  set(ZARVEX_QUIC_KEY_FILE ${_zx_quic_key} CACHE INTERNAL "key of the generated QUIC certificate")
else()
  set(_zx_quic_cert_file ${ZARVEX_QUIC_CERT_FILE})
  set(ZARVEX_QUIC_KEY_FILE "" CACHE INTERNAL "key of the generated QUIC certificate")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zx_quic_cert_file})
file(READ ${_zx_quic_cert_file} ZARVEX_QUIC_CERT_PEM)
string(STRIP "${ZARVEX_QUIC_CERT_PEM}" ZARVEX_QUIC_CERT_PEM)
if(ZARVEX_QUIC_CERT_PEM MATCHES "\\)PEM\"")
  message(FATAL_ERROR "${_zx_quic_cert_file}: not a PEM certificate")
endif()
set(ZARVEX_QUIC_CERT_PATH ${_zx_quic_cert_file} CACHE INTERNAL "the pinned QUIC certificate file")
