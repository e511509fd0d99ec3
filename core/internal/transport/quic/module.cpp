// The entry point of the QUIC module (core/internal/transport/module_transport.hpp). The core
// reaches it only after the module's build tag (module_tag.hpp, linked in) matched its own.
#include "core/internal/transport/quic/quic_transport.hpp"

extern "C" __attribute__((visibility("default"))) void zarvex_quic_transport(
    const char* path, zarvex::transport::TransportPtr* out) {
  *out = zarvex::transport::quic::make_quic_transport(path);
}
