// The cryptography of secured OPC UA connections: see ua/secure_channel/crypto.h.
#include "ua/secure_channel/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace ostrand::ua::crypto {

namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(X509* x) const { X509_free(x); }
};
template <class T> using Owned = std::unique_ptr<T, CtxFree>;

bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// One OAEP operation on a block; `encrypt` picks the direction.
bool oaep_block(EVP_PKEY* key, bool encrypt, OaepHash h, View in, Bytes& out) {
    const EVP_MD* md = h == OaepHash::Sha1 ? EVP_sha1() : EVP_sha256();
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return false;
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0)
        return false;
    size_t length = 0;
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (run(ctx.get(), nullptr, &length, in.data(), in.size()) <= 0) return false;
    const size_t at = out.size();
    out.resize(at + length);
    if (run(ctx.get(), out.data() + at, &length, in.data(), in.size()) <= 0) {
        out.resize(at);
        return false;
    }
    out.resize(at + length);
    return true;
}

// PSS takes a salt as long as the hash, and MGF1 with the same hash.
bool set_signing(EVP_PKEY_CTX* ctx, RsaSigning how) {
    if (how == RsaSigning::Pkcs1) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// A pass phrase callback that has none: OpenSSL's default would prompt on
// the terminal of a service.
int no_pass_phrase(char*, int, int, void*) { return -1; }

} // namespace

// Nonces and keys come from the kernel's random source, which OpenSSL's own
// generator is seeded from; a None session then never starts OpenSSL up.
bool random_bytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Bytes random_bytes(size_t length) {
    Bytes b(length);
    if (!random_bytes(std::span(b))) b.clear();
    return b;
}

Bytes sha1(View data) {
    Bytes digest(20);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr) != 1) return {};
    return digest;
}

View leaf_certificate(View chain) {
    if (!fits_int(chain.size())) return {};
    const unsigned char* p = chain.data();
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(chain.size())));
    if (!cert) return {};
    return chain.first(static_cast<size_t>(p - chain.data()));
}

Bytes hmac_sha256(View key, View data) {
    Bytes mac(32);
    unsigned int n = 0;
    if (!fits_int(key.size()) ||
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &n) ==
            nullptr)
        return {};
    return mac;
}

Bytes p_sha256(View secret, View seed, size_t length) {
    // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed).
    Bytes out;
    out.reserve(length + 32);
    Bytes a(seed.begin(), seed.end());
    while (out.size() < length) {
        a = hmac_sha256(secret, a);
        if (a.empty()) return {};
        Bytes block = a;
        block.insert(block.end(), seed.begin(), seed.end());
        Bytes chunk = hmac_sha256(secret, block);
        OPENSSL_cleanse(block.data(), block.size());
        if (chunk.empty()) return {};
        out.insert(out.end(), chunk.begin(), chunk.end());
        OPENSSL_cleanse(chunk.data(), chunk.size());
    }
    // The last A(i) and what is cut off are key material too.
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(out.data() + length, out.size() - length);
    out.resize(length);
    return out;
}

bool aes_cbc(bool encrypt, View key, View iv, View in, Bytes& out) {
    if ((key.size() != 16 && key.size() != 32) || iv.size() != 16 || in.size() % 16 != 0 || !fits_int(in.size()))
        return false;
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    const size_t at = out.size();
    out.resize(at + in.size() + 16);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data() + at, &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + at + n, &tail) != 1) {
        out.resize(at);
        return false;
    }
    out.resize(at + static_cast<size_t>(n + tail));
    return true;
}

RsaKey::RsaKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

RsaKey RsaKey::generate(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    return key ? RsaKey(key) : RsaKey();
}

RsaKey RsaKey::from_private_pem(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio || !fits_int(pem.size())) return {};
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return {};
    }
    return RsaKey(key);
}

bool RsaKey::is_encrypted_pem(const std::string& pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

RsaKey RsaKey::from_certificate(View der) {
    if (!fits_int(der.size())) return {};
    const unsigned char* p = der.data();
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return {};
    EVP_PKEY* key = X509_get_pubkey(cert.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return {};
    }
    return RsaKey(key);
}

std::string RsaKey::private_pem() const {
    if (!key_) return {};
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

size_t RsaKey::size() const {
    return key_ ? static_cast<size_t>(EVP_PKEY_get_size(key_.get())) : 0;
}

Bytes RsaKey::sign(View data, RsaSigning how) const {
    if (!key_) return {};
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t length = 0;
    EVP_PKEY_CTX* pctx = nullptr; // owned by ctx
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1 ||
        !set_signing(pctx, how) ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
        return {};
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) return {};
    signature.resize(length);
    return signature;
}

bool RsaKey::verify(View data, View signature, RsaSigning how) const {
    if (!key_) return false;
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr; // owned by ctx
    return ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) == 1 &&
           set_signing(pctx, how) &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

bool RsaKey::encrypt(View plain, Bytes& out, OaepHash h) const {
    const size_t block = plain_block(h);
    if (block == 0) return false;
    const size_t at = out.size();
    for (size_t i = 0; i < plain.size(); i += block) {
        if (!oaep_block(key_.get(), true, h, plain.subspan(i, std::min(block, plain.size() - i)), out)) {
            out.resize(at);
            return false;
        }
    }
    return true;
}

bool RsaKey::decrypt(View cipher, Bytes& out, OaepHash h) const {
    const size_t block = size();
    if (block == 0 || cipher.size() % block != 0) return false;
    const size_t at = out.size();
    for (size_t i = 0; i < cipher.size(); i += block) {
        if (!oaep_block(key_.get(), false, h, cipher.subspan(i, block), out)) {
            out.resize(at);
            return false;
        }
    }
    return true;
}

} // namespace ostrand::ua::crypto
