// Detached CMS signatures checked with OpenSSL's libcrypto.

#include "platform/signature_posix.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace kalmet::platform {
namespace {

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

// Accepts a certificate whose issuer has no CRL at hand: with CRLs loaded,
// every certificate of the chain is checked against its issuer's CRL when
// there is one. Every other failure stays a failure.
int AcceptMissingCrl(int ok, X509_STORE_CTX* context) {
  if (!ok &&
      X509_STORE_CTX_get_error(context) == X509_V_ERR_UNABLE_TO_GET_CRL) {
    return 1;
  }
  return ok;
}

// Adds every CRL of the PEM file `path` to `store`; false with `why` when
// the file cannot be read or holds no CRL, or a CRL in it is damaged.
bool LoadCrlFile(X509_STORE* store, const std::string& path, std::string* why) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(
      BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!file) {
    *why = OpenSslText("cannot read the CRL file " + path);
    return false;
  }
  int count = 0;
  for (;;) {
    X509_CRL* crl =
        PEM_read_bio_X509_CRL(file.get(), nullptr, nullptr, nullptr);
    if (crl == nullptr) {
      unsigned long error = ERR_peek_last_error();
      if (count > 0 && ERR_GET_LIB(error) == ERR_LIB_PEM &&
          ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
      }
      *why = count == 0 ? "the CRL file " + path + " holds no CRL"
                        : OpenSslText("a CRL in " + path + " is damaged");
      ERR_clear_error();
      return false;
    }
    int added = X509_STORE_add_crl(store, crl);
    X509_CRL_free(crl);
    if (added != 1) {
      *why = OpenSslText("cannot use the CRLs of " + path);
      return false;
    }
    ++count;
  }
}

int CrlCount(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  int crls = 0;
  for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_CRL) {
      ++crls;
    }
  }
  return crls;
}

// Whether `certificate` is meant for signing code: an extended key usage
// extension that names codeSigning (anyExtendedKeyUsage alone does not
// count), no CA, and digitalSignature when it limits its key usage.
bool FitForCodeSigning(X509* certificate, std::string* why) {
  int critical = 0;
  EXTENDED_KEY_USAGE* usage = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr));
  bool code_signing = false;
  for (int i = 0; usage != nullptr && i < sk_ASN1_OBJECT_num(usage); ++i) {
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i)) == NID_code_sign) {
      code_signing = true;
    }
  }
  sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free);
  ERR_clear_error();
  if (!code_signing) {
    *why =
        "the signer's certificate is not for code signing (no extended key "
        "usage codeSigning)";
    return false;
  }
  if (X509_check_ca(certificate) != 0) {
    *why = "the signer's certificate is a CA certificate";
    return false;
  }
  if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) == 0) {
    *why =
        "the signer's certificate does not allow digital signatures (key "
        "usage without digitalSignature)";
    return false;
  }
  return true;
}

// Whether `signer` chains to a trusted root of `store`, through the
// signature's other certificates, and is revoked by none of the CRLs loaded
// (only those: CRLs carried by the signature itself are not used, so an
// older CRL sent along cannot hide a newer one).
bool SignerTrusted(X509_STORE* store, X509* signer, STACK_OF(X509) * untrusted,
                   bool check_crls, std::string* why) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(
      X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!context ||
      X509_STORE_CTX_init(context.get(), store, signer, untrusted) != 1) {
    *why = OpenSslText("cannot check the signer's certificate");
    return false;
  }
  // Code-signing certificates need not be fit for e-mail; their purpose is
  // checked by FitForCodeSigning.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  if (check_crls) {
    X509_STORE_CTX_set_flags(context.get(),
                             X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_verify_cb(context.get(), AcceptMissingCrl);
  }
  if (X509_verify_cert(context.get()) == 1) return true;
  int error = X509_STORE_CTX_get_error(context.get());
  *why = std::string(
             "signature not valid: the signer's certificate is not "
             "trusted (") +
         X509_verify_cert_error_string(error) + ")";
  ERR_clear_error();
  return false;
}

}  // namespace

std::string OpenSslText(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return what + ": " + text;
}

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
  // The CA file may hold CRLs besides certificates; both are loaded.
  bool loaded = store && (policy.ca_file.empty()
                              ? X509_STORE_set_default_paths(store.get())
                              : X509_STORE_load_file(store.get(),
                                                     policy.ca_file.c_str()));
  if (!loaded) {
    *why =
        OpenSslText("cannot load the trusted certificates " + policy.ca_file);
    return false;
  }
  if (!policy.crl_file.empty() &&
      !LoadCrlFile(store.get(), policy.crl_file, why)) {
    return false;
  }
  const bool check_crls = CrlCount(store.get()) > 0;
  if (lseek(content, 0, SEEK_SET) != 0) {
    *why = std::string("cannot rewind the installer copy: ") +
           std::strerror(errno);
    return false;
  }
  // The signature over the bytes first; the signers' certificates are
  // checked below, against the loaded CRLs only.
  std::unique_ptr<BIO, decltype(&BIO_free)> bytes(
      BIO_new_fd(content, BIO_NOCLOSE), BIO_free);
  if (!bytes || CMS_verify(cms.get(), nullptr, nullptr, bytes.get(), nullptr,
                           CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    *why = OpenSslText("signature not valid");
    return false;
  }
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> signers(
      CMS_get0_signers(cms.get()), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> carried(
      CMS_get1_certs(cms.get()),
      [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  int count = signers ? sk_X509_num(signers.get()) : 0;
  if (count == 0) {
    *why = "signature without signer";
    return false;
  }
  for (int i = 0; i < count; ++i) {
    X509* signer = sk_X509_value(signers.get(), i);
    if (!SignerTrusted(store.get(), signer, carried.get(), check_crls, why) ||
        !FitForCodeSigning(signer, why)) {
      return false;
    }
    std::string name = CommonName(signer);
    if (name != policy.publisher) {
      *why = "signed by \"" + name + "\", not by \"" + policy.publisher + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace kalmet::platform
