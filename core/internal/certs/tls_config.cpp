#include "core/internal/certs/tls_config.hpp"

#include <gnutls/x509.h>

#include "core/settings.hpp"

namespace zarvex::certs {

namespace {

// The first PEM block of any type, decoded; as with Go's pem.Decode, a block of another
// type is found here and refused by the certificate parser.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
};

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

}  // namespace

PinnedCertificate builtin_pinned_certificate() {
  return {std::string(settings::kQuicPinnedCertificate), std::string(settings::kQuicServerName)};
}

TlsClientConfig::~TlsClientConfig() { gnutls_certificate_free_credentials(credentials_); }

Result<void> TlsClientConfig::apply(gnutls_session_t session) const {
  int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
  if (rv == 0)
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name_.data(),
                                server_name_.size());
  if (rv != 0) return fail(gnutls_text(rv));
  // Chain and host name are checked during the handshake, which fails on a mismatch.
  gnutls_session_set_verify_cert(session, server_name_.c_str(), 0);
  return {};
}

Result<TlsClientConfigPtr> make_tls_client_config(const PinnedCertificate& pinned) {
  auto begin = pinned.pem.find("-----BEGIN ");
  if (begin == std::string::npos) return fail("failed to decode server certificate");
  const std::string block = pinned.pem.substr(begin);
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(block.data())),
                     static_cast<unsigned>(block.size())};
  Datum der;
  if (gnutls_pem_base64_decode2(nullptr, &pem, &der.d) < 0)
    return fail("failed to decode server certificate");

  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) rv = gnutls_x509_crt_import(crt, &der.d, GNUTLS_X509_FMT_DER);
  if (rv != 0) {
    if (crt) gnutls_x509_crt_deinit(crt);
    return fail(Error(gnutls_text(rv), ErrorKind::invalid).wrap("failed to parse server certificate"));
  }

  gnutls_certificate_credentials_t creds = nullptr;
  rv = gnutls_certificate_allocate_credentials(&creds);
  if (rv == 0) {
    // The pool holds this one certificate and nothing else: no system roots.
    rv = gnutls_certificate_set_x509_trust(creds, &crt, 1);
    rv = rv == 1 ? 0 : (rv < 0 ? rv : GNUTLS_E_INTERNAL_ERROR);
  }
  gnutls_x509_crt_deinit(crt);
  if (rv != 0) {
    if (creds) gnutls_certificate_free_credentials(creds);
    return fail(gnutls_text(rv));
  }
  return std::make_shared<const TlsClientConfig>(creds, pinned.server_name);
}

Result<TlsClientConfigPtr> zarvex_client_tls_config() {
  return make_tls_client_config(builtin_pinned_certificate());
}

}  // namespace zarvex::certs
