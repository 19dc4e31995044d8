// Awaiting the program's coroutines from a plain test: each call runs its own io_context
// until the coroutine has ended (an outbound transfer keeps it running meanwhile), and
// gives the result or throws what the coroutine threw.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kvtest {

// The result in an optional: co_spawn's future needs a value it can make without one.
template <class T>
boost::asio::awaitable<std::optional<T>> awaited(boost::asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

template <class T>
T run_await(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, awaited(std::move(op)), boost::asio::use_future);
  io.run();
  return std::move(*done.get());
}

// An awaitable that has its value at once: what a scripted outside service gives.
template <class T>
boost::asio::awaitable<T> ready(T value) {
  co_return value;
}

}  // namespace kvtest
