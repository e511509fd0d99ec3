// The QUIC module's build tag. The module runs on the core's own C++ objects and code, so only a
// module of the same build fits: the core compares the tag the module exports with its own right
// after opening it and refuses any other (module_transport.hpp).
#pragma once

// Raised when the entry point or the tag's form changes.
#define ZARVEX_QUIC_MODULE_INTERFACE "1"

extern "C" {
// ZARVEX_QUIC_MODULE_INTERFACE "-" and a hash of the core's sources, the settings header, the
// compiler, its flags and the libraries' versions (module_tag.cmake), written into a source
// of its own: rebuilding the same sources keeps the tag and every other object.
__attribute__((visibility("default"))) extern const char zarvex_quic_module_tag[];
}
