/*
 * Checks a payload against the digest announced for it. The announced value is decoded from base64
 * to raw bytes and compared with a digest computed by OpenSSL. The answer has three states: true
 * or false for a comparison that was made, and nothing when the method is unknown or the value
 * cannot be decoded.
 */
#include "sl_obs/wis2/integrity.hpp"

#include <openssl/evp.h>

#include <array>

namespace sl_obs::wis2 {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> digest(std::string_view method, std::string_view payload) {
  // Case is ignored but spelling is not: "SHA256" is found, "sha-256" is not.
  const std::string name = ascii_lower(method);
  const EVP_MD* md = name == "sha256"   ? EVP_sha256()
                     : name == "sha384" ? EVP_sha384()
                     : name == "sha512" ? EVP_sha512()
                                        : nullptr;
  if (md == nullptr) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_Digest(payload.data(), payload.size(), out.data(), &size, md, nullptr) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace

std::optional<std::string> strict_base64(std::string_view text, std::string_view alphabet) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    index[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  std::size_t pad = 0;
  // At most two "=" are taken as padding; a third one stays among the symbols and is refused
  // there.
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Old bits may shift out at the top, since only the lowest held bits still matter. "QQ==" gives
  // 16 and 16, which is 12 bits: the top 8 make "A" and 4 zero bits remain. "QR==" leaves 0001 and
  // is refused below.
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const int v = index[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // "=" inside, white space or another alphabet
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // The bits left over carry no data and must be zero.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<bool> verify_integrity(std::string_view method, std::string_view value,
                                     std::string_view payload) {
  std::optional<std::string> decoded = strict_base64(value, kStandard);
  // The alphabets differ in their last two characters only, so a text without those decodes in the
  // first try. A text that mixes both pairs fails twice.
  if (!decoded) decoded = strict_base64(value, kUrlSafe);
  if (!decoded) return std::nullopt;
  const std::optional<std::string> expected = digest(method, payload);
  if (!expected) return std::nullopt;
  return *decoded == *expected;
}

}  // namespace sl_obs::wis2
