#pragma once
// Per-scenario capture of std::cout, std::cerr and std::clog. A routing stream buffer, installed
// on the three streams, sends each write to the buffer its thread is bound to and passes it
// through to the stream's own buffer when the thread is bound to none. Writes straight to file
// descriptors 1 and 2 (printf, write(2), child processes) bypass the streams and are not captured.
#include <memory>
#include <string>

namespace testkit {

// Installs the routing buffers for its lifetime and puts the old ones back when destroyed.
// Install one while scenarios run; nested installs route to the innermost binding all the same.
class CaptureRouter {
 public:
  CaptureRouter();
  ~CaptureRouter();
  CaptureRouter(const CaptureRouter&) = delete;
  CaptureRouter& operator=(const CaptureRouter&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds the calling thread to `buffer` for its lifetime: routed writes from this thread append
// to it. Only the bound thread touches the buffer, so it needs no lock.
class CaptureBinding {
 public:
  explicit CaptureBinding(std::string& buffer) noexcept;
  ~CaptureBinding();
  CaptureBinding(const CaptureBinding&) = delete;
  CaptureBinding& operator=(const CaptureBinding&) = delete;

 private:
  std::string* previous_;
};

}  // namespace testkit
