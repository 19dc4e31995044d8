/*
 * Runs libcurl transfers on one background thread. hand_over posts a transfer from any thread to
 * start, which adds it to the multi handle; the library then says through on_socket and on_timer
 * what to wait for, and a ready socket or expired timer goes to act, which drives the library and
 * passes finished transfers to end. That resumes the caller on its own executor. shutdown refuses
 * new transfers and posts close_all, which cancels the rest and lets the thread finish. Apart from
 * the mutex's fields and the counter, the engine's state belongs to that thread.
 */
#include "server/curl_multi.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::server {

namespace asio = boost::asio;

namespace {

// The caller waiting for one transfer: resumed once, on its own executor, which it keeps
// busy meanwhile (a context run only for this call does not return before it).
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(TransferEnd end) = 0;
};

template <class Handler>
struct WaiterOf final : Waiter {
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;
  explicit WaiterOf(Handler h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
  // Moves the handler out, so this may be called once only.
  void complete(TransferEnd end) override {
    asio::post(work, [h = std::move(handler), e = std::move(end)]() mutable { std::move(h)(std::move(e)); });
  }
  // Must stay declared before work, whose initialiser reads the executor from this member.
  Handler handler;
  Work work;
};

TransferEnd cancelled_end() {
  TransferEnd e;
  e.code = CURLE_ABORTED_BY_CALLBACK;
  e.cancelled = true;
  return e;
}

}  // namespace

// The thread's function holds a shared_ptr to the core, so handlers on io can capture a bare this.
struct CurlMulti::Core : std::enable_shared_from_this<Core> {
  // One socket of the library's, watched for what the library asked for.
  struct Socket {
    explicit Socket(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;  // released: a wait that ends now does nothing
  };

  asio::io_context io{1};
  // Keeps io.run() from returning while no transfer is waiting; close_all resets it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};

  // On the engine's thread only.
  asio::steady_timer timer{io};
  const platform::CurlApi* curl = nullptr;
  CURLM* multi = nullptr;
  bool closed = false;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::unique_ptr<Waiter>> running;

  // Any thread.
  std::mutex m;
  bool closing = false;  // with m
  bool started = false;  // with m
  std::thread thread;    // with m
  std::atomic<size_t> inFlight{0};

  // ---- any thread --------------------------------------------------------------------------

  void hand_over(const platform::CurlApi* api, CURL* easy, std::unique_ptr<Waiter> waiter) {
    std::unique_lock lock(m);
    if (closing) {
      lock.unlock();
      api->easy_cleanup(easy);
      waiter->complete(cancelled_end());
      return;
    }
    if (!started) {
      started = true;
      thread = std::thread([self = shared_from_this()] { self->io.run(); });
    }
    // Counts queued transfers too; a refusal in start or a call of end takes one off again.
    inFlight.fetch_add(1, std::memory_order_relaxed);
    // Posted under the lock: every hand-over reaches the engine before the shutdown does.
    asio::post(io, [this, api, easy, w = std::move(waiter)]() mutable { start(*api, easy, std::move(w)); });
  }

  void shutdown() {
    std::lock_guard lock(m);
    if (closing) return;
    closing = true;
    if (started) asio::post(io, [this] { close_all(); });
  }

  // ---- the engine's thread -----------------------------------------------------------------

  void start(const platform::CurlApi& api, CURL* easy, std::unique_ptr<Waiter> waiter) {
    auto refuse = [&](TransferEnd end) {
      api.easy_cleanup(easy);
      inFlight.fetch_sub(1, std::memory_order_relaxed);
      waiter->complete(std::move(end));
    };
    if (closed) return refuse(cancelled_end());
    // The first transfer's API table stays in use for the multi handle's whole life, so it must
    // outlive the engine.
    if (multi == nullptr) {
      curl = &api;
      multi = api.multi_init();
      if (multi == nullptr) {
        TransferEnd e;
        e.code = CURLE_OUT_OF_MEMORY;
        return refuse(e);
      }
      api.multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
      api.multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      api.multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
      api.multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    if (api.multi_add_handle(multi, easy) != CURLM_OK) {
      TransferEnd e;
      e.code = CURLE_FAILED_INIT;
      return refuse(e);
    }
    // The entry is in time although the handle is already added: adding only makes the library ask
    // for a time-out, and act runs later from the loop, so no transfer can finish before its
    // waiter is stored.
    running.emplace(easy, std::move(waiter));
  }

  // Reads what the caller needs, lets go of the handle and resumes the caller.
  void end(CURL* easy, CURLcode code, bool cancelled) {
    TransferEnd e;
    e.code = code;
    e.cancelled = cancelled;
    // Read before the clean-up, since the redirect string belongs to the handle and is freed with
    // it.
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &e.status);
    char* redirect = nullptr;
    if (curl->easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
      e.redirectUrl = redirect;
    curl->multi_remove_handle(multi, easy);
    curl->easy_cleanup(easy);
    auto it = running.find(easy);
    std::unique_ptr<Waiter> waiter = std::move(it->second);
    running.erase(it);
    // Lowered before the caller resumes, so a caller that has its result is no longer counted.
    inFlight.fetch_sub(1, std::memory_order_relaxed);
    waiter->complete(std::move(e));
  }

  void act(curl_socket_t s, int events) {
    int still_running = 0;
    curl->multi_socket_action(multi, s, events, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl->multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Both values are copied first, because msg is no longer valid once end removes the handle.
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      end(easy, code, false);
    }
  }

  void watch(const std::shared_ptr<Socket>& sock, curl_socket_t s) {
    // A wait fires once and is started again after act; the flag prevents a second one where
    // on_socket already did so during act. With CURL_POLL_INOUT a fired read restarts the read,
    // while the write wait stays as it is.
    if ((sock->want & CURL_POLL_IN) != 0 && !sock->reading) {
      sock->reading = true;
      sock->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [this, sock, s](const boost::system::error_code& ec) {
                                    sock->reading = false;
                                    if (ec || sock->gone || closed) return;
                                    act(s, CURL_CSELECT_IN);
                                    // act may have made the library drop this socket; sock keeps
                                    // the object alive so that gone can still be read.
                                    if (!sock->gone) watch(sock, s);
                                  });
    }
    if ((sock->want & CURL_POLL_OUT) != 0 && !sock->writing) {
      sock->writing = true;
      sock->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                  [this, sock, s](const boost::system::error_code& ec) {
                                    sock->writing = false;
                                    if (ec || sock->gone || closed) return;
                                    act(s, CURL_CSELECT_OUT);
                                    if (!sock->gone) watch(sock, s);
                                  });
    }
  }

  // The descriptor goes back to the library, which closes it; its waits end as aborted.
  void forget(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    // Needed for a wait that has already ended well and is queued: it carries no error, so this
    // flag is what stops it.
    it->second->gone = true;
    (void)it->second->descriptor.release();
    sockets.erase(it);
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Core*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget(s);
      return 0;
    }
    std::shared_ptr<Socket> sock;
    auto it = self->sockets.find(s);
    // The library hands back the pointer given to multi_assign, or null where none was set;
    // comparing it tells a reused descriptor number from the same socket.
    if (it != self->sockets.end() && it->second.get() == socketp) {
      sock = it->second;
    } else {
      // A socket the library has not told about before (an older one of the same number
      // that it never removed is let go first).
      if (it != self->sockets.end()) self->forget(s);
      sock = std::make_shared<Socket>(self->io);
      boost::system::error_code ec;
      sock->descriptor.assign(s, ec);
      if (ec) return 0;  // cannot be watched: the transfer's time limit ends it
      self->sockets.emplace(s, sock);
      self->curl->multi_assign(self->multi, s, sock.get());
    }
    sock->want = what;
    self->watch(sock, s);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Core*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Never acted on inside the callback: a zero time-out runs from the loop, at once.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->closed) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void close_all() {
    if (closed) return;
    // Set first, so that waits ending from now on do not call act on the freed multi handle. The
    // transfers must leave that handle before multi_cleanup, and the timer is cancelled last
    // because removing them can still set it.
    closed = true;
    while (!running.empty()) end(running.begin()->first, CURLE_ABORTED_BY_CALLBACK, true);
    if (multi != nullptr) {
      curl->multi_cleanup(multi);
      multi = nullptr;
    }
    for (auto& [fd, sock] : sockets) {
      sock->gone = true;
      (void)sock->descriptor.release();
    }
    sockets.clear();
    timer.cancel();
    guard.reset();
  }
};

CurlMulti::CurlMulti() : core_(std::make_shared<Core>()) {}

std::shared_ptr<CurlMulti> CurlMulti::create() { return std::shared_ptr<CurlMulti>(new CurlMulti()); }

CurlMulti::~CurlMulti() {
  core_->shutdown();
  std::thread t;
  {
    std::lock_guard lock(core_->m);
    if (!core_->thread.joinable()) return;
    // Let go from the engine's own thread: it ends by itself, holding the core.
    if (core_->thread.get_id() == std::this_thread::get_id()) {
      core_->thread.detach();
      return;
    }
    // Moved out under the lock so that join and the destructor cannot both wait for it, and joined
    // without the lock, which hand_over also needs.
    t = std::move(core_->thread);
  }
  t.join();
}

// Hands the easy handle over when awaited; from then on the engine frees it, on refusal too, and
// the caller must not touch it. The shared core lets a call awaited after the CurlMulti is gone
// still end, as cancelled.
boost::asio::awaitable<TransferEnd> CurlMulti::perform(const platform::CurlApi& curl, CURL* easy) {
  std::shared_ptr<Core> core = core_;
  const platform::CurlApi* api = &curl;
  auto initiate = [core, api, easy](auto handler) {
    core->hand_over(api, easy, std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(TransferEnd)>(std::move(initiate),
                                                                                asio::use_awaitable);
}

void CurlMulti::shutdown() { core_->shutdown(); }

void CurlMulti::join() {
  core_->shutdown();
  std::thread t;
  {
    std::lock_guard lock(core_->m);
    // A thread cannot join itself: called from the engine's own, this asks for the shutdown and
    // leaves the thread to the destructor.
    if (!core_->thread.joinable() || core_->thread.get_id() == std::this_thread::get_id()) return;
    t = std::move(core_->thread);
  }
  t.join();
}

size_t CurlMulti::in_flight() const { return core_->inFlight.load(std::memory_order_relaxed); }

}  // namespace kv::server
