// Secrets (passwords, key material): the one text that stands for a secret
// in records, dumps and copies, the wipe, and a string that wipes itself.
// libc and the C++ library only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What every record, dump and copy shows instead of a secret.
inline constexpr const char* kSecretMask = "********";

// Overwrites len bytes with zeros; the compiler may not drop it as a dead store.
void wipeBytes(void* p, size_t len);
// Wipes a NUL-terminated text up to its end; a null pointer is nothing.
void wipeText(char* s);

// A secret's text, wiped when it goes, when it is replaced and when it is
// moved from. Move-only: a copy would be one more place to wipe. The buffer
// is reserved once for the text, so no reallocation leaves a copy behind.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& o) noexcept : text_(std::move(o.text_)) { o.clear(); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      clear();
      text_.swap(o.text_);
      o.clear();
    }
    return *this;
  }
  ~SecretString() { clear(); }

  // Replaces the text; the old one is wiped first.
  void assign(std::string_view text) {
    clear();
    text_.reserve(text.size());
    text_.assign(text);
  }
  // Wipes the text, leaving it empty.
  void clear() {
    wipeBytes(text_.data(), text_.capacity());
    text_.clear();
  }
  const char* c_str() const { return text_.c_str(); }
  std::string_view view() const { return text_; }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};
