/*
 * Builds a P-256 key and a certificate in memory, signs the certificate with that key and writes
 * only the certificate to the PEM file. A server under test takes cert() and key(), its client
 * reads pemPath(). Both pointers stay owned by the object, which must outlive their use. Every
 * field and extension has to be set before X509_sign, because the signature covers them.
 */
#pragma once
// A throw-away self-signed certificate for 127.0.0.1 and localhost, made with
// OpenSSL at run time; the PEM file is what a client under test trusts.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace velkor::test {

class SelfSignedCert {
 public:
  explicit SelfSignedCert(const std::string& pemPath) : pemPath_(pemPath) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    if (!key_ || !cert_) throw std::runtime_error("openssl: out of memory");
    // Versions are stored counting from zero: 2 means v3, the one that may carry extensions.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from an hour ago, so a slightly slow clock still accepts it, until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert_, name);
    X509_set_pubkey(cert_, key_);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are the same certificate, as self-signing needs.
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    addExtension(&ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(&ctx, NID_key_usage, "critical,digitalSignature,keyCertSign");
    // An address is matched against IP entries and a name against DNS ones, so both forms are
    // listed.
    addExtension(&ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("openssl: signing failed");

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so it is copied out before BIO_free.
    writeFile(pemPath_, std::string(data, static_cast<size_t>(len)));
    BIO_free(bio);
  }
  ~SelfSignedCert() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::string& pemPath() const { return pemPath_; }

 private:
  void addExtension(X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) throw std::runtime_error("openssl: bad extension");
    // X509_add_ext appends a copy, so ext is still ours to free.
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }

  std::string pemPath_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace velkor::test
