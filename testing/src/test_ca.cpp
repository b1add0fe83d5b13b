/*
 * Makes throwaway P-256 keys and X.509 certificates for TLS tests. A TestCa creates a self-signed
 * root and keeps it as PEM text; each issue call parses that text again, makes a new key and has
 * make_cert sign a server certificate with the root's key. self_signed_server takes the same path
 * with the certificate as its own issuer, so no root vouches for it. OpenSSL objects stay inside
 * the functions, and callers receive only PEM pairs.
 */
#include "sl_testing/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>

namespace sl_testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The memory BIO reads the string in place, so pem must outlive it. Text that does not parse gives
// a null key.
Key read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  return key;
}

Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  return cert;
}

// Takes ownership of bio. The data pointer refers to the BIO's own buffer, so the bytes are copied
// before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_text(bio);
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies the certificates
// that values such as "hash" and "keyid" are computed from, so subject and issuer must already
// hold their keys. X509_add_ext stores a copy, hence the free afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  EXPECT_NE(ext, nullptr) << "bad extension " << value;
  if (!ext) return;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_key` named `common_name`, signed by
// `issuer_key` under `issuer` (itself when null).
Cert make_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, const char* alt_names = "IP:127.0.0.1,DNS:localhost") {
  // Shared by all callers and atomic, so certificates made in one process get distinct serial
  // numbers even when tests use threads.
  static std::atomic<long> serial{1};
  Cert cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starts an hour in the past, which tolerates small clock differences, and ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // Must follow the subject entry: a self-signed certificate copies its own name here, which would
  // still be empty earlier.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Comes after the public key it hashes and before the authority key identifier, which copies
  // this value from the signer. For a self-signed server the signer is this same certificate.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions above.
  EXPECT_GT(X509_sign(cert.get(), issuer_key, EVP_sha256()), 0);
  return cert;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  Key key = new_key();
  Cert cert = make_cert(key.get(), name.c_str(), nullptr, key.get(), true);
  ca_ = TlsIdentity{pem_of(cert.get()), pem_of(key.get())};
}

TlsIdentity TestCa::issue_server() const {
  Key ca_key = read_key(ca_.key_pem);
  Cert ca_cert = read_cert(ca_.cert_pem);
  Key key = new_key();
  Cert cert = make_cert(key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false);
  return TlsIdentity{pem_of(cert.get()), pem_of(key.get())};
}

TlsIdentity TestCa::issue_for(const std::string& subject_alt_names) const {
  Key ca_key = read_key(ca_.key_pem);
  Cert ca_cert = read_cert(ca_.cert_pem);
  Key key = new_key();
  Cert cert = make_cert(key.get(), "sl test server", ca_cert.get(), ca_key.get(), false,
                        subject_alt_names.c_str());
  return TlsIdentity{pem_of(cert.get()), pem_of(key.get())};
}

TlsIdentity self_signed_server() {
  Key key = new_key();
  Cert cert = make_cert(key.get(), "127.0.0.1", nullptr, key.get(), false);
  return TlsIdentity{pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace sl_testing
