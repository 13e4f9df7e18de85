// Ownership of one file descriptor: closing twice or leaking one is the usual
// bug where descriptors are handled by hand.
#pragma once

#include <unistd.h>

#include <utility>

namespace tavrin {

class Fd {
 public:
  Fd() = default;
  // Takes `fd`; a negative one (a failed open) owns nothing.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes it, when there is one.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the result; the descriptor is gone either way.
  int Close() { return ::close(Release()); }

 private:
  int fd_ = -1;
};

}  // namespace tavrin
