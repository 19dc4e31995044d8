// The engine under every outbound transfer: libcurl's multi interface driven by an
// io_context of its own, on one thread that starts with the first transfer. libcurl's
// sockets are watched as Asio descriptors (released, never closed: the library owns
// them) and its timer is an Asio timer, so a transfer holds no thread while a service
// keeps it waiting, and any number of them share the one thread.
//
// A transfer is one easy handle with all its options set: `perform` hands it over and
// resumes the caller, on the caller's own executor, once it has ended; by then the
// engine has read what the caller needs of the handle and cleaned it up. Whatever the
// handle's callbacks point to must stay alive until then (the caller's frame is).
//
// `shutdown` (the program's stop) ends every transfer in flight at once, as cancelled,
// and every later one before it starts; nothing waits for a transfer's time limit.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/curl_api.hpp"

namespace kv::server {

// How a transfer ended.
struct TransferEnd {
  CURLcode code = CURLE_OK;
  // The engine stopped before the transfer could end on its own.
  bool cancelled = false;
  long status = 0;            // the last response's status (CURLINFO_RESPONSE_CODE)
  std::string redirectUrl;    // CURLINFO_REDIRECT_URL, when the answer names one
};

class CurlMulti {
 public:
  static std::shared_ptr<CurlMulti> create();
  // Shuts down and waits for the engine's thread.
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Runs `easy` (owned from here on) to its end.
  boost::asio::awaitable<TransferEnd> perform(const platform::CurlApi& curl, CURL* easy);

  // Ends every transfer in flight as cancelled and refuses new ones; returns at once, from
  // any thread. The callers resume on their executors.
  void shutdown();
  // After shutdown: waits until the engine's thread has ended (every caller resumed or
  // handed to its executor). Never call it from a transfer's callback.
  void join();

  // Transfers handed over and not yet ended (for tests and benchmarks).
  size_t in_flight() const;

  struct Core;

 private:
  CurlMulti();
  std::shared_ptr<Core> core_;
};

}  // namespace kv::server
