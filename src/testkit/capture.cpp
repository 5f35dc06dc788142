#include "testkit/capture.h"

#include <iostream>
#include <mutex>
#include <streambuf>

namespace testkit {
namespace {

thread_local std::string* t_bound_buffer = nullptr;

// Pass-through writes from several unbound threads may meet in a target buffer that is not
// thread-safe (a string buffer, a file buffer without stdio sync), so they are serialised.
std::mutex& pass_through_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Unbuffered on purpose: every write reaches overflow/xsputn, where the thread decides its route.
class RoutingBuffer : public std::streambuf {
 public:
  explicit RoutingBuffer(std::streambuf* target) : target_(target) {}
  std::streambuf* target() const noexcept { return target_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (t_bound_buffer != nullptr) {
      t_bound_buffer->append(s, static_cast<std::size_t>(n));
      return n;
    }
    if (target_ == nullptr) return n;
    const std::lock_guard lock(pass_through_mutex());
    return target_->sputn(s, n);
  }

  int sync() override {
    if (t_bound_buffer != nullptr || target_ == nullptr) return 0;
    const std::lock_guard lock(pass_through_mutex());
    return target_->pubsync();
  }

 private:
  std::streambuf* target_;
};

class Installed {
 public:
  explicit Installed(std::ostream& stream) : stream_(stream), router_(stream.rdbuf()) {
    stream_.rdbuf(&router_);
  }
  ~Installed() { stream_.rdbuf(router_.target()); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  std::ostream& stream_;
  RoutingBuffer router_;
};

}  // namespace

struct CaptureRouter::Impl {
  Installed out{std::cout};
  Installed err{std::cerr};
  Installed log{std::clog};
};

CaptureRouter::CaptureRouter() : impl_(std::make_unique<Impl>()) {}
CaptureRouter::~CaptureRouter() = default;

CaptureBinding::CaptureBinding(std::string& buffer) noexcept : previous_(t_bound_buffer) {
  t_bound_buffer = &buffer;
}

CaptureBinding::~CaptureBinding() { t_bound_buffer = previous_; }

}  // namespace testkit
