/*
 * Encrypts and decrypts short values with a per-user key kept in a file. protect_secret and
 * unprotect_secret both get the key through load_key, which finds the path, reads the file and,
 * for protect_secret alone, creates it when it is absent. One mutex covers the path override and
 * key creation between threads, while an exclusive link settles the race between processes. The
 * key is read from disk on each call and wiped from memory when its Key object goes away.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/secrets.hpp"

namespace kv::platform {
namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

std::mutex g_mu;  // guards the override and the creation of the key file
std::optional<fs::path> g_override;

// The destructor wipes the bytes on every way out of a function, error returns included.
struct Key {
  std::array<unsigned char, kKeyLen> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = in.size() - i;
  // One or two bytes are left over and are padded to a group of four. The single byte "M" (0x4D)
  // gives the values 19 and 16, hence "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' ends up here as well, so padding anywhere but at the end of the last group makes the
  // decoding fail.
  return -1;
}

// Strict decoding: padded, no blanks, no bits left over.
std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    int v[4] = {};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = b64_value(in[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits that padding leaves unused have to be zero, so that one value has exactly one encoding:
    // "TQ==" is accepted, but "TR==" is refused although its first byte is the same.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

// Checks the shape alone, without the key. The smallest accepted content is 28 bytes, a nonce and
// a tag around an empty value.
std::optional<std::string> decode_protected(std::string_view text) {
  if (text.substr(0, kProtectedSecretPrefix.size()) != kProtectedSecretPrefix) return std::nullopt;
  auto raw = base64_decode(text.substr(kProtectedSecretPrefix.size()));
  if (!raw || raw->size() < kNonceLen + kTagLen) return std::nullopt;
  return raw;
}

// Call with g_mu held. An empty environment variable counts as not set.
std::optional<fs::path> key_path_locked() {
  if (g_override) return g_override;
  if (const char* e = std::getenv("KORVANE_SECRET_KEY_FILE"); e && *e) return fs::path(e);
  auto cfg = roaming_app_data();
  if (!cfg) return std::nullopt;
  return *cfg / "korvane-keys" / "secret.key";
}

// False means that there is no file, the one case in which load_key may create a key. A file that
// is unreadable or not exactly 32 bytes long is an error, so it is not taken for a missing one.
Result<bool> read_key(const fs::path& path, Key& key) {
  ReadFileResult r = read_file(path, 4096);
  if (r.status == ReadStatus::NotFound) return false;
  if (r.status != ReadStatus::Ok) return Error("cannot read the secret key file", Error(r.error));
  bool ok = r.bytes.size() == kKeyLen;
  if (ok) std::copy(r.bytes.begin(), r.bytes.end(), key.bytes.begin());
  // The read buffer holds a second copy of the key, which the destructor of Key does not reach.
  OPENSSL_cleanse(r.bytes.data(), r.bytes.size());
  if (!ok) return Error("the secret key file is damaged");
  return true;
}

// Writes a fresh key to a temporary file and links it to its name, so the key file
// appears whole or not at all and an existing key is never replaced.
Status create_key(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto s = create_dirs(dir, 0700); !s) return s;
  Key key;
  random_bytes(key.bytes);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file lies in the target folder because a hard link or rename cannot cross file
    // systems. O_EXCL refuses a name already in use, and the loop then tries another.
    tmp = dir / (".key-" + random_alnum(8));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Error(os_error_text(errno));
  }
  if (fd < 0) return Error("too many temporary files exist");
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Status(Error(os_error_text(err)));
  };
  ::fchmod(fd, 0600);  // whatever the umask took away from 0600, never more
  size_t off = 0;
  while (off < key.bytes.size()) {
    ssize_t n = ::write(fd, key.bytes.data() + off, key.bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  // The contents have to reach the disk before the name appears; otherwise a crash could leave a
  // key file without its key.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // Linux releases the descriptor even when close reports an error, so fail must not close it
    // again.
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  // link fails with EEXIST when the name is taken, where a plain rename would replace the existing
  // key and make values protected under it unreadable.
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EEXIST) {
    // File systems without hard links: a rename that refuses to replace.
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return Error(os_error_text(err));
  // Syncing the folder makes the new name itself last through a crash; failure here is not
  // reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status();  // on EEXIST another process made the key first; that one is used
}

Status load_key(bool create, Key& key) {
  std::lock_guard lock(g_mu);
  auto path = key_path_locked();
  if (!path) return Error("no folder for the secret key is known");
  auto found = read_key(*path, key);
  if (!found) return found.error();
  if (*found) return Status();
  if (!create) return Error("the secret key file does not exist");
  if (auto s = create_key(*path); !s) return Error("cannot create the secret key file", s.error());
  // Read back from the file instead of using the bytes just made, because another process may have
  // created its key first.
  found = read_key(*path, key);
  if (!found) return found.error();
  if (!*found) return Error("the secret key file does not exist");
  return Status();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const Error& crypto_error() {
  static const Error e("the secret could not be processed");
  return e;
}

}  // namespace

// Builds nonce, ciphertext and tag in one buffer and encodes it. A value of 5 bytes takes 12 + 5 +
// 16 = 33 bytes, which become 44 Base64 characters and 51 with the prefix.
Result<std::string> protect_secret(std::string_view plain) {
  Key key;
  if (auto s = load_key(true, key); !s) return s.error();
  std::string raw(kNonceLen + plain.size() + kTagLen, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  // A fresh nonce per call is essential: GCM loses its protection when a nonce repeats under the
  // same key.
  random_bytes(std::span(nonce, kNonceLen));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kProtectedSecretPrefix.data());
  // The order matters: the cipher first, then the nonce length, then key and nonce, and the
  // associated data before any text. A null output buffer marks the input as associated data.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kProtectedSecretPrefix.size())) != 1)
    return crypto_error();
  auto* ct = nonce + kNonceLen;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return crypto_error();
  // The tag exists only after the final step, which adds no bytes of its own in GCM.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) != 1)
    return crypto_error();
  return std::string(kProtectedSecretPrefix) + base64_encode(raw);
}

bool is_protected_secret(std::string_view text) { return decode_protected(text).has_value(); }

Result<std::string> unprotect_secret(std::string_view text) {
  auto raw = decode_protected(text);
  if (!raw) return Error("the value is not a protected secret");
  Key key;
  // No key is created here, since a new one could not open an existing value.
  if (auto s = load_key(false, key); !s) return s.error();
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const auto* ct = nonce + kNonceLen;
  // Cannot wrap below zero, because decode_protected guarantees at least 28 bytes.
  size_t ct_len = raw->size() - kNonceLen - kTagLen;
  std::string tag = raw->substr(kNonceLen + ct_len);
  std::string plain(ct_len, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kProtectedSecretPrefix.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kProtectedSecretPrefix.size())) != 1)
    return crypto_error();
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(ct_len)) != 1)
    return crypto_error();
  // The decrypted text is unproven until the final step has compared the tag, so on a mismatch it
  // is wiped and not returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + ct_len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error("the protected secret does not match the user's key");
  }
  return plain;
}

std::optional<fs::path> secret_key_file() {
  std::lock_guard lock(g_mu);
  return key_path_locked();
}

void set_secret_key_file_for_testing(std::optional<fs::path> path) {
  std::lock_guard lock(g_mu);
  g_override = std::move(path);
}

}  // namespace kv::platform
