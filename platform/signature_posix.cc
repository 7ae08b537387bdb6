// Detached CMS signatures checked with OpenSSL's libcrypto.

#include "platform/signature_posix.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace kalmet::platform {
namespace {

std::string OpenSslText(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return what + ": " + text;
}

// The subject's commonName, or "" when it has none or more than one.
std::string CommonName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0 ||
      X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) {
    return "";
  }
  ASN1_STRING* data =
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return "";
  std::string name(reinterpret_cast<char*>(utf8), length);
  OPENSSL_free(utf8);
  return name;
}

// DER, or any PEM armour ("CMS", "PKCS7") around DER.
CMS_ContentInfo* ParseSignature(const std::string& bytes) {
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &der, bytes.size());
  if (cms != nullptr) return cms;
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    const unsigned char* p = data;
    cms = d2i_CMS_ContentInfo(nullptr, &p, length);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return cms;
}

}  // namespace

bool VerifyDetachedSignature(int content, const std::string& signature,
                             const TrustPolicy& policy, std::string* why) {
  ERR_clear_error();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      ParseSignature(signature), CMS_ContentInfo_free);
  if (!cms) {
    *why = OpenSslText("not a CMS signature");
    return false;
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(
      X509_STORE_new(), X509_STORE_free);
  bool loaded = store && (policy.ca_file.empty()
                              ? X509_STORE_set_default_paths(store.get())
                              : X509_STORE_load_file(store.get(),
                                                     policy.ca_file.c_str()));
  if (!loaded) {
    *why =
        OpenSslText("cannot load the trusted certificates " + policy.ca_file);
    return false;
  }
  // Code-signing certificates need not be fit for e-mail, the default
  // purpose of CMS.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  if (lseek(content, 0, SEEK_SET) != 0) {
    *why = std::string("cannot rewind the installer copy: ") +
           std::strerror(errno);
    return false;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bytes(
      BIO_new_fd(content, BIO_NOCLOSE), BIO_free);
  if (!bytes || CMS_verify(cms.get(), nullptr, store.get(), bytes.get(),
                           nullptr, CMS_BINARY) != 1) {
    *why = OpenSslText("signature not valid");
    return false;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  int count = signers ? sk_X509_num(signers) : 0;
  bool publisher_ok = count > 0;
  for (int i = 0; i < count; ++i) {
    std::string name = CommonName(sk_X509_value(signers, i));
    if (name != policy.publisher) {
      *why = "signed by \"" + name + "\", not by \"" + policy.publisher + "\"";
      publisher_ok = false;
    }
  }
  sk_X509_free(signers);
  if (count == 0) *why = "signature without signer";
  return publisher_ok;
}

}  // namespace kalmet::platform
