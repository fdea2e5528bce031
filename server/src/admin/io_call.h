// Runs a function on the io thread and waits for its result for a bounded time, so that the
// admin thread reads the server's state only where the server itself runs.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace vellbrook::server::admin {

// Nothing when the io_context has stopped or does not get to `fn` within `timeout`; a late
// `fn` still runs, and its result is dropped.
template <typename Fn>
auto CallOnIo(asio::io_context& io, Fn fn, std::chrono::milliseconds timeout) -> std::optional<decltype(fn())> {
  using Result = decltype(fn());
  if (io.stopped()) return std::nullopt;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  asio::post(io, [promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace vellbrook::server::admin
