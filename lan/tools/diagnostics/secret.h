// The administrator password of a run: held in one buffer that is never
// copied, moved by pointer, and wiped when it is no longer needed.
#pragma once

#include <cstring>
#include <memory>
#include <string.h>

namespace sitediag {

class Secret {
 public:
  Secret() = default;
  // The first max bytes of text.
  Secret(const char* text, size_t max) : size_(strnlen(text, max)), text_(new char[size_ + 1]) {
    memcpy(text_.get(), text, size_);
    text_[size_] = '\0';
  }
  Secret(Secret&& o) noexcept : size_(o.size_), text_(std::move(o.text_)) { o.size_ = 0; }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      size_ = o.size_;
      text_ = std::move(o.text_);
      o.size_ = 0;
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  bool empty() const { return size_ == 0; }
  const char* c_str() const { return text_ ? text_.get() : ""; }
  void wipe() {
    if (text_) explicit_bzero(text_.get(), size_);
    text_.reset();
    size_ = 0;
  }

 private:
  size_t size_ = 0;
  std::unique_ptr<char[]> text_;
};

}  // namespace sitediag
