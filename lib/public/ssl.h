/*
 * The SSL layer's binding to OpenSSL. The system never links OpenSSL: SSL_Init finds
 * libcrypto.so.3 and libssl.so.3 at run time, checks their version and resolves every OpenSSL
 * function the system uses into the pointer table below (<name>Fn). The rest of the system calls
 * OpenSSL through wrappers that carry the OpenSSL function's own name and prototype (declared by
 * the OpenSSL headers included here); a wrapper whose pointer is still empty panics with
 * "SSL wrapper: invoked uninitialized function <name>!". The table of names, and how each name of
 * the older OpenSSL interface maps onto OpenSSL 3, is lib/ssl/BINDING.md.
 */
#pragma once

// Much of the bound interface is deprecated in OpenSSL 3 yet still exported; callers use it
// without a warning at every call.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/aes.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/comp.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/stack.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

/* The library file names and the oldest accepted OpenSSL_version_num. */
#define SSL_LIBCRYPTO_NAME "libcrypto.so.3"
#define SSL_LIBSSL_NAME "libssl.so.3"
constexpr unsigned long SSL_MIN_OPENSSL_VERSION = 0x30000000UL;

/* Bound names, in binding order, each from its own library. */
// clang-format off
#define SSL_CRYPTO_FUNCTIONS(F)                                                                    \
  F(ERR_error_string_n) F(ERR_remove_state) F(RAND_seed) F(DH_free) F(BUF_MEM_free) F(X509_free)   \
  F(RSA_free) F(EVP_PKEY_free) F(OPENSSL_sk_pop_free) F(OPENSSL_init_crypto) F(DSA_free)           \
  F(ERR_clear_error) F(AES_encrypt) F(AES_decrypt) F(AES_ecb_encrypt) F(AES_cbc_encrypt)           \
  F(DES_ecb_encrypt) F(EVP_CIPHER_CTX_new) F(EVP_MD_CTX_new) F(X509_NAME_free) F(OPENSSL_sk_free)  \
  F(X509_STORE_free) F(X509_STORE_CTX_free) F(X509_STORE_CTX_set_verify_cb)                        \
  F(X509_STORE_CTX_set_error) F(X509_CRL_free) F(PKCS7_free) F(EVP_aes_128_ecb)                    \
  F(EVP_aes_192_ecb) F(EVP_aes_256_ecb) F(EVP_aes_192_cbc) F(EVP_aes_256_cbc)                      \
  F(ENGINE_register_all_ciphers) F(ENGINE_register_all_digests) F(BIO_set_flags)                   \
  F(BIO_clear_flags) F(BIO_free_all) F(OPENSSL_sk_zero) F(X509_STORE_CTX_set0_trusted_stack)       \
  F(X509_STORE_CTX_set0_crls) F(CRYPTO_free) F(GENERAL_NAMES_free) F(ENGINE_load_builtin_engines)  \
  F(RAND_add) F(PKCS12_PBE_add) F(PKCS12_free) F(DES_set_odd_parity) F(ERR_peek_error)             \
  F(ERR_error_string) F(ERR_get_error) F(ERR_get_error_line) F(ERR_get_error_line_data)            \
  F(ERR_lib_error_string) F(ERR_func_error_string) F(ERR_reason_error_string) F(COMP_zlib)         \
  F(X509_STORE_set_flags) F(X509_get_ext) F(OPENSSL_sk_new_null) F(OPENSSL_sk_push)                \
  F(X509_get_ext_by_NID) F(X509_NAME_entry_count) F(OBJ_nid2sn) F(X509V3_EXT_d2i)                  \
  F(X509_NAME_ENTRY_get_object) F(OBJ_obj2nid) F(DH_new) F(DH_size) F(OBJ_obj2txt)                 \
  F(DH_generate_parameters) F(RAND_status) F(RAND_load_file) F(RAND_set_rand_method) F(BIO_new)    \
  F(BIO_new_connect) F(BIO_s_mem) F(BIO_write) F(BIO_free) F(BIO_s_file) F(PEM_read_bio_DHparams)  \
  F(X509_STORE_CTX_get_error) F(X509_STORE_CTX_get0_chain) F(PEM_read_bio_X509)                    \
  F(PEM_read_bio_RSA_PUBKEY) F(PEM_read_X509) F(X509_get_issuer_name)                              \
  F(X509_NAME_get_text_by_NID) F(X509_get_subject_name) F(X509_print_fp) F(X509_STORE_add_cert)    \
  F(X509_STORE_add_lookup) F(X509_verify_cert_error_string) F(X509_LOOKUP_ctrl)                    \
  F(X509_NAME_oneline) F(X509_NAME_print_ex) F(i2d_X509_AUX) F(BIO_new_mem_buf) F(BIO_f_md)        \
  F(BIO_f_buffer) F(BIO_new_file) F(BIO_new_socket) F(BIO_new_bio_pair) F(BIO_push) F(BIO_read)    \
  F(BIO_ctrl) F(BIO_ctrl_pending) F(BIO_test_flags) F(RSA_padding_add_PKCS1_OAEP) F(RSA_size)      \
  F(RSA_public_encrypt) F(RSA_private_encrypt) F(RSA_public_decrypt) F(RSA_private_decrypt)        \
  F(RSA_generate_key) F(RSA_sign) F(RSA_verify) F(RSA_set_method) F(RSA_get_default_method)        \
  F(EVP_PKEY_new) F(EVP_PKEY_get_bits) F(i2d_PrivateKey) F(i2d_PublicKey) F(d2i_PrivateKey)        \
  F(d2i_PublicKey) F(d2i_X509) F(EVP_PKEY_assign) F(EVP_PKEY_get_size) F(EVP_PKEY_type)            \
  F(EVP_PKEY_set1_RSA) F(EVP_PKEY_set1_DSA) F(EVP_VerifyFinal) F(PEM_read_bio_RSAPrivateKey)       \
  F(PEM_read_bio_RSAPublicKey) F(PEM_read_bio_DSAPrivateKey) F(PEM_read_bio_PUBKEY)                \
  F(PEM_read_bio_PrivateKey) F(PEM_write_bio_RSAPublicKey) F(PEM_write_bio_PKCS8PrivateKey)        \
  F(PEM_write_bio_PUBKEY) F(EVP_CIPHER_CTX_set_padding) F(EVP_CIPHER_CTX_free) F(EVP_EncryptInit)  \
  F(EVP_EncryptInit_ex) F(EVP_EncryptUpdate) F(EVP_EncryptFinal) F(EVP_EncryptFinal_ex)            \
  F(EVP_DecryptInit) F(EVP_DecryptInit_ex) F(EVP_DecryptUpdate) F(EVP_DecryptFinal)                \
  F(EVP_DecryptFinal_ex) F(EVP_des_cbc) F(EVP_bf_cbc) F(EVP_des_ede3_cbc) F(EVP_aes_128_cbc)       \
  F(OPENSSL_strlcpy) F(X509_STORE_CTX_get_ex_data) F(RSA_get_ex_data) F(RSA_set_ex_data)           \
  F(X509_get_ex_data) F(X509_set_ex_data) F(CRYPTO_get_ex_data) F(CRYPTO_set_ex_data) F(i2d_X509)  \
  F(CRYPTO_get_ex_new_index) F(DSA_sign) F(DSA_verify) F(DSA_generate_key) F(d2i_DSA_PUBKEY)       \
  F(d2i_DSAPrivateKey) F(i2d_DSA_PUBKEY) F(i2d_DSAPrivateKey) F(DSA_generate_parameters)           \
  F(DSA_size) F(DES_set_key) F(EVP_sha1) F(EVP_sha224) F(EVP_sha256) F(EVP_sha384) F(EVP_sha512)   \
  F(EVP_get_digestbyname) F(AES_set_encrypt_key) F(AES_set_decrypt_key) F(RSA_new)                 \
  F(EVP_PKEY_get1_RSA) F(X509_new) F(X509_get_pubkey) F(EVP_MD_CTX_free) F(EVP_DigestUpdate)       \
  F(EVP_DigestInit) F(EVP_DigestFinal) F(EVP_SignFinal) F(BN_bin2bn) F(BN_bn2bin) F(BN_num_bits)   \
  F(EVP_DigestFinal_ex) F(X509_digest) F(X509_NAME_cmp) F(X509_cmp) F(X509_STORE_CTX_new)          \
  F(X509_STORE_CTX_init) F(X509_check_issued) F(X509_verify_cert) F(X509_NAME_add_entry_by_txt)    \
  F(X509_NAME_add_entry) F(X509_NAME_new) F(X509_LOOKUP_hash_dir) F(X509_STORE_new)                \
  F(PKCS7_verify) F(PKCS7_get_signer_info) F(EVP_md5) F(X509_LOOKUP_file) F(ASN1_STRING_print)     \
  F(ASN1_INTEGER_get) F(X509_STORE_add_crl) F(PKCS7_cert_from_signer_info)                         \
  F(PEM_read_bio_X509_CRL) F(CRYPTO_set_mem_functions) F(PEM_read_bio_PKCS7) F(EVP_CipherInit_ex)  \
  F(EVP_CipherUpdate) F(EVP_MD_CTX_md) F(EVP_MD_get_size) F(EVP_CIPHER_get_iv_length)              \
  F(EVP_CIPHER_CTX_get_block_size) F(PEM_read_PrivateKey) F(EVP_PKEY_copy_parameters)              \
  F(MD5_Update) F(MD4_Update) F(X509_get_ext_d2i) F(OPENSSL_sk_num) F(OPENSSL_sk_value)            \
  F(ASN1_STRING_data) F(ASN1_STRING_length) F(X509_NAME_get_index_by_NID) F(X509_NAME_get_entry)   \
  F(X509_NAME_ENTRY_get_data) F(ASN1_STRING_type) F(ASN1_STRING_to_UTF8) F(CRYPTO_malloc)          \
  F(ENGINE_finish) F(ENGINE_free) F(ENGINE_get_first) F(ENGINE_get_next) F(ENGINE_get_id)          \
  F(ENGINE_set_default) F(ENGINE_init) F(ENGINE_load_private_key) F(ENGINE_by_id)                  \
  F(RAND_file_name) F(UI_OpenSSL) F(RAND_bytes) F(d2i_PKCS12_fp) F(PKCS12_parse) F(MD5_Init)       \
  F(MD5_Final) F(MD4_Init) F(MD4_Final) F(PEM_ASN1_read_bio) F(PEM_ASN1_write_bio)                 \
  F(X509_VERIFY_PARAM_set_flags) F(X509V3_add_standard_extensions) F(HMAC) F(OpenSSL_version_num)  \
  F(EVP_CIPHER_CTX_copy) F(EVP_PKEY_is_a) F(EVP_PKEY_CTX_new_from_name)                            \
  F(EVP_PKEY_CTX_new_from_pkey) F(EVP_PKEY_CTX_free) F(EVP_PKEY_keygen_init)                       \
  F(EVP_PKEY_paramgen_init) F(EVP_PKEY_generate) F(EVP_PKEY_CTX_set_rsa_keygen_bits)               \
  F(EVP_PKEY_CTX_set_dsa_paramgen_bits) F(EVP_PKEY_CTX_set_dsa_paramgen_q_bits)                    \
  F(EVP_PKEY_CTX_set_rsa_padding) F(EVP_PKEY_CTX_set_signature_md) F(EVP_PKEY_encrypt_init)        \
  F(EVP_PKEY_encrypt) F(EVP_PKEY_decrypt_init) F(EVP_PKEY_decrypt) F(EVP_PKEY_sign_init)           \
  F(EVP_PKEY_sign) F(EVP_PKEY_verify_init) F(EVP_PKEY_verify) F(i2d_PUBKEY) F(d2i_PUBKEY)          \
  F(PEM_read_bio) F(PEM_write_bio) F(EVP_PKEY_pairwise_check) F(X509_get_version)               \
  F(X509_get_signature_nid) F(X509_STORE_CTX_get_error_depth) F(X509_STORE_CTX_get_current_cert)   \
  F(X509_STORE_set_ex_data) F(X509_STORE_get_ex_data) F(X509_STORE_CTX_get0_store)                 \
  F(X509_STORE_CTX_get0_cert) F(DH_bits)

#define SSL_SSL_FUNCTIONS(F)                                                                       \
  F(OPENSSL_init_ssl) F(SSL_CTX_set_quiet_shutdown) F(SSL_CTX_set_tmp_dh_callback)                 \
  F(SSL_CTX_free) F(SSL_set_connect_state) F(SSL_set_accept_state) F(SSL_free)                     \
  F(SSL_SESSION_free) F(SSL_CTX_set_default_passwd_cb) F(SSL_CTX_set_default_passwd_cb_userdata)   \
  F(SSL_CTX_set_verify) F(SSL_CTX_set_cert_verify_callback) F(SSL_CTX_set_verify_depth)            \
  F(SSL_set_bio) F(SSL_set_verify) F(SSL_CTX_set_client_CA_list) F(SSL_set_tmp_dh_callback)        \
  F(SSL_CTX_set_client_cert_cb) F(SSL_alert_desc_string_long) F(SSL_CTX_get_cert_store)            \
  F(SSL_version) F(SSL_state_string_long) F(SSL_alert_type_string_long)                            \
  F(SSL_load_client_CA_file) F(SSL_get_current_cipher) F(SSL_CIPHER_get_bits)                      \
  F(SSL_CIPHER_get_version) F(SSL_get_fd) F(SSL_get_error) F(SSL_get_verify_result)                \
  F(SSL_get1_peer_certificate) F(SSL_peek) F(SSL_get1_session) F(SSL_set_session) F(TLS_method)    \
  F(TLSv1_server_method) F(TLS_server_method) F(SSL_CTX_new) F(SSL_CTX_ctrl)                       \
  F(SSL_CTX_set_options) F(SSL_CTX_clear_options) F(SSL_set_options)                               \
  F(SSL_CTX_use_certificate_file) F(SSL_CTX_use_PrivateKey_file) F(SSL_CTX_load_verify_locations)  \
  F(SSL_CTX_use_PrivateKey) F(SSL_CTX_use_certificate) F(SSL_CTX_check_private_key) F(SSL_new)     \
  F(SSL_ctrl) F(SSL_set_fd) F(SSL_connect) F(SSL_accept) F(SSL_do_handshake) F(SSL_read)           \
  F(SSL_write) F(SSL_shutdown) F(SSL_pending) F(SSL_want) F(SSL_clear)                             \
  F(SSL_use_certificate_ASN1) F(SSL_CTX_use_certificate_ASN1) F(SSL_set_cipher_list)               \
  F(SSL_CTX_set_cipher_list) F(SSL_CIPHER_get_name) F(BIO_new_ssl_connect) F(BIO_f_ssl)            \
  F(TLSv1_method) F(SSL_get_ex_data) F(SSL_set_ex_data) F(SSL_CTX_get_ex_data)                     \
  F(SSL_CTX_set_ex_data) F(SSL_CTX_callback_ctrl) F(SSL_get_shutdown) F(TLS_client_method)         \
  F(TLSv1_client_method) F(SSL_get_certificate) F(SSL_get_privatekey)                              \
  F(SSL_add_dir_cert_subjects_to_stack) F(SSL_COMP_add_compression_method)                         \
  F(SSL_CTX_use_certificate_chain_file) F(SSL_CTX_set_default_verify_paths)                        \
  F(SSL_CTX_set_session_id_context) F(SSL_get_ex_data_X509_STORE_CTX_idx)                          \
  F(SSL_COMP_get_compression_methods)
// clang-format on

/* The pointer table: empty until SSL_Init binds it; SSL_Exit keeps the pointers. Many of the
 * bound functions are deprecated in OpenSSL 3 but still exported. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define SSL_DECLARE_FUNCTION_POINTER(name) extern decltype(&::name) name##Fn;
SSL_CRYPTO_FUNCTIONS(SSL_DECLARE_FUNCTION_POINTER)
SSL_SSL_FUNCTIONS(SSL_DECLARE_FUNCTION_POINTER)
#undef SSL_DECLARE_FUNCTION_POINTER
#pragma GCC diagnostic pop

/* These two wrappers carry a prefix so that a link may redirect the plain names to them. */
extern "C" int __wrap_i2d_DSA_PUBKEY(const DSA *dsa, unsigned char **out);
extern "C" DSA *__wrap_d2i_DSA_PUBKEY(DSA **dsa, const unsigned char **in, long length);

/* Returns a new directory string for the libraries, given the default library directory. */
typedef char *(*SSLLibDirCallback)(const char *libDir, void *callbackData);

/* Loads, checks, binds and initialises OpenSSL once per process; later calls return at once. A
 * NULL callback and libDir select "/usr/lib/ostrel". Never fails: a library that cannot be found
 * or a name that cannot be bound ends the process through Panic. */
void SSL_Init(SSLLibDirCallback getLibDir, const char *libDir, void *callbackData);
/* Asks for SSL_Init with these arguments, run when first needed: by the first bound call, the
 * first SSL_DefaultContext, or an SSL_Init without a directory of its own. Loading and
 * initialising OpenSSL costs a start-up that never uses it tens of milliseconds. Later requests,
 * and requests after SSL_Init, change nothing. */
void SSL_InitOnDemand(SSLLibDirCallback getLibDir, const char *libDir, void *callbackData);
/* Undoes SSL_Init (the default context, the module's own state and "sslStateLock"); the
 * libraries stay loaded and the pointer table keeps its pointers. Must not race other SSL calls. */
void SSL_Exit(void);
/* Takes (true) or releases (false) the recursive "sslStateLock". */
void SSLStateLock(bool take);
bool SSLStateLockIsHeld(void);
/* The process-wide default context (running a pending SSL_InitOnDemand); NULL before SSL_Init. */
SSL_CTX *SSL_DefaultContext(void);
/* Run before every socket operation. OpenSSL 3 takes no locking callback, so there is nothing to
 * be overwritten: kept as the socket layer's hook, it checks nothing. */
void SSLCheckLockingCallback(void);

/* Certificate verification policy: an explicit setting (0 unset, 1 on, -1 off) over a default
 * (1 at start). Enabled when the explicit setting is 1, or unset while the default is 1. */
void SSL_SetVerifyCertificates(int32_t setting);
int32_t SSL_GetVerifyCertificates(void);
void SSL_SetVerifyCertificatesDefault(int32_t setting);
int32_t SSL_GetVerifyCertificatesDefault(void);
bool SSL_VerifyCertificatesEnabled(void);

/* ---- Sockets: every network connection reads and writes through one of these ---- */

/* A connected descriptor, plain or upgraded in place to TLS. The caller owns it and frees it only
 * with SSL_Close. */
struct SSLSocket;

/* What a client handshake is checked against, and what the check found. The caller owns it; it is
 * consulted only during SSL_ConnectWithContext. */
constexpr size_t SSL_HOSTNAME_SIZE = 512;
constexpr size_t SSL_THUMBPRINT_SIZE = 61;  // 59 characters for SHA-1 and the terminator
constexpr size_t SSL_VERIFY_MESSAGE_SIZE = 512;

enum SSLVerifyResult : int32_t {
  SSL_VERIFY_RESULT_REFUSED = 1,     // refused, or not judged
  SSL_VERIFY_RESULT_DISABLED = 2,    // accepted because verification is turned off
  SSL_VERIFY_RESULT_TRUST_MODE = 3,  // accepted because the caller asked to trust anything
  SSL_VERIFY_RESULT_THUMBPRINT = 4,  // accepted because its thumbprint was expected
  SSL_VERIFY_RESULT_VERIFIED = 5,    // chain valid and host name matches
};

struct SSLVerifyParam {
  char hostName[SSL_HOSTNAME_SIZE];              // in: empty skips the host-name check
  char expectedThumbprint[SSL_THUMBPRINT_SIZE];  // in: a thumbprint the caller trusts, or empty
  int32_t trustMode;                             // in: 1 accepts a certificate failing checks
  char computedThumbprint[SSL_THUMBPRINT_SIZE];  // out: the leaf's thumbprint
  bool trusted;                                  // out: the chain was valid
  int32_t result;                                // out: SSLVerifyResult
  bool selfSigned;                               // out: the leaf's subject equals its issuer
  char message[SSL_VERIFY_MESSAGE_SIZE];         // out: the problems, readable
  uint64_t problems;                             // out: SSL_CERT_PROBLEM_* bits
  uint32_t state;                                // internal, between certificates of a chain
};

/* Problem flag bits (numbers of bits in SSLVerifyParam::problems). */
enum SSLCertProblemBit {
  SSL_CERT_PROBLEM_SELF_SIGNED = 0,
  SSL_CERT_PROBLEM_HOST_MISMATCH = 1,
  SSL_CERT_PROBLEM_CRL_TIME = 2,
  SSL_CERT_PROBLEM_SIGNATURE_DECODE = 5,
  SSL_CERT_PROBLEM_ISSUER_UNKNOWN = 7,
  SSL_CERT_PROBLEM_CRL_MISSING = 8,
  SSL_CERT_PROBLEM_CRITICAL_EXTENSION = 21,
  SSL_CERT_PROBLEM_TIME = 22,
  SSL_CERT_PROBLEM_REVOKED = 24,
  SSL_CERT_PROBLEM_SIGNATURE = 25,
  SSL_CERT_PROBLEM_MALFORMED = 26,
  SSL_CERT_PROBLEM_PATH_LENGTH = 29,
  SSL_CERT_PROBLEM_UNTRUSTED = 30,
  SSL_CERT_PROBLEM_INTERNAL = 35,
  SSL_CERT_PROBLEM_WEAK_KEY = 36,
  SSL_CERT_PROBLEM_WEAK_DIGEST = 37,
  SSL_CERT_PROBLEM_NOT_V3 = 38,
  SSL_CERT_PROBLEM_OTHER = 63,
};
constexpr uint64_t SSLCertProblem(SSLCertProblemBit bit) {
  return uint64_t{1} << bit;
}

/* A new plain socket over fd; closeFd makes SSL_Close close the descriptor. */
SSLSocket *SSL_New(int fd, bool closeFd);
int SSL_GetFd(SSLSocket *socket);
void SSL_SetCloseOnShutdown(SSLSocket *socket);
/* Client handshake. The certificate is always judged (see SSLVerifyParam); without a record it
 * is judged against no host name, so it passes only when verification is turned off. A failed
 * handshake marks the socket lost. */
bool SSL_ConnectWithContext(SSLSocket *socket, SSL_CTX *context, SSLVerifyParam *verifyParam);
bool SSL_ConnectAndVerify(SSLSocket *socket, SSLVerifyParam *verifyParam);
/* SSL_ConnectAndVerify without a record, after a warning. */
bool SSL_Connect(SSLSocket *socket);
/* How long a handshake may wait for its peer (120 s unless changed). */
void SSL_SetHandshakeTimeLimit(uint32_t seconds);
/* Starts a server handshake; the first reads and writes complete it, or SSL_CompleteAccept. */
bool SSL_AcceptWithContext(SSLSocket *socket, SSL_CTX *context);
bool SSL_Accept(SSLSocket *socket);
bool SSL_CompleteAccept(SSLSocket *socket);
/* Bytes read (what is there, up to size), 0 at the end of the stream, -1 on failure: errno EAGAIN
 * when TLS wants a retry, 1 on a lost socket. */
ssize_t SSL_Read(SSLSocket *socket, void *buffer, size_t size);
ssize_t SSL_Write(SSLSocket *socket, const void *buffer, size_t size, bool logFailures);
ssize_t SSL_WriteQuiet(SSLSocket *socket, const void *buffer, size_t size);
/* Decrypted bytes waiting inside TLS: a read returns them without waiting. 0 when plain. */
int SSL_Pending(SSLSocket *socket);
/* Locked variants for a shared socket: never block on the lock (0 when it is held elsewhere), and
 * while one direction waits for a TLS retry the other returns 0 without any I/O. Bytes
 * transferred, 0 (retry later) or -1 (errno 1, the socket is lost). */
ssize_t SSL_SafeRead(SSLSocket *socket, void *buffer, size_t size);
ssize_t SSL_SafeWrite(SSLSocket *socket, const void *buffer, size_t size);
/* A read from a plain Unix socket that also takes a descriptor the peer passed (or -1). */
ssize_t SSL_RecvDataAndFd(SSLSocket *socket, void *buffer, size_t size, int *fd);
int SSL_Want(SSLSocket *socket);
bool SSL_WantRead(SSLSocket *socket);
bool SSL_WantWrite(SSLSocket *socket);
long SSL_SetMode(SSLSocket *socket, long mode);
/* TLS reads take what the socket holds, not one record header and body at a time. Only for a
 * reader that tries SSL_Read before it waits: bytes read ahead are not "pending" to poll. */
void SSL_SetReadAhead(SSLSocket *socket);
/* Frees the socket; close(2)'s result when it owns the descriptor, else 0. */
int SSL_Close(SSLSocket *socket);

/* ---- Certificate checks ---- */

/* The SHA-1 thumbprint as upper-case hex bytes joined by ":"; false when it cannot be made. */
bool SSL_GetCertThumbprint(X509 *certificate, char *buffer, size_t size);
/* The thumbprint of the certificate configured in a context. */
bool SSL_GetContextThumbprint(SSL_CTX *context, char *buffer, size_t size);

/* A certificate exported for a caller. */
struct SSLCertRecord {
  int32_t derLength;
  uint8_t *der;
  char thumbprint[SSL_THUMBPRINT_SIZE];
};
SSLCertRecord *SSL_GetDERCert(X509 *certificate);
SSLCertRecord *SSL_CopyCertRecord(const SSLCertRecord *record);
void SSL_FreeCertRecord(SSLCertRecord *record);

X509 *SSL_GetChainLeaf(X509_STORE_CTX *storeContext);
X509 *SSL_GetChainTop(X509_STORE_CTX *storeContext);
/* The verify callback that client handshakes install, and its judgement of one certificate. */
int SSL_VerifyCallback(int preverifyOk, X509_STORE_CTX *storeContext);
bool SSL_VerifyCbHelper(X509_STORE_CTX *storeContext, SSLVerifyParam *verifyParam);
/* A certificate name against a host name: letters (without case), digits, "-" and "." only; a
 * leading "*." stands for the host's first label. */
bool SSLMatchHostName(const char *pattern, const char *host);
/* An IP address entry in text: dotted for IPv4, eight full groups for IPv6 (never shortened);
 * empty for any other length. */
std::string SSLAddressText(const unsigned char *bytes, int length);
/* The subject's common name against a host name, as SSLMatchHostName. */
bool SSL_MatchX509SubjectName(X509 *certificate, const char *hostName);
/* The problem flags of one certificate (0 when verification is off or its thumbprint is the
 * expected one). */
uint64_t SSL_GetCertErrors(X509_STORE_CTX *storeContext, X509 *certificate, const char *hostName,
                           const char *expectedThumbprint);
/* After a handshake: the verify result and the peer's common name against hostName. */
bool SSL_CheckPeerCert(SSLSocket *socket, const char *hostName, bool allowSelfSigned);
/* A caller-decided check of the peers of a context: the callback is asked once, at the first
 * peer certificate that needs it, and its answer stands for the context from then on. */
typedef bool (*SSLVerifyCb)(X509_STORE_CTX *storeContext, X509 *certificate, void *data);
void SSL_SetVerifyCb(SSL_CTX *context, SSLVerifyCb callback, void *data);
int SSL_ValidateCertCb(int preverifyOk, X509_STORE_CTX *storeContext);

/* ---- Contexts, the server certificate and Diffie-Hellman parameters ---- */

/* Replace the names given (NULL keeps one). Read as root, these files must be owned by root and
 * not writable by others. */
void SSL_SetCertKeyFiles(const char *certificateFile, const char *privateKeyFile);
/* New copies (free with free()) of the current names. */
void SSL_GetCertKeyFiles(char **certificateFile, char **privateKeyFile);
void SSL_SetDHParamFiles(const char *dh512File, const char *dh1024File);
void SSL_SetRequireServerCert(bool require);
void SSL_SetCompression(bool enabled);
/* Loads the server certificate and key into a context; SSLEnsureServerCert does it once for the
 * default context. */
bool SSLLoadServerCert(SSL_CTX *context);
bool SSLEnsureServerCert(void);
/* PEM texts: the first is the default context's certificate, the others its extra chain. */
void SSL_LoadCertChain(const char *const *pemTexts, int count);
/* Certificate-authority locations of a context (NULL: the default context). */
bool SSL_LoadVerifyLocations(SSL_CTX *context, const char *caFile, const char *caDir);
int SSL_SetCipherList(const char *list);
int SSL_GetExIndex(void);
/* Installs on one connection the DH callback that falls back on built-in parameters. */
void SSL_SetTmpDHCallback(SSL *ssl);
/* The default context's DH callback: parameters from the two files (each read once), or none. */
DH *SSLGetTmpDH(SSL *ssl, int isExport, int keyLength);
DH *SSLGetTmpDHWithDefaults(SSL *ssl, int isExport, int keyLength);
